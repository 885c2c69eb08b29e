#pragma once
// The clipboard's engine side: per session a ClipboardSync, its "clipboard-worker" thread that
// runs every synchronisation step one after the other, the data streams of kind ClipboardData
// in both directions, and the local clipboard backend's changes, started on the blocking pool.
// Everything in the feature's own members runs on the engine loop.

#include <atomic>
#include <functional>
#include <memory>

#include "base/serial_jobs.hpp"
#include "clipboard/engine/data_stream.hpp"
#include "clipboard/sync.hpp"
#include "engine/api/feature.hpp"
#include "files/clipboard_file_service.hpp"

namespace cv::clipboard {

inline constexpr std::string_view kEngineTarget = "corvane_core::engine::clip";
// What a partner announces that understands the start offer (the own copy from before the
// session, with its age): only such a partner is sent one.
inline constexpr std::string_view kStartOfferCapability = "clipboard.start-offer";

class ClipboardWorker;

class ClipboardFeature final : public engine::Feature {
public:
  using Host = engine::FeatureHost;
  // Builds the session's file sink (the file transfer's); none leaves partner files refused.
  using SinkFactory = std::function<std::shared_ptr<ClipboardFileSink>(Host&)>;

  explicit ClipboardFeature(SinkFactory sink = {}, FetchLimits limits = {});
  ~ClipboardFeature() override;

  std::string_view name() const override { return "clipboard"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void start(Host& h) override;
  void session_started(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& ev) override;
  void settings_applied(Host& h, const config::Config& before) override;
  void notice(Host& h, engine::Notice n) override;
  void snapshot(const Host& h, ui::AppState& s) const override;

  // Hooks of the agent's assembly, called on the engine loop. The file transfer's clipboard
  // service of the running session (none once it ended): partner files are offered through it.
  void set_file_service(std::shared_ptr<files::ClipboardFileService> service);
  // The files of the current local offer with this id, for the partner's requests of them.
  std::optional<std::vector<files::SourceFile>> offer_files(std::uint64_t offer_id) const;

  // For tests: the session's synchronisation and waiters while a worker runs.
  std::shared_ptr<ClipboardSync> sync() const;
  std::shared_ptr<PendingFetches> pending() const { return pending_; }
  const std::shared_ptr<ClipboardCarry>& carry() const { return carry_; }
  // Completes the backend's start and stop jobs posted so far (tests with a manual pool).
  bool worker_running() const { return worker_ != nullptr; }

private:
  void stop_session(Host& h);
  void start_backend(Host& h);

  SinkFactory sink_factory_;
  std::shared_ptr<files::ClipboardFileService> file_service_;
  FetchLimits limits_;
  std::shared_ptr<ClipboardWorker> worker_;
  std::shared_ptr<PendingFetches> pending_;
  std::uint64_t session_ = 0;
  // Backend starts and stops, in the order the sessions need them, and whether it runs (set by
  // those jobs).
  std::shared_ptr<SerialJobs> backend_jobs_;
  std::shared_ptr<std::atomic<bool>> backend_up_ = std::make_shared<std::atomic<bool>>(false);
  // The clipboard's content from one session to the next.
  std::shared_ptr<ClipboardCarry> carry_;
};

}  // namespace cv::clipboard
