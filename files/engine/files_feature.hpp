#pragma once
// File transfer's engine side: sending a selection (announcement, one stream per requested
// entry), receiving the partner's offers (requests paced by four permits per transfer, one
// stream receiver per file), the history in the state, the UI's file requests, the clean-up
// when the session ends, and the clipboard's file service. Handlers run on the engine loop;
// stream tasks run on its executor and hand every file read, write and hash to the pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/feature.hpp"
#include "files/clipboard_file_service.hpp"
#include "files/engine/transfer_tables.hpp"
#include "files/history.hpp"
#include "files/names.hpp"

namespace cv::files {

// The update this agent accepted from the partner's offer (filled by the update code).
struct AcceptedUpdate {
  std::string version;
  std::vector<std::uint8_t> sha256;
};
using AcceptedUpdateSource = std::function<std::optional<AcceptedUpdate>()>;

// Posted to the engine loop when a received update package matches its announced SHA-256.
struct UpdatePackageReceived final : engine::FeatureEvent {
  std::filesystem::path path;
  std::string version;
};

// The update hint of an offer, when it names the accepted update and the offer is exactly one
// top-level file; none makes it an ordinary offer.
std::optional<UpdateHint> update_hint_for(std::string_view target_hint, const corvane::v1::SendFiles& offer,
                                          const std::optional<AcceptedUpdate>& accepted);

// The receive folder of an ordinary offer: the configured folder when it is an absolute path,
// else the default (a relative setting is refused with a warning).
std::filesystem::path incoming_folder(const config::Config& config, const EnvLookup& env);

class EngineClipboardSource;

class FilesFeature final : public engine::Feature, public std::enable_shared_from_this<FilesFeature> {
public:
  using Host = engine::FeatureHost;
  using Done = std::function<void(engine::UiReply)>;

  std::string_view name() const override { return "files"; }
  void capabilities(const Host& h, std::vector<std::string>& out) const override;
  void start(Host& h) override;
  void session_started(Host& h) override;
  void session_ended(Host& h, std::string_view reason) override;
  void shutdown(Host& h, engine::ShutdownStep step) override;
  bool control(Host& h, const corvane::v1::Control& msg) override;
  bool event(Host& h, engine::FeatureEvent& event) override;
  std::optional<engine::UiReply> ui_request(Host& h, const ui::UiRequest& request) override;
  void snapshot(const Host& h, ui::AppState& s) const override;
  bool busy(const Host& h) const override;

  // Sends `paths` to the partner; `done` hears {"transfer_id": n} or the error text once the
  // selection was walked. The updates code sends its installer with an "update:" hint.
  void start_send_files(Host& h, std::vector<std::string> paths, std::string target_hint, Done done);

  // Hooks of the agent's assembly.
  void set_accepted_update(AcceptedUpdateSource source) { accepted_update_ = std::move(source); }
  void set_clipboard_sink(ClipboardSink sink) { clipboard_sink_ = std::move(sink); }
  void set_clipboard_offer_files(ClipboardOfferFiles files) { clipboard_offer_files_ = std::move(files); }
  // Tests: the environment `receive_folder` reads.
  void set_env(EnvLookup env) { env_ = std::move(env); }

  std::shared_ptr<TransferManager> manager() const { return manager_; }
  std::shared_ptr<TransferTables> tables() const { return tables_; }

  struct Shared;  // what the stream tasks hold

private:
  void on_send_files(Host& h, const corvane::v1::SendFiles& msg);
  void on_file_request(Host& h, const corvane::v1::FileRequest& msg);
  void on_transfer_progress(Host& h, const corvane::v1::TransferProgress& msg);
  void clean_up(Host& h);
  std::filesystem::path folder_for_ui(const Host& h) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<TransferManager> manager_;
  std::shared_ptr<TransferTables> tables_;
  AcceptedUpdateSource accepted_update_;
  ClipboardSink clipboard_sink_;
  ClipboardOfferFiles clipboard_offer_files_;
  EnvLookup env_;
  std::uint64_t session_id_ = 0;
  // The clipboard sources handed out this session (see session_ended).
  std::shared_ptr<std::vector<std::weak_ptr<EngineClipboardSource>>> clipboard_sources_ =
      std::make_shared<std::vector<std::weak_ptr<EngineClipboardSource>>>();
  std::shared_ptr<std::mutex> clipboard_sources_mu_ = std::make_shared<std::mutex>();
};

}  // namespace cv::files
