#include "updates/engine/updates_feature.hpp"

#include <asio/post.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "files/names.hpp"
#include "platform/system_services.hpp"
#include "platform/web_client.hpp"
#include "updates/version.hpp"

namespace cv::updates {
namespace fs = std::filesystem;
namespace pb = corvane::v1;

namespace {

constexpr std::string_view kPathControlChar = "Der Pfad im Feld „path“ enthält ein Steuerzeichen";
constexpr std::string_view kVersionControlChar = "Die Version im Feld „version“ enthält ein Steuerzeichen";

struct CheckDone final : engine::FeatureEvent {
  CheckResult result;
};

struct InstallerHashed final : engine::FeatureEvent {
  std::expected<std::pair<std::uint64_t, Sha256>, std::string> result;
  fs::path path;
  std::string version;
  bool install = false;
};

// The partner's installer could not be started here: the user is offered to start it.
struct InstallerNotStarted final : engine::FeatureEvent {
  fs::path path;
  std::string version;
  bool untrusted = false;
};

std::uint64_t unix_ms(const Clock& c) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

pb::Control status_message(const std::string& version, const std::string& error) {
  pb::Control c;
  c.mutable_update_status()->set_version(version);
  c.mutable_update_status()->set_error(error);
  return c;
}

}  // namespace

UpdatesFeature::UpdatesFeature(Options options) : o_(std::move(options)) {}

void UpdatesFeature::capabilities(const Host& h, std::vector<std::string>& out) const {
  if (h.logon_mode()) return;
  out.emplace_back("update");
  out.emplace_back("update.remote");
}

void UpdatesFeature::start(Host& h) {
  engine_started_ = h.now();
  if (!h.data_dir().empty())
    partner_.own_installer = scan_update_packages(o_.installer_dir, h.data_dir() / "Updates", package_version(o_.own_version));
}

PartnerView UpdatesFeature::partner(const Host& h) const {
  PartnerView p;
  const pb::Hello* hello = h.has_session() ? h.partner_hello() : nullptr;
  if (!hello) return p;
  p.session = true;
  p.name = engine::partner_name(h);
  p.app_version = hello->app_version();
  p.remote = h.partner_has("update.remote");
  return p;
}

void UpdatesFeature::notify(Host& h, bool error, std::string text) {
  h.push_ui_event(ui::ev::Notification{error ? ui::NotificationLevel::error : ui::NotificationLevel::info, std::move(text)});
}

files::AcceptedUpdateSource UpdatesFeature::accepted_update_source() {
  std::weak_ptr<UpdatesFeature> self = weak_from_this();
  return [self]() -> std::optional<files::AcceptedUpdate> {
    auto me = self.lock();
    if (!me || !me->partner_.pending_offer) return std::nullopt;
    const auto& o = *me->partner_.pending_offer;
    return files::AcceptedUpdate{o.version, std::vector<std::uint8_t>(o.sha256.begin(), o.sha256.end())};
  };
}

// --- Release check ---------------------------------------------------------------------------

void UpdatesFeature::start_check(Host& h) {
  if (!check_.begin(h.now())) return;
  h.mark_dirty();
  auto web = h.platform().web_client;
  auto post = h.event_poster();
  asio::post(h.blocking(), [web, post, endpoints = o_.endpoints, own = o_.own_version] {
    auto done = std::make_shared<CheckDone>();
    done->result = web ? fetch_latest_release(*web, endpoints, own)
                       : CheckResult::failed("no HTTPS client on this platform");
    post(std::move(done));  // dropped once the engine has ended
  });
}

void UpdatesFeature::tick(Host& h, engine::TickStep step, std::uint64_t) {
  if (step != engine::TickStep::RequestTimeouts) return;
  if (check_.auto_check_due(h.config().update.check_automatically, engine_started_, h.now())) start_check(h);
  if (expire_partner_timers(partner_, h.now())) h.mark_dirty();
}

// --- Offering --------------------------------------------------------------------------------

std::expected<nlohmann::json, std::string> UpdatesFeature::offer(Host& h, const std::string& path,
                                                                 const std::string& version, bool install) {
  // A NUL would cut a Windows path short and another file would be offered; the version is
  // shown on the partner.
  if (has_control_char(path)) return std::unexpected(std::string(kPathControlChar));
  if (has_control_char(version)) return std::unexpected(std::string(kVersionControlChar));
  // The UI sends UTF-8; a path made straight from the string would read it in the Windows code page.
  const fs::path file = files::path_from_utf8(path);
  const auto confirm =
      check_offer(partner_, partner(h), h.config().update.offer_partner_update, version, install, is_file(file), path);
  if (!confirm) return std::unexpected(confirm.error());
  if (install) partner_.push_record = PushRecord{version, h.now()};
  h.mark_dirty();
  auto post = h.event_poster();
  asio::post(h.blocking(), [post, file, version, install] {
    auto ev = std::make_shared<InstallerHashed>();
    ev->path = file;
    ev->version = version;
    ev->install = install;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
      ev->result = std::unexpected("Installer nicht lesbar: " + ec.message());
    } else if (auto sha = sha256_file(file); !sha) {
      ev->result = std::unexpected("Installer nicht lesbar: " + sha.error().message());
    } else {
      ev->result = std::pair{static_cast<std::uint64_t>(size), *sha};
    }
    post(std::move(ev));
  });
  return nlohmann::json{{"offered", true}, {"confirm_on_partner", *confirm}};
}

std::expected<nlohmann::json, std::string> UpdatesFeature::push_own(Host& h) {
  if (!partner_.own_installer) return std::unexpected(no_installer_text(o_.own_version));
  return offer(h, files::path_to_utf8(*partner_.own_installer), o_.own_version, true);
}

// --- The partner's messages ------------------------------------------------------------------

void UpdatesFeature::on_offer(Host& h, const pb::UpdateOffer& m) {
  if (!h.has_session()) return;
  const PartnerView p = partner(h);
  const bool asked = partner_.asked_at.has_value();
  const auto verdict = decide_offer(m.version(), o_.own_version, m.install(), asked,
                                    h.config().update.allow_partner_install, m.sha256().size());
  auto keep = [&](bool accepted) {
    PendingOffer o;
    o.version = m.version();
    o.size = m.size();
    std::copy(m.sha256().begin(), m.sha256().end(), o.sha256.begin());
    o.install = m.install();
    partner_.pending_offer = std::move(o);
    partner_.pending_offer_accepted = accepted;
  };
  pb::Control answer;
  switch (verdict.decision) {
    case OfferDecision::Accept:
      CV_LOG_INFO(kTarget, "partner pushes an update: installing it", "version", m.version(), "from", p.name,
                  "requested", asked);
      answer.mutable_update_answer()->set_accept(true);
      h.send_control(std::move(answer));
      notify(h, false, p.name + " aktualisiert Corvane auf Version " + m.version() + ". Corvane startet danach neu.");
      keep(true);
      partner_.asked_at.reset();
      h.mark_dirty();
      return;
    case OfferDecision::Ask:
      h.push_ui_event(ui::ev::PartnerUpdateOffered{m.version(), m.size(), p.name});
      keep(false);
      h.mark_dirty();
      return;
    case OfferDecision::Decline:
      CV_LOG_INFO(kTarget, "partner update declined: " + verdict.reason, "version", m.version());
      answer.mutable_update_answer()->set_accept(false);
      answer.mutable_update_answer()->set_reason(verdict.reason);
      h.send_control(std::move(answer));
      return;
  }
}

void UpdatesFeature::on_answer(Host& h, const pb::UpdateAnswer& m) {
  if (!partner_.outgoing_offer) return;
  const OutgoingOffer o = std::move(*partner_.outgoing_offer);
  partner_.outgoing_offer.reset();
  if (!m.accept()) {
    partner_.push_record.reset();
    h.mark_dirty();
    notify(h, false, declined_text(m.reason()));
    return;
  }
  if (!send_files_) {
    partner_.push_record.reset();
    h.mark_dirty();
    notify(h, true, "Nicht verbunden");
    return;
  }
  std::weak_ptr<UpdatesFeature> self = weak_from_this();
  Host* host = &h;
  send_files_(h, {files::path_to_utf8(o.path)}, update_target_hint(o.version, o.sha256), [self, host](engine::UiReply r) {
    if (r) return;
    // Runs on the engine loop (the transfer answers there).
    auto me = self.lock();
    if (!me) return;
    me->partner_.push_record.reset();
    host->mark_dirty();
    me->notify(*host, true, r.error());
  });
}

void UpdatesFeature::on_request(Host& h) {
  const PartnerView p = partner(h);
  CV_LOG_INFO(kTarget, "partner asks for our installer", "peer", p.name);
  auto r = push_own(h);
  if (r) {
    notify(h, false, p.label() + " holt sich Version " + o_.own_version + " von diesem Gerät.");
    return;
  }
  CV_LOG_INFO(kTarget, "cannot serve the partner's update request: " + r.error());
  if (h.has_session()) h.send_control(status_message(o_.own_version, r.error()));
}

void UpdatesFeature::on_status(Host& h, const pb::UpdateStatus& m) {
  h.mark_dirty();
  const auto n = partner_status(partner_, partner(h).label(), m.version(), m.error());
  notify(h, n.error, n.text);
}

bool UpdatesFeature::control(Host& h, const pb::Control& msg) {
  switch (msg.msg_case()) {
    case pb::Control::kUpdateOffer: on_offer(h, msg.update_offer()); return true;
    case pb::Control::kUpdateAnswer: on_answer(h, msg.update_answer()); return true;
    case pb::Control::kUpdateRequest: on_request(h); return true;
    case pb::Control::kUpdateStatus: on_status(h, msg.update_status()); return true;
    default: return false;
  }
}

void UpdatesFeature::session_started(Host& h) {
  if (!partner_.push_record) return;
  h.mark_dirty();
  const PartnerView p = partner(h);
  if (auto n = partner_back(partner_, p.label(), p.app_version)) notify(h, n->error, n->text);
}

// --- Events ----------------------------------------------------------------------------------

void UpdatesFeature::on_package_ready(Host& h, const fs::path& path, const std::string& version) {
  const auto offer = std::move(partner_.pending_offer);
  partner_.pending_offer.reset();
  const bool by_itself = offer && partner_.pending_offer_accepted && offer->version == version;
  partner_.pending_offer_accepted = false;
  h.mark_dirty();
  auto link = h.shared_session_link();
  if (!by_itself || !link) {
    h.push_ui_event(ui::ev::PartnerUpdateReady{path.string(), version});
    return;
  }
  CV_LOG_INFO(kTarget, "starting the update from the partner", "version", version, "path", path.string());
  auto services = h.platform().system_services;
  auto post = h.event_poster();
  asio::post(h.blocking(), [services, post, link, path, version] {
    // The platform starts only an installer signed by this program's own publisher.
    auto started = services ? services->launch_installer(path.string())
                            : std::unexpected(platform::PlatformError::unsupported("starting an installer"));
    if (started) {
      link->send_control(status_message(version, ""));
      return;
    }
    CV_LOG_WARN(kTarget, "cannot start the partner's installer: " + started.error().display());
    auto ev = std::make_shared<InstallerNotStarted>();
    ev->path = path;
    ev->version = version;
    ev->untrusted = started.error().text.starts_with(platform::SystemServices::kUntrustedInstaller);
    post(std::move(ev));
  });
}

bool UpdatesFeature::event(Host& h, engine::FeatureEvent& event) {
  if (auto* done = dynamic_cast<CheckDone*>(&event)) {
    if (auto announce = check_.finish(std::move(done->result), unix_ms(h.clock())))
      h.push_ui_event(ui::ev::UpdateAvailable{announce->version, announce->notes});
    h.mark_dirty();
    return true;
  }
  if (auto* hashed = dynamic_cast<InstallerHashed*>(&event)) {
    h.mark_dirty();
    if (!hashed->result) {
      partner_.push_record.reset();
      notify(h, true, hashed->result.error());
      return true;
    }
    if (!h.has_session()) {
      partner_.push_record.reset();
      return true;
    }
    const auto [size, sha] = *hashed->result;
    CV_LOG_INFO(kTarget, "offering the partner an update", "version", hashed->version, "size", size, "install",
                hashed->install);
    pb::Control c;
    auto* o = c.mutable_update_offer();
    o->set_version(hashed->version);
    o->set_size(size);
    o->set_sha256(std::string(sha.begin(), sha.end()));
    o->set_install(hashed->install);
    h.send_control(std::move(c));
    partner_.outgoing_offer = OutgoingOffer{hashed->path, hashed->version, sha};
    return true;
  }
  if (auto* ready = dynamic_cast<files::UpdatePackageReceived*>(&event)) {
    on_package_ready(h, ready->path, ready->version);
    return true;
  }
  if (auto* failed = dynamic_cast<InstallerNotStarted*>(&event)) {
    if (failed->untrusted) notify(h, true, std::string(kUntrustedInstallerNotice));
    h.push_ui_event(ui::ev::PartnerUpdateReady{failed->path.string(), failed->version});
    return true;
  }
  return false;
}

// --- UI --------------------------------------------------------------------------------------

std::optional<engine::UiReply> UpdatesFeature::ui_request(Host& h, const ui::UiRequest& request) {
  using namespace ui::req;
  auto reply = [](std::expected<nlohmann::json, std::string> r) -> engine::UiReply {
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  if (std::holds_alternative<CheckForUpdate>(request)) {
    start_check(h);
    return engine::UiReply(nlohmann::json{{"started", true}});
  }
  if (const auto* r = std::get_if<OfferPartnerUpdate>(&request)) return reply(offer(h, r->path, r->version, r->install));
  if (std::holds_alternative<UpdatePartner>(request)) return reply(push_own(h));
  if (std::holds_alternative<RequestPartnerUpdate>(request)) {
    const PartnerView p = partner(h);
    if (auto ok = check_request(p, o_.own_version); !ok) return engine::UiReply(std::unexpected(ok.error()));
    pb::Control c;
    c.mutable_update_request();
    h.send_control(std::move(c));
    CV_LOG_INFO(kTarget, "asked the partner for its installer", "peer_version", p.app_version);
    partner_.asked_at = h.now();
    h.mark_dirty();
    return engine::UiReply(nlohmann::json{{"requested", true}});
  }
  if (const auto* r = std::get_if<AnswerPartnerUpdate>(&request)) {
    if (!h.has_session()) return engine::UiReply(std::unexpected("Nicht verbunden"));
    if (!partner_.pending_offer) return engine::UiReply(std::unexpected("Kein Update-Angebot vorhanden"));
    pb::Control c;
    c.mutable_update_answer()->set_accept(r->accept);
    h.send_control(std::move(c));
    if (!r->accept) partner_.pending_offer.reset();
    partner_.pending_offer_accepted = false;
    h.mark_dirty();
    return engine::UiReply(nlohmann::json{{"ok", true}});
  }
  return std::nullopt;
}

void UpdatesFeature::snapshot(const Host& h, ui::AppState& s) const {
  auto& u = s.update;
  u.current = o_.own_version;
  u.available = check_.available_release ? std::optional(check_.available_release->version) : std::nullopt;
  u.checking = check_.check_running;
  u.url = check_.available_release ? std::optional(check_.available_release->url) : std::nullopt;
  u.error = check_.check_error;
  u.last_checked_unix_ms = check_.last_checked_unix_ms;
  u.installer_available = partner_.own_installer.has_value();
  u.partner_remote = h.has_session() && h.partner_has("update.remote");
  u.partner_updating = partner_.push_record ? std::optional(partner_.push_record->version) : std::nullopt;
  u.updating_from_partner = partner_.updating_from_partner();
}

}  // namespace cv::updates
