#pragma once
// The in-memory clipboard of a simulated machine and the backend that serves the engine from it,
// acting as the Windows clipboard does as far as the backend shows: one store with a sequence
// number; changes by other programs become events (text inline below 1 MiB, other formats with
// size 0, the sensitivity marks honoured), own writes none; delayed formats are rendered when
// another program pastes them, through the data source on a fetch thread; virtual files are read
// through their source into a folder, as Explorer would. Native build only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard_commands.hpp"

namespace cv::platform::sim {

class SimClipboard {
public:
  // How long a paste waits for a delayed format while its source shows no progress.
  std::chrono::steady_clock::duration render_idle_limit = std::chrono::seconds(30);

  explicit SimClipboard(std::filesystem::path record = {});
  void set_record(std::filesystem::path record);

  // Other programs at this machine.
  void copy(std::vector<std::pair<std::string, ClipBytes>> formats, bool sensitive = false);
  void copy_files(std::vector<std::string> paths);
  std::expected<ClipBytes, std::string> paste(const std::string& mime);
  // Writes the clipboard's files under `folder`; their count. `pace` is a pause after every
  // piece read, as a slow target would take them.
  std::expected<std::size_t, std::string> paste_files(const std::filesystem::path& folder,
                                                      std::chrono::milliseconds pace = {});

  // The clipboard as the backend sees it.
  struct Content {
    std::uint64_t owner = 0;  // the writing backend's marker; 0 for other programs
    bool sensitive = false;
    std::vector<std::pair<std::string, ClipBytes>> data;  // present formats, in copy order
    std::vector<ClipFormat> delayed;                      // announced, rendered on paste
    std::shared_ptr<ClipboardDataSource> source;
    std::map<std::string, ClipBytes> rendered;
    std::vector<FileEntry> virtual_files;
    std::shared_ptr<VirtualFileSource> file_source;
    std::vector<std::string> file_list;
  };
  std::uint32_t sequence() const;
  Content content() const;
  // Replaces the content; the new sequence number.
  std::uint32_t write(Content c);
  // Empties the clipboard when `owner` still owns it with content only it could render (delayed
  // formats, virtual files), as the backend's end does; what it wrote outright stays.
  void clear_if_owner(std::uint64_t owner);
  // Called after every change, from the changing thread.
  void set_watcher(std::function<void()> w);
  void record(const std::string& line);

private:
  std::uint32_t replace(Content c);
  mutable std::mutex mu_;
  Content content_;
  std::uint32_t seq_ = 1;
  std::function<void()> watcher_;
  std::mutex record_mu_;
  std::filesystem::path record_;
};

class SimClipboardBackend final : public ClipboardCommandBackend {
public:
  explicit SimClipboardBackend(std::shared_ptr<SimClipboard> store, ClipboardLimits limits = {});
  ~SimClipboardBackend() override;
  const std::shared_ptr<SimClipboard>& store() const { return store_; }

private:
  std::shared_ptr<SimClipboard> store_;
};

// The text limits of a change event: inline below 1 MiB, unread above 4 MiB.
inline constexpr std::size_t kInlineEventText = 1024 * 1024;
inline constexpr std::size_t kUnreadText = 4 * 1024 * 1024;

}  // namespace cv::platform::sim
