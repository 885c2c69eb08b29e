#include "clipboard/engine/file_transfer_sink.hpp"

#include <limits>

#include "files/names.hpp"
#include "files/source.hpp"
#include "files/texts.hpp"

namespace cv::clipboard {

namespace {

namespace pb = corvane::v1;

class TransferFileReader final : public platform::ByteReader {
public:
  explicit TransferFileReader(std::unique_ptr<files::ClipboardFileReader> reader) : reader_(std::move(reader)) {}
  std::expected<std::size_t, platform::PlatformError> read(std::span<std::uint8_t> buf) override {
    auto n = files::file_stream_read(*reader_, std::as_writable_bytes(buf));
    if (!n) return std::unexpected(platform::PlatformError::other(std::move(n.error())));
    return *n;
  }

private:
  std::unique_ptr<files::ClipboardFileReader> reader_;
};

// Shared by the clipboard's virtual-file objects of one offer; dropping the last of them
// releases the file transfer's source, which then finishes its history entry.
class TransferFileSource final : public platform::VirtualFileSource {
public:
  explicit TransferFileSource(std::shared_ptr<files::ClipboardFileSource> source) : source_(std::move(source)) {}
  std::expected<std::unique_ptr<platform::ByteReader>, platform::PlatformError> open(std::size_t index) override {
    if (index > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(platform::PlatformError::other(std::string(files::text::kUnknownFileIndex)));
    auto reader = files::fetch_clipboard_file(*source_, static_cast<std::uint32_t>(index));
    if (!reader) return std::unexpected(platform::PlatformError::other(std::move(reader.error())));
    return std::make_unique<TransferFileReader>(std::move(*reader));
  }

private:
  std::shared_ptr<files::ClipboardFileSource> source_;
};

std::vector<pb::FileEntry> wire_entries(const std::vector<platform::FileEntry>& entries) {
  std::vector<pb::FileEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(to_wire(e));
  return out;
}

class TransferSink final : public ClipboardFileSink {
public:
  explicit TransferSink(std::shared_ptr<files::ClipboardFileService> service) : service_(std::move(service)) {}
  std::shared_ptr<platform::VirtualFileSource> virtual_files(std::uint64_t offer_id,
                                                             const std::vector<platform::FileEntry>& entries) override {
    auto source = files::make_clipboard_file_source(*service_, offer_id, wire_entries(entries));
    if (!source) return nullptr;
    return std::make_shared<TransferFileSource>(std::move(source));
  }
  std::expected<std::vector<std::filesystem::path>, std::string> download_files(
      std::uint64_t offer_id, const std::vector<platform::FileEntry>& entries) override {
    auto paths = files::download_clipboard_files(*service_, offer_id, wire_entries(entries));
    if (!paths || paths->empty()) return std::unexpected(std::string("download of the partner's files failed"));
    return std::move(*paths);
  }

private:
  std::shared_ptr<files::ClipboardFileService> service_;
};

}  // namespace

std::shared_ptr<ClipboardFileSink> make_file_transfer_sink(std::shared_ptr<files::ClipboardFileService> service) {
  if (!service) return nullptr;
  return std::make_shared<TransferSink>(std::move(service));
}

FileCollector file_transfer_collector(std::shared_ptr<platform::FileAccess> fa) {
  return [fa = std::move(fa)](const std::vector<std::string>& paths) -> std::expected<CollectedFiles, std::string> {
    std::vector<std::filesystem::path> selected;
    selected.reserve(paths.size());
    for (const auto& p : paths) selected.push_back(files::path_from_utf8(p));
    auto got = files::collect_source_files(*fa, selected);
    if (!got) return std::unexpected(std::move(got.error()));
    CollectedFiles out;
    out.files.reserve(got->files.size());
    for (auto& f : got->files) out.files.push_back({std::move(f.path), to_platform(f.entry)});
    out.skipped = std::move(got->notes);
    return out;
  };
}

std::expected<void, std::string> check_received_path(const std::string& rel_path) {
  if (auto joined = files::join_relative_path("x", rel_path); !joined) return std::unexpected(joined.error().display());
  return {};
}

std::vector<files::SourceFile> to_transfer_files(const std::vector<SourceFile>& list) {
  std::vector<files::SourceFile> out;
  out.reserve(list.size());
  for (const auto& f : list) out.push_back({f.path, to_wire(f.entry)});
  return out;
}

}  // namespace cv::clipboard
