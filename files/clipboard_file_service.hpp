#pragma once
// What the clipboard sync uses of file transfer: partner clipboard files read on demand
// (virtual files) or downloaded into the Incoming folder, and what file transfer asks of the
// clipboard sync: the files of the current local clipboard offer. Every call of the service,
// its sources and readers blocks and is made from clipboard threads, never from a runtime
// thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/v1/files.pb.h"
#include "files/source.hpp"

namespace cv::files {

// One partner file being read straight from its stream.
class ClipboardFileReader {
public:
  virtual ~ClipboardFileReader() = default;
  // Bytes placed in `buffer` (0 at the end of the file), or the failure's text.
  virtual std::expected<std::size_t, std::string> file_stream_read(std::span<std::byte> buffer) = 0;
};

// The files of one partner clipboard offer, shared by the virtual-file objects of that offer.
class ClipboardFileSource {
public:
  virtual ~ClipboardFileSource() = default;
  // Asks the partner for entry `index` and waits (at most 30 s) for its stream.
  virtual std::expected<std::unique_ptr<ClipboardFileReader>, std::string> fetch_clipboard_file(std::uint32_t index) = 0;
};

// Built at every session start and handed to the clipboard sync through its sink.
class ClipboardFileService {
public:
  virtual ~ClipboardFileService() = default;
  // Never fails; nothing is sent or recorded until a file is fetched.
  virtual std::shared_ptr<ClipboardFileSource> make_clipboard_file_source(std::uint64_t transfer_id,
                                                                          std::vector<corvane::v1::FileEntry> entries) = 0;
  // Downloads every entry into <data>/Incoming/<transfer_id>; waits up to 6 hours. The local
  // top-level paths, or none.
  virtual std::optional<std::vector<std::filesystem::path>> download_clipboard_files(
      std::uint64_t transfer_id, std::vector<corvane::v1::FileEntry> entries) = 0;
};

inline std::shared_ptr<ClipboardFileSource> make_clipboard_file_source(ClipboardFileService& service, std::uint64_t id,
                                                                       std::vector<corvane::v1::FileEntry> entries) {
  return service.make_clipboard_file_source(id, std::move(entries));
}
inline std::expected<std::unique_ptr<ClipboardFileReader>, std::string> fetch_clipboard_file(ClipboardFileSource& source,
                                                                                            std::uint32_t index) {
  return source.fetch_clipboard_file(index);
}
inline std::expected<std::size_t, std::string> file_stream_read(ClipboardFileReader& reader, std::span<std::byte> buffer) {
  return reader.file_stream_read(buffer);
}
inline std::optional<std::vector<std::filesystem::path>> download_clipboard_files(
    ClipboardFileService& service, std::uint64_t id, std::vector<corvane::v1::FileEntry> entries) {
  return service.download_clipboard_files(id, std::move(entries));
}

// The clipboard sync's side, set when the agent is assembled:
// where each session's service goes (none when the session ended) ...
using ClipboardSink = std::function<void(std::shared_ptr<ClipboardFileService>)>;
// ... and the files of the current local clipboard offer with this id, if it lists any.
using ClipboardOfferFiles = std::function<std::optional<std::vector<SourceFile>>(std::uint64_t offer_id)>;

}  // namespace cv::files
