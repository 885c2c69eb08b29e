// The clipboard's side of file transfer: a partner's files read through the file transfer's
// clipboard source reach the pasting program with the file transfer's texts; the source goes
// when the clipboard lets go of it; received paths pass the file transfer's rule.
#include "clipboard/engine/file_transfer_sink.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

namespace cv::clipboard {
namespace {

namespace fs = std::filesystem;

struct Script {
  std::deque<std::expected<std::string, std::string>> reads;  // pieces, then 0 when empty
};

class FakeReader final : public files::ClipboardFileReader {
public:
  explicit FakeReader(Script s) : s_(std::move(s)) {}
  std::expected<std::size_t, std::string> file_stream_read(std::span<std::byte> out) override {
    if (s_.reads.empty()) return 0;
    auto r = std::move(s_.reads.front());
    s_.reads.pop_front();
    if (!r) return std::unexpected(r.error());
    std::memcpy(out.data(), r->data(), r->size());
    return r->size();
  }

private:
  Script s_;
};

class FakeSource final : public files::ClipboardFileSource {
public:
  std::vector<std::uint32_t> fetched;
  std::map<std::uint32_t, std::expected<Script, std::string>> answers;
  std::expected<std::unique_ptr<files::ClipboardFileReader>, std::string> fetch_clipboard_file(std::uint32_t index) override {
    fetched.push_back(index);
    auto it = answers.find(index);
    if (it == answers.end()) return std::unexpected(std::string("Unbekannter Dateiindex"));
    if (!it->second) return std::unexpected(it->second.error());
    return std::make_unique<FakeReader>(*it->second);
  }
};

class FakeService final : public files::ClipboardFileService {
public:
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::uint64_t made_for = 0;
  std::vector<corvane::v1::FileEntry> entries;
  std::optional<std::vector<fs::path>> download;
  std::shared_ptr<files::ClipboardFileSource> make_clipboard_file_source(std::uint64_t id,
                                                                         std::vector<corvane::v1::FileEntry> e) override {
    made_for = id;
    entries = std::move(e);
    return std::exchange(source, nullptr);
  }
  std::optional<std::vector<fs::path>> download_clipboard_files(std::uint64_t, std::vector<corvane::v1::FileEntry>) override {
    return download;
  }
};

std::expected<std::string, std::string> read_all(platform::ByteReader& r) {
  std::string out;
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = r.read(buf);
    if (!n) return std::unexpected(n.error().display());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(FileTransferSink, PastedFilesAreReadThroughTheFileTransfersSource) {
  auto service = std::make_shared<FakeService>();
  std::weak_ptr<FakeSource> weak = service->source;
  service->source->answers.emplace(0, Script{{std::string("Grü"), std::string("ße")}});
  service->source->answers.emplace(1, Script{{std::string("abc"), std::unexpected(std::string("Prüfsumme stimmt nicht überein"))}});
  service->source->answers.emplace(2, std::unexpected(std::string("Zeitüberschreitung beim Abruf der Datei")));
  auto sink = make_file_transfer_sink(service);
  const std::vector<platform::FileEntry> entries = {
      {"Ordner/ä.txt", 5, 1'600'000'000'123, false}, {"Ordner/b.bin", 9, -5, false}, {"c", 1, 0, false}};
  auto vfs = sink->virtual_files(42, entries);
  ASSERT_TRUE(vfs);
  EXPECT_EQ(service->made_for, 42u);
  ASSERT_EQ(service->entries.size(), 3u);
  EXPECT_EQ(service->entries[0].rel_path(), "Ordner/ä.txt");
  EXPECT_EQ(service->entries[1].mtime_unix_ms(), -5);
  EXPECT_EQ(service->entries[1].size(), 9u);

  auto first = vfs->open(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_all(**first), "Grüße");
  auto second = vfs->open(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_all(**second), std::unexpected(std::string("Prüfsumme stimmt nicht überein")));
  EXPECT_EQ(vfs->open(2).error(), platform::PlatformError::other("Zeitüberschreitung beim Abruf der Datei"));
  // An index no file transfer index can name is not passed on cut short.
  EXPECT_EQ(vfs->open(std::size_t{1} << 32).error(), platform::PlatformError::other("Unbekannter Dateiindex"));
  EXPECT_EQ(weak.lock()->fetched, (std::vector<std::uint32_t>{0, 1, 2}));

  // The clipboard letting go of its virtual files releases the file transfer's source (which
  // finishes its history entry); a reader still open keeps working without it.
  auto third = vfs->open(0);
  ASSERT_TRUE(third.has_value());
  vfs.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(read_all(**third), "Grüße");
}

TEST(FileTransferSink, ADownloadThatGivesNothingFails) {
  auto service = std::make_shared<FakeService>();
  auto sink = make_file_transfer_sink(service);
  EXPECT_FALSE(sink->download_files(1, {{"a", 1, 0, false}}).has_value());
  service->download = std::vector<fs::path>{"/in/1/a"};
  EXPECT_EQ(*sink->download_files(1, {{"a", 1, 0, false}}), std::vector<fs::path>{"/in/1/a"});
  EXPECT_EQ(make_file_transfer_sink(nullptr), nullptr);
}

TEST(FileTransferSink, ReceivedPathsPassTheFileTransfersRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ordner/datei.txt", ""},
      {"a/../b", "Pfad enthält '..' oder '.'"},
      {"a//b", "leere Pfadkomponente"},
      {"C:x", "absoluter Pfad"},
      {"/etc/passwd", "absoluter Pfad"},
      {"a\\b", "unzulässiges Zeichen '\\\\'"},
      {"ordner /x", "Name endet auf Punkt oder Leerzeichen"},
      {"x/LPT1.txt", "reservierter Windows-Name: LPT1.txt"},
      {std::string(255, 'n'), ""},
      {std::string(256, 'n'), "Pfadkomponente zu lang"},
  };
  for (const auto& [rel, why] : cases) {
    auto r = check_received_path(rel);
    if (why.empty()) {
      EXPECT_TRUE(r.has_value()) << rel << ": " << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(why)) << rel;
    }
  }
}

}  // namespace
}  // namespace cv::clipboard
