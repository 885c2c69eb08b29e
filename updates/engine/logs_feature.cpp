#include "updates/engine/logs_feature.hpp"

#include <asio/post.hpp>

#include <cmath>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "files/names.hpp"
#include "platform/audio.hpp"

namespace cv::updates {
namespace fs = std::filesystem;
namespace pb = corvane::v1;

namespace {

// The partner's files, saved on the pool; handled on the loop.
struct PeerLogsSaved final : engine::FeatureEvent {
  std::string peer;
  fs::path folder;
  std::optional<std::string> save_error;
  std::vector<LogFile> files;
};

// The bundle written on the pool, with the waiting request's reply.
struct BundleWritten final : engine::FeatureEvent {
  std::expected<fs::path, std::string> result;
  std::shared_ptr<OneShot<engine::UiReply>::Sender> reply;
};

// A NUL would cut a Windows path short and the bundle would go to another folder.
constexpr std::string_view kTargetControlChar = "Der Pfad im Feld „target“ enthält ein Steuerzeichen";

constexpr std::string_view kStateNames[] = {"Idle",      "Discovering", "Connecting", "Handshaking",
                                            "Connected", "Degraded",    "Reconnecting", "Paused"};

std::int64_t unix_seconds(const Clock& c) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(c.wall().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

ui::ev::PeerLogs peer_logs_event(std::string peer, const std::optional<fs::path>& folder,
                                 const std::vector<LogFile>& files, std::optional<std::string> error) {
  ui::ev::PeerLogs ev;
  ev.peer = std::move(peer);
  if (folder) ev.folder = files::path_to_utf8(*folder);
  for (const auto& f : files) ev.files.push_back(ui::PeerLogFileDto{f.name, f.size, f.truncated});
  ev.error = std::move(error);
  return ev;
}

engine::UiReply bundle_reply(const std::expected<fs::path, std::string>& r) {
  if (!r) return std::unexpected("Diagnosepaket konnte nicht erstellt werden: " + r.error());
  return nlohmann::json{{"path", files::path_to_utf8(*r)}};
}

}  // namespace

LogsFeature::LogsFeature(Options options) : o_(std::move(options)) {}

void LogsFeature::capabilities(const Host&, std::vector<std::string>& out) const {
  // The logon-screen agent answers too: its logs are often the ones wanted.
  out.emplace_back("logs");
}

SystemFacts LogsFeature::facts(const Host& h) const {
  SystemFacts f;
  f.version = o_.own_version;
  f.protocol = o_.protocol;
  f.os = h.platform().os_name;
  f.device_name = h.config().device.name;
  f.device_id = h.device_id();
  f.input_source = h.config().device.input_source;
  f.headset_sink = h.config().device.headset_sink;
  f.stream_source = h.config().device.stream_source;
  f.connection_state = "Idle";
  if (auto core = h.core_state()) {
    const auto state = static_cast<std::size_t>(core->connection.state);
    if (state < std::size(kStateNames)) f.connection_state = std::string(kStateNames[state]);
    f.last_error = core->connection.error;
    f.cpu_pct = core->metrics.agent_cpu_pct.value_or(0.0f);
    f.rss_mb = core->metrics.agent_rss_mb.value_or(0.0f);
    for (const auto& w : core->warnings) f.warnings.emplace_back(w.code, w.message);
    if (h.has_session()) {
      SystemFacts::Peer p;
      if (const pb::Hello* hello = h.partner_hello()) {
        p.id = hello->device_id();
        p.version = hello->app_version();
        for (const auto& c : hello->caps()) p.caps.push_back(c.name());
      }
      if (core->connection.rtt_us) p.rtt_us = *core->connection.rtt_us;
      p.clock_offset_us = h.partner_clock_offset_us();
      f.peer = std::move(p);
    }
  }
  for (const auto& s : h.local_screens()) {
    f.screens.push_back(SystemFacts::Screen{s.id, s.width, s.height, s.x, s.y,
                                            static_cast<std::uint32_t>(std::lround(s.scale * 96.0f)), s.refresh_mhz,
                                            s.primary, s.name});
  }
  if (const auto& audio = h.platform().audio_devices) {
    for (auto kind : {platform::DeviceKind::Render, platform::DeviceKind::Capture}) {
      auto list = audio->list(kind);
      if (!list) continue;  // a listing that fails adds no line
      for (const auto& d : *list) {
        f.audio.push_back(SystemFacts::Audio{kind == platform::DeviceKind::Render ? "render" : "capture", d.name, d.id,
                                             d.is_default, d.is_virtual});
      }
    }
  }
  return f;
}

std::string LogsFeature::peer_label(const Host& h) const {
  auto name = engine::partner_name(h);
  return name.empty() ? std::string("partner") : name;
}

// --- Asking ----------------------------------------------------------------------------------

engine::UiReply LogsFeature::fetch(Host& h) {
  if (!h.has_session()) return std::unexpected("Kein Gerät verbunden");
  if (!h.partner_has("logs"))
    return std::unexpected(
        "Das andere Gerät kann noch keine Logs senden (bitte dort auf die gleiche Version aktualisieren).");
  last_id_ = next_logs_request_id(last_id_);
  // An earlier request still open is replaced: its answer no longer counts.
  pending_ = Pending{last_id_, h.now()};
  send_request(h, last_id_);
  return nlohmann::json{{"started", true}};
}

void LogsFeature::send_request(Host& h, std::uint32_t id) {
  pb::Control c;
  c.mutable_logs_request()->set_request_id(id);
  h.send_control(std::move(c));
}

void LogsFeature::session_started(Host& h) {
  // A session that ended before the answer took the request (or the answer) with it: the new one
  // asks again under the same number, within the time the request already has.
  if (pending_ && h.partner_has("logs")) send_request(h, pending_->id);
}

engine::UiReply LogsFeature::get(const std::string& name) const {
  if (!received_) return std::unexpected("Noch keine Logs abgerufen");
  for (const auto& f : received_->files) {
    if (f.name == name)
      return nlohmann::json{{"name", f.name}, {"content", f.content}, {"truncated", f.truncated}, {"size", f.size}};
  }
  return std::unexpected("Log \xE2\x80\x9E" + name + "\xE2\x80\x9C nicht gefunden");
}

void LogsFeature::on_response(Host& h, const pb::LogsResponse& m) {
  // Unasked, stale or replaced: dropped without a word.
  if (!pending_ || pending_->id != m.request_id()) return;
  pending_.reset();
  std::string peer = peer_label(h);
  if (!m.error().empty()) {
    h.push_ui_event(peer_logs_event(std::move(peer), std::nullopt, {}, to_valid_utf8(m.error())));
    return;
  }
  auto saved = std::make_shared<PeerLogsSaved>();
  saved->folder = h.data_dir() / "peer-logs" /
                  files::path_from_utf8(files::sanitize_file_name(peer) + "-" + std::to_string(unix_seconds(h.clock())));
  saved->peer = std::move(peer);
  saved->files = log_files_from_wire(m);
  auto post = h.event_poster();
  asio::post(h.blocking(), [post, saved] {
    if (auto r = save_peer_logs(saved->folder, saved->files); !r) saved->save_error = r.error();
    post(saved);
  });
}

// --- Answering -------------------------------------------------------------------------------

void LogsFeature::on_request(Host& h, std::uint32_t id) {
  auto link = h.shared_session_link();
  if (!h.has_session() || !link) return;
  std::string info = system_info_text(facts(h));
  CV_LOG_INFO(kLogsTarget, "partner requested our logs");
  auto sources = log_sources(h.data_dir() / "logs", o_.program_data);
  asio::post(h.blocking(), [link, id, info = std::move(info), sources = std::move(sources)] {
    pb::Control c;
    *c.mutable_logs_response() = logs_response(id, gather_logs(info, sources));
    link->send_control(std::move(c));  // a session gone meanwhile drops it
  });
}

bool LogsFeature::control(Host& h, const pb::Control& msg) {
  switch (msg.msg_case()) {
    case pb::Control::kLogsRequest: on_request(h, msg.logs_request().request_id()); return true;
    case pb::Control::kLogsResponse: on_response(h, msg.logs_response()); return true;
    default: return false;
  }
}

void LogsFeature::tick(Host& h, engine::TickStep step, std::uint64_t) {
  if (step != engine::TickStep::RequestTimeouts || !pending_) return;
  if (h.now() - pending_->sent_at <= kLogsRequestTimeout) return;
  pending_.reset();
  h.push_ui_event(ui::peer_logs_no_answer());
}

// --- Diagnostics -----------------------------------------------------------------------------

engine::UiReply LogsFeature::export_bundle(Host& h, const std::optional<std::string>& target) {
  if (target && has_control_char(*target)) return std::unexpected(std::string(kTargetControlChar));
  DiagnosticsInput in;
  in.config_dir = h.config_dir();
  in.data_dir = h.data_dir();
  // An empty target would put the bundle in whatever folder the agent runs in: the data folder it is.
  if (target && !target->empty()) in.target = files::path_from_utf8(*target);
  in.system_info = system_info_text(facts(h));
  in.unix_seconds = unix_seconds(h.clock());
  auto tx = h.take_ui_reply();
  if (!tx) {
    // Outside a request of the UI pipe: written here and now.
    auto r = write_diagnostics_zip(in);
    if (r) h.push_ui_event(ui::ev::DiagnosticsExported{files::path_to_utf8(*r)});
    return bundle_reply(r);
  }
  auto reply = std::make_shared<OneShot<engine::UiReply>::Sender>(std::move(*tx));
  auto post = h.event_poster();
  asio::post(h.blocking(), [post, reply, in = std::move(in)] {
    auto done = std::make_shared<BundleWritten>();
    done->result = write_diagnostics_zip(in);
    done->reply = reply;
    post(std::move(done));  // once the engine has ended, the requester learns it from the dropped reply
  });
  return nlohmann::json{{"ok", true}};  // not sent: the reply was taken
}

bool LogsFeature::event(Host& h, engine::FeatureEvent& event) {
  if (auto* saved = dynamic_cast<PeerLogsSaved*>(&event)) {
    if (saved->save_error) CV_LOG_WARN(kLogsTarget, "cannot save the partner logs: " + *saved->save_error);
    CV_LOG_INFO(kLogsTarget, "partner logs received", "files", saved->files.size(), "dir",
                files::path_to_utf8(saved->folder));
    const std::optional<fs::path> folder = saved->save_error ? std::nullopt : std::optional(saved->folder);
    h.push_ui_event(peer_logs_event(saved->peer, folder, saved->files, std::nullopt));
    received_ = Received{folder.value_or(fs::path()), std::move(saved->files)};
    return true;
  }
  if (auto* done = dynamic_cast<BundleWritten*>(&event)) {
    if (done->result) h.push_ui_event(ui::ev::DiagnosticsExported{files::path_to_utf8(*done->result)});
    done->reply->send(bundle_reply(done->result));
    return true;
  }
  return false;
}

std::optional<engine::UiReply> LogsFeature::ui_request(Host& h, const ui::UiRequest& request) {
  using namespace ui::req;
  if (std::holds_alternative<FetchPeerLogs>(request)) return fetch(h);
  if (const auto* r = std::get_if<GetPeerLog>(&request)) return get(r->name);
  if (const auto* r = std::get_if<ExportDiagnostics>(&request)) return export_bundle(h, r->target);
  return std::nullopt;
}

}  // namespace cv::updates
