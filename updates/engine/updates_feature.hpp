#pragma once
// The update module's engine side: the release check on its schedule and on request, the own
// installer found at start, and the installer exchange with the partner (offer, push, request,
// answer, status, the partner's return). Handlers run on the engine loop; the check, hashing
// and starting an installer run on the blocking pool and report back as feature events.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/feature.hpp"
#include "files/engine/files_feature.hpp"
#include "updates/partner.hpp"
#include "updates/release_check.hpp"

namespace cv::updates {

// Where the texts of the exchange show a refused start of an installer from the partner.
inline constexpr std::string_view kUntrustedInstallerNotice =
    "Das empfangene Update ist nicht vom Herausgeber dieses Programms signiert und wurde nicht von selbst "
    "gestartet.";

class UpdatesFeature final : public engine::Feature, public std::enable_shared_from_this<UpdatesFeature> {
public:
  using Host = engine::FeatureHost;
  using Done = std::function<void(engine::UiReply)>;
  // How the installer reaches the partner: the file transfer with a target hint.
  using SendFiles = std::function<void(Host&, std::vector<std::string>, std::string, Done)>;

  struct Options {
    std::string own_version;                          // the agent's own version text
    ReleaseEndpoints endpoints = ReleaseEndpoints::built_in();
    std::optional<std::filesystem::path> installer_dir;  // "installer" beside the program, when known
  };
  explicit UpdatesFeature(Options options);

  std::string_view name() const override { return "updates"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void start(Host& h) override;
  void session_started(Host& h) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& event) override;
  void tick(Host& h, engine::TickStep step, std::uint64_t tick_count) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& request) override;
  void snapshot(const Host& h, ui::AppState& s) const override;

  // Hooks of the agent's assembly.
  void set_send_files(SendFiles send) { send_files_ = std::move(send); }
  // What file transfer asks when an "update:" offer arrives: the offer this agent accepted.
  files::AcceptedUpdateSource accepted_update_source();

  const ReleaseCheckState& check_state() const { return check_; }
  const PartnerUpdateState& partner_state() const { return partner_; }

private:
  PartnerView partner(const Host& h) const;
  void start_check(Host& h);
  std::expected<nlohmann::json, std::string> offer(Host& h, const std::string& path, const std::string& version,
                                                   bool install);
  std::expected<nlohmann::json, std::string> push_own(Host& h);
  void on_offer(Host& h, const corvane::v1::UpdateOffer& m);
  void on_answer(Host& h, const corvane::v1::UpdateAnswer& m);
  void on_request(Host& h);
  void on_status(Host& h, const corvane::v1::UpdateStatus& m);
  void on_package_ready(Host& h, const std::filesystem::path& path, const std::string& version);
  void notify(Host& h, bool error, std::string text);

  Options o_;
  ReleaseCheckState check_;
  PartnerUpdateState partner_;
  Instant engine_started_{};
  SendFiles send_files_;
};

}  // namespace cv::updates
