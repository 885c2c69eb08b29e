#pragma once
// Logs and diagnostics on the engine: the partner's newest logs fetched over the session and
// kept for reading, this agent's answered to the partner, and the diagnostics bundle. Gathering,
// saving and writing the bundle run on the blocking pool; the rest on the engine loop.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/feature.hpp"
#include "updates/diagnostics.hpp"
#include "updates/remote_logs.hpp"

namespace cv::updates {

class LogsFeature final : public engine::Feature, public std::enable_shared_from_this<LogsFeature> {
public:
  using Host = engine::FeatureHost;

  struct Options {
    std::string own_version;
    std::uint32_t protocol = 0x10000;                  // the wire protocol this agent speaks
    std::optional<std::filesystem::path> program_data;  // ProgramData, where the machine-wide logs are
  };
  explicit LogsFeature(Options options);

  std::string_view name() const override { return "logs"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void session_started(Host& h) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& event) override;
  void tick(Host& h, engine::TickStep step, std::uint64_t tick_count) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& request) override;

  // What the system information text says now, from the engine's state.
  SystemFacts facts(const Host& h) const;

  struct Received {
    std::filesystem::path folder;  // empty when saving failed
    std::vector<LogFile> files;
  };
  const std::optional<Received>& received() const { return received_; }

private:
  struct Pending {
    std::uint32_t id = 0;
    Clock::steady::time_point sent_at{};
  };
  engine::UiReply fetch(Host& h);
  void send_request(Host& h, std::uint32_t id);
  engine::UiReply get(const std::string& name) const;
  engine::UiReply export_bundle(Host& h, const std::optional<std::string>& target);
  void on_request(Host& h, std::uint32_t id);
  void on_response(Host& h, const corvane::v1::LogsResponse& m);
  std::string peer_label(const Host& h) const;

  Options o_;
  std::uint32_t last_id_ = 0;
  std::optional<Pending> pending_;
  std::optional<Received> received_;
};

}  // namespace cv::updates
