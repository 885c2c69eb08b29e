// What the engine lends its features: a thin view of the engine record.
#include <algorithm>

#include "engine/capabilities.hpp"
#include "engine/features.hpp"
#include "engine/log.hpp"
#include "engine/loop.hpp"
#include "engine/ops.hpp"

namespace cv::engine {

namespace {

class EngineFeatureHost final : public FeatureHost {
public:
  explicit EngineFeatureHost(Engine& e) : e_(e) {}

  const std::string& device_id() const override { return e_.device_id; }
  bool logon_mode() const override { return e_.logon_mode; }
  const platform::Platform& platform() const override { return e_.platform; }
  const FacilityProbe& probe() const override { return e_.probe; }
  const std::vector<platform::ScreenInfo>& local_screens() const override { return e_.local_screens; }
  std::filesystem::path data_dir() const override { return e_.paths.data_dir; }
  std::vector<std::string> paired_device_ids() const override {
    std::vector<std::string> out;
    if (e_.peers)
      for (const auto& p : e_.peers->list()) out.push_back(p.id);
    return out;
  }
  std::filesystem::path config_dir() const override { return e_.paths.config_dir; }
  std::shared_ptr<const ui::AppState> core_state() const override { return core_snapshot_parts(e_); }

  const config::Config& config() const override { return e_.config; }
  config::Config& edit_config() override { return e_.config; }
  void note_config_change() override { engine::note_config_change(e_, false); }
  std::expected<void, std::string> save_config() override { return engine::save_config(e_); }
  UiReply save_config_then_reply(UiReply reply) override { return engine::save_config_then_reply(e_, std::move(reply)); }
  std::optional<OneShot<UiReply>::Sender> take_ui_reply() override { return engine::take_ui_reply(e_); }

  bool has_session() const override { return e_.session.has_value(); }
  std::uint64_t session_id() const override { return e_.session ? e_.session->id() : 0; }
  const corvane::v1::Hello* partner_hello() const override { return e_.session ? &e_.session->hello : nullptr; }
  const std::vector<corvane::v1::Screen>* partner_screens() const override {
    return e_.session ? &e_.session->partner_screens : nullptr;
  }
  bool partner_has(std::string_view capability) const override {
    return e_.session && engine::partner_has(e_.session->hello, capability);
  }
  SessionLink* session_link() override { return e_.session ? e_.session->link.get() : nullptr; }
  std::shared_ptr<SessionLink> shared_session_link() override { return e_.session ? e_.session->link : nullptr; }
  void send_control(corvane::v1::Control msg) override { engine::send_control(e_, std::move(msg)); }
  std::optional<std::int64_t> partner_clock_offset_us() const override {
    if (e_.clock_samples.empty()) return std::nullopt;
    return std::ranges::min_element(e_.clock_samples, {}, [](const auto& s) { return s.first; })->second;
  }

  const Clock& clock() const override { return *e_.clock; }
  Clock::steady::time_point now() const override { return e_.now(); }
  std::uint64_t process_time_us() const override { return engine::process_time_us(*e_.clock); }
  asio::any_io_executor executor() const override { return e_.executor; }
  asio::any_io_executor blocking() const override { return e_.blocking; }
  EventPoster event_poster() const override {
    return [tx = e_.events](std::shared_ptr<FeatureEvent> event) {
      return tx.send(EngineEvent(ev::Feature{std::move(event)}));
    };
  }

  void add_warning(std::string_view code, std::string_view message) override { e_.add_warning(code, message); }
  void clear_warning(std::string_view code) override { e_.clear_warning(code); }
  void mark_dirty() override { e_.dirty = true; }
  void push_ui_event(ui::UiEvent event) override {
    e_.ui_push.push_event(std::make_shared<const ui::UiEvent>(std::move(event)));
  }

  bool hotkey(std::uint32_t action) override {
    const bool taken = first_feature(e_, [&](Feature& f, FeatureHost& h) { return f.hotkey(h, action); });
    if (!taken) log().debug("hotkey without handler other={}", action);
    return taken;
  }
  void notify(Notice notice) override {
    each_feature(e_, [&](Feature& f, FeatureHost& h) { f.notice(h, notice); });
  }
  void viewer_changed(const ViewerChange& change) override {
    each_feature(e_, [&](Feature& f, FeatureHost& h) { f.viewer_changed(h, change); });
  }
  void facilities_changed() override { refresh_probe(e_); }

private:
  Engine& e_;
};

}  // namespace

std::unique_ptr<FeatureHost> make_feature_host(Engine& e) { return std::make_unique<EngineFeatureHost>(e); }

}  // namespace cv::engine
