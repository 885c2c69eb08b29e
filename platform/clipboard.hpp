#pragma once
// The clipboard facility: reads the local clipboard and puts the partner's content on it. Every
// clipboard access happens on the backend's own thread; the operations are called from other
// threads, each one a command that the thread answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "platform/error.hpp"

namespace cv::platform {

using ClipBytes = std::vector<std::uint8_t>;

// One offered format: its mime and its size in bytes (0 when unknown).
struct ClipFormat {
  std::string mime;
  std::uint64_t size = 0;
  bool operator==(const ClipFormat&) const = default;
};

// One file of a partner's file list, relative to the offered selection.
struct FileEntry {
  std::string rel_path;
  std::uint64_t size = 0;
  std::int64_t mtime_unix_ms = 0;
  bool is_dir = false;
  bool operator==(const FileEntry&) const = default;
};

// One change of the local clipboard made by another program.
struct ClipboardEvent {
  std::vector<ClipFormat> formats;  // supported mimes in enumeration order, no duplicates
  std::vector<std::string> files;   // local paths of a copied file list; empty when sensitive
  std::optional<std::string> text;  // UTF-8, only below 1 MiB and when not sensitive
  bool sensitive = false;
};

// Produces the partner's bytes of one mime when a program pastes it. Thread-safe.
class ClipboardDataSource {
public:
  virtual ~ClipboardDataSource() = default;
  virtual std::expected<ClipBytes, PlatformError> fetch(const std::string& mime) = 0;
  // Grows while a fetch makes progress (bytes arriving); the render wait lasts as long as it
  // grows. A source that reports nothing stays at 0.
  virtual std::uint64_t activity() const { return 0; }
};

// `source->fetch(mime)` on a thread of its own, for a pasting program that must not wait
// forever on the partner: the wait lasts while the source's activity grows, looked at every
// `poll`, and gives up with "clipboard provider timed out" once it stood still for
// `idle_limit`. A fetch given up on ends on its own thread.
std::expected<ClipBytes, PlatformError> fetch_while_active(const std::shared_ptr<ClipboardDataSource>& source,
                                                           const std::string& mime,
                                                           std::chrono::steady_clock::duration idle_limit,
                                                           std::chrono::milliseconds poll);

// Reads one file from its first byte: a count (0 at the end) or an error.
class ByteReader {
public:
  virtual ~ByteReader() = default;
  virtual std::expected<std::size_t, PlatformError> read(std::span<std::uint8_t> buf) = 0;
};

// Opens the partner's files of a virtual-file offer by index. Thread-safe.
class VirtualFileSource {
public:
  virtual ~VirtualFileSource() = default;
  virtual std::expected<std::unique_ptr<ByteReader>, PlatformError> open(std::size_t index) = 0;
};

using ClipboardEvents = UnboundedMpsc<ClipboardEvent>;

class ClipboardBackend {
public:
  // Implementations shut their thread down in their own destructor.
  virtual ~ClipboardBackend() = default;
  // Starts the clipboard thread; its foreign changes go to `events`.
  virtual std::expected<void, PlatformError> start(ClipboardEvents::Sender events) = 0;
  // Ends the thread and joins it; nothing when not running.
  virtual void shutdown() = 0;
  // Whether, as the last start began to watch, the clipboard held another program's content in
  // a supported format (none of the changes it reports): content this program wrote, in this
  // run or an earlier one, carries its marker and does not count.
  virtual bool found_foreign_at_start() const { return false; }
  // The clipboard's content of `mime`; none when it holds no format for it.
  virtual std::expected<std::optional<ClipBytes>, PlatformError> read(const std::string& mime) = 0;
  // Puts the text on the clipboard at once, marked as this program's own write.
  virtual std::expected<void, PlatformError> write_text(const std::string& text) = 0;
  // Announces the formats with delayed rendering; the data comes from `source` on paste.
  virtual std::expected<void, PlatformError> offer(std::vector<ClipFormat> formats,
                                                   std::shared_ptr<ClipboardDataSource> source) = 0;
  // Puts virtual files on the clipboard; their contents come from `source` on paste.
  virtual std::expected<void, PlatformError> offer_virtual_files(std::vector<FileEntry> files,
                                                                 std::shared_ptr<VirtualFileSource> source) = 0;
  // Puts local (already downloaded) files on the clipboard as a file drop list.
  virtual std::expected<void, PlatformError> set_file_list(std::vector<std::string> paths) = 0;
};

}  // namespace cv::platform
