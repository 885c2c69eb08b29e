#include "files/file_stream.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/command_for_test.hpp"
#include "base/temp_dir_for_test.hpp"
#include "files/host_files_for_test.hpp"
#include "proto/test_support.hpp"

namespace cv::files {
namespace {

namespace fs = std::filesystem;
namespace pb = corvane::v1;
using Bytes = std::vector<std::byte>;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(*out);
}

std::string content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
  return s;
}

void put_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string get_file(const fs::path& p) { return cv::read_file(p).value_or(""); }

struct Stream : ::testing::Test {
  cv::test::TempDir tmp;
  std::shared_ptr<platform::FileAccess> fa = host_file_access();
  asio::thread_pool pool{2};
  fs::path inbox = tmp.path() / "inbox";

  SourceFile source(const std::string& name, std::string_view bytes, std::int64_t mtime = 1'700'000'000'123) {
    SourceFile f;
    f.path = tmp.path() / name;
    put_file(f.path, bytes);
    f.entry.set_rel_path(name);
    f.entry.set_size(bytes.size());
    f.entry.set_mtime_unix_ms(mtime);
    return f;
  }
  std::pair<Bytes, std::expected<void, VerifyError>> write(const SourceFile& f, std::uint64_t offset,
                                                           std::vector<std::uint64_t>* blocks = nullptr) {
    proto::testing::FakeWriter w;
    auto r = run(write_file_stream(w, *fa, pool.get_executor(), 7, 3, offset, f,
                                   [&](std::uint64_t n) { if (blocks) blocks->push_back(n); }));
    return {std::move(w.data), r};
  }
  std::expected<ReceivedEntry, VerifyError> receive(Bytes bytes, std::size_t piece = 100'000) {
    proto::testing::FakeReader r;
    r.data = std::move(bytes);
    r.piece = piece;
    auto pre = run(read_preface(r));
    EXPECT_TRUE(pre.has_value());
    return run(receive_file_stream(r, *fa, pool.get_executor(), inbox, nullptr));
  }
};

// Splits a written stream into its items and checks each with outside tools.
struct Parsed {
  Preface preface;
  std::string header_body;
  std::vector<std::size_t> blocks;
  std::string data;
  std::string trailer_body;
};
Parsed parse(const Bytes& b) {
  Parsed p;
  std::size_t at = 0;
  auto u32 = [&] {
    const auto v = proto::get_u32_le(b.data() + at);
    at += 4;
    return v;
  };
  p.preface = decode_preface(std::span<const std::byte, 12>(b.data(), 12));
  at = 12;
  const auto hl = u32();
  p.header_body.assign(reinterpret_cast<const char*>(b.data() + at), hl);
  at += hl;
  for (;;) {
    const auto n = u32();
    if (n == 0) break;
    p.blocks.push_back(n);
    p.data.append(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
  }
  const auto tl = u32();
  p.trailer_body.assign(reinterpret_cast<const char*>(b.data() + at), tl);
  at += tl;
  EXPECT_EQ(at, b.size()) << "nothing follows the trailer";
  return p;
}

std::string decode_raw(const fs::path& dir, const std::string& body) {
  const fs::path f = dir / "frame.bin";
  put_file(f, body);
  return cv::test::output_of("protoc --decode_raw < '" + f.string() + "'");
}
std::string b3sum(const fs::path& p) { return cv::test::output_of("b3sum --no-names '" + p.string() + "'").substr(0, 64); }

TEST_F(Stream, GoldensReadByProtocAndB3sum) {
#ifdef _WIN32
  GTEST_SKIP() << "protoc and b3sum are the native build's oracles";
#endif
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::vector<std::size_t> blocks;
  };
  for (const Case& c : std::vector<Case>{{0, 0, {}},
                                         {262'144, 0, {262'144}},
                                         {262'145, 0, {262'144, 1}},
                                         {300'000, 0, {262'144, 37'856}},
                                         {1'000'000, 786'432, {213'568}},
                                         // Past the blocks the sender reads at a time, and a resume
                                         // that starts inside such a group.
                                         {1'048'577, 0, {262'144, 262'144, 262'144, 262'144, 1}},
                                         {2'400'000, 262'145, {262'144, 262'144, 262'144, 262'144, 262'144, 262'144,
                                                               262'144, 262'144, 40'703}},
                                         {1'000'000, 1'000'000, {}}}) {
    SCOPED_TRACE(c.size);
    const auto f = source("f.bin", content(c.size));
    std::vector<std::uint64_t> progress;
    auto [bytes, ok] = write(f, c.offset, &progress);
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    const Parsed p = parse(bytes);
    EXPECT_EQ(p.preface.transfer_id, 7u);
    EXPECT_EQ(p.preface.index, 3u);
    EXPECT_EQ(p.blocks, c.blocks);
    EXPECT_EQ(progress, std::vector<std::uint64_t>(c.blocks.begin(), c.blocks.end()));
    EXPECT_EQ(p.data, content(c.size).substr(c.offset));
    std::string want_header = "1: 7\n2: 3\n3 {\n  1: \"f.bin\"\n";
    if (c.size) want_header += "  2: " + std::to_string(c.size) + "\n";
    want_header += "  3: 1700000000123\n}\n";
    if (c.offset) want_header += "4: " + std::to_string(c.offset) + "\n";
    EXPECT_EQ(decode_raw(tmp.path(), p.header_body), want_header);
    // 0A 20 <32 digest bytes> 10 01, and the digest is b3sum's of the whole file.
    ASSERT_EQ(p.trailer_body.size(), 36u);
    EXPECT_EQ(p.trailer_body.substr(0, 2), "\x0A\x20");
    EXPECT_EQ(p.trailer_body.substr(34), "\x10\x01");
    const auto digest = p.trailer_body.substr(2, 32);
    Blake3Digest d;
    std::memcpy(d.data(), digest.data(), 32);
    EXPECT_EQ(to_hex(d), b3sum(f.path));
  }
}

TEST_F(Stream, ShrunkSourceEndsInTheFailureForm) {
  auto f = source("s.bin", content(600'000));
  f.entry.set_size(800'000);  // announced larger than it now is
  auto [bytes, ok] = write(f, 0);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().display(), "Quelldatei hat sich während der Übertragung geändert");
  const Parsed p = parse(bytes);
  EXPECT_EQ(p.blocks, (std::vector<std::size_t>{262'144, 262'144}));
  EXPECT_TRUE(p.trailer_body.empty());
  EXPECT_EQ(Bytes(bytes.end() - 8, bytes.end()), Bytes(8));
  // Shrunk to inside a later group: the whole blocks before the end still go out.
  auto g = source("g.bin", content(1'300'000));
  g.entry.set_size(2'000'000);
  auto [later, later_ok] = write(g, 0);
  ASSERT_FALSE(later_ok.has_value());
  const Parsed q = parse(later);
  EXPECT_EQ(q.blocks, (std::vector<std::size_t>{262'144, 262'144, 262'144, 262'144}));
  EXPECT_EQ(q.data, content(1'300'000).substr(0, 4 * 262'144));
  EXPECT_TRUE(q.trailer_body.empty());
}

TEST_F(Stream, OffsetPastTheEndWritesOnlyThePreface) {
  const auto f = source("o.bin", content(10));
  auto [bytes, ok] = write(f, 11);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().display(), "Protokollverletzung: Offset hinter dem Dateiende");
  EXPECT_EQ(bytes.size(), 12u);
}

TEST_F(Stream, RoundTripKeepsBytesAndTime) {
  auto f = source("Bericht.txt", content(700'001), 1'600'000'000'500);
  f.entry.set_rel_path("Bericht \xC3\xA4.txt");
  auto [bytes, ok] = write(f, 0);
  ASSERT_TRUE(ok.has_value());
  auto got = receive(bytes, 70'000);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->path, inbox / path_from_utf8("Bericht \xC3\xA4.txt"));
  EXPECT_EQ(get_file(got->path), content(700'001));
  EXPECT_EQ(*fa->last_write_unix_ms(got->path), 1'600'000'000'500);
  EXPECT_FALSE(fs::exists(part_file_name(got->path)));
  // The same file again lands beside it.
  EXPECT_EQ(receive(bytes)->path, inbox / path_from_utf8("Bericht \xC3\xA4 (1).txt"));
}

TEST_F(Stream, ResumeHashesWhatThePartFileHolds) {
  const std::string all = content(1'000'000);
  const auto f = source("r.bin", all);
  auto [bytes, ok] = write(f, 786'432);
  ASSERT_TRUE(ok.has_value());
  fs::create_directories(inbox);
  put_file(inbox / "r.bin.part", all.substr(0, 900'000));  // longer than the offset: cut
  auto got = receive(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(get_file(got->path), all);
  // A part file shorter than the offset cannot be resumed and goes.
  put_file(inbox / "r.bin.part", all.substr(0, 1000));
  auto short_part = receive(bytes);
  ASSERT_FALSE(short_part.has_value());
  EXPECT_EQ(short_part.error().display(), "Fortsetzen nicht möglich: Teildatei ist kürzer als der Offset");
  EXPECT_FALSE(fs::exists(inbox / "r.bin.part"));
}

// A name at or near the longest a sender makes still gets a part file that the file system
// takes, and lands under its own name.
TEST_F(Stream, TheLongestSafeNamesAreReceived) {
  for (const std::string& name : {std::string(250, 'n'), std::string(251, 'n'), sanitize_file_name(std::string(300, 'x') + ".txt")}) {
    SCOPED_TRACE(name.size());
    fs::remove_all(inbox);
    auto f = source("long.bin", content(300'000));
    f.entry.set_rel_path(name);
    auto [bytes, ok] = write(f, 0);
    ASSERT_TRUE(ok.has_value());
    auto got = receive(bytes);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->path, inbox / name);
    EXPECT_EQ(get_file(got->path), content(300'000));
    EXPECT_EQ(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()), 1) << "no part file left";
  }
}

// Hand-made streams (after the preface) for the reader's rules.
Bytes frame(const google::protobuf::Message& m) { return *proto::encode_frame(m); }
Bytes u32(std::uint32_t v) {
  Bytes b(4);
  proto::put_u32_le(b.data(), v);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  const auto pre = encode_preface({7, 0});
  Bytes out(pre.begin(), pre.end());
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
pb::FileHeader header(std::string rel, std::uint64_t size, bool dir = false, std::uint64_t offset = 0) {
  pb::FileHeader h;
  h.set_transfer_id(7);
  h.mutable_entry()->set_rel_path(std::move(rel));
  h.mutable_entry()->set_size(size);
  h.mutable_entry()->set_is_dir(dir);
  h.set_offset(offset);
  return h;
}
Bytes block(std::size_t n, char fill = 'x') {
  Bytes b = u32(static_cast<std::uint32_t>(n));
  b.resize(4 + n, static_cast<std::byte>(fill));
  return b;
}
pb::FileTrailer trailer(std::string_view data, bool ok = true, std::size_t digest_len = 32) {
  pb::FileTrailer t;
  const auto d = blake3(data);
  t.set_blake3(std::string(reinterpret_cast<const char*>(d.data()), digest_len));
  t.set_ok(ok);
  return t;
}

TEST_F(Stream, CraftedStreamsGetTheirTextsAndPartFileFate) {
  const std::string five(5, 'x');
  pb::FileHeader no_entry;
  no_entry.set_transfer_id(7);
  struct Case {
    const char* what;
    Bytes stream;
    std::string text;
    bool part_kept;
  };
  const std::vector<Case> cases = {
      {"no header", cat({}), "Protokollfehler: ", false},
      {"header without entry", cat({frame(no_entry)}), "Protokollverletzung: Header ohne Dateieintrag", false},
      {"262,145-byte block", cat({frame(header("f", 300'000)), block(262'145)}), "Protokollverletzung: Chunk zu groß", true},
      {"data past the size", cat({frame(header("f", 5)), block(6)}), "Dateigröße stimmt nicht überein", false},
      {"short trailer", cat({frame(header("f", 5)), block(5), u32(0), u32(36)}), "Protokollfehler: ", true},
      {"fewer bytes than announced", cat({frame(header("f", 6)), block(5), u32(0), frame(trailer(five))}),
       "Dateigröße stimmt nicht überein", false},
      {"31-byte digest", cat({frame(header("f", 5)), block(5), u32(0), frame(trailer(five, true, 31))}),
       "Prüfsumme stimmt nicht überein", false},
      {"wrong digest", cat({frame(header("f", 5)), block(5, 'y'), u32(0), frame(trailer(five))}),
       "Prüfsumme stimmt nicht überein", false},
      {"ok=false", cat({frame(header("f", 5)), block(5), u32(0), frame(trailer(five, false))}),
       "Quelldatei hat sich während der Übertragung geändert", true},
      {"cut mid-block", [&] { auto b = cat({frame(header("f", 5)), block(5)}); b.pop_back(); return b; }(),
       "E/A-Fehler: early eof", true},
      {"unsafe path", cat({frame(header("../f", 5))}), "Ungültiger Pfad: Pfad enthält '..' oder '.'", false},
      {"offset past the end", cat({frame(header("f", 5, false, 6))}), "Protokollverletzung: Offset hinter dem Dateiende", false},
      {"block for a directory", cat({frame(header("d", 0, true)), block(1)}), "Protokollverletzung: Daten für ein Verzeichnis", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(inbox);
    auto got = receive(c.stream);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().display().starts_with(c.text)) << got.error().display();
    EXPECT_EQ(fs::exists(inbox / "f.part"), c.part_kept);
    EXPECT_FALSE(fs::exists(inbox / "f"));
    EXPECT_FALSE(fs::exists(inbox / "d"));
  }
  // The largest block is taken.
  fs::remove_all(inbox);
  const std::string full(262'144, 'x');
  auto ok = receive(cat({frame(header("f", full.size())), block(full.size()), u32(0), frame(trailer(full))}));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // A directory with the end marker and an ok trailer is made with its parents, whatever the digest.
  auto dir = receive(cat({frame(header("a/b/c", 0, true)), u32(0), frame(trailer("junk", true, 3))}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(inbox / "a" / "b" / "c"));
}

// A path of very many levels, each one a safe name, is refused by the file system at its own
// limit, and costs the receiver no more than the path itself to get there.
TEST_F(Stream, AVeryDeepPathFailsAtTheFileSystemsLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes folders far past the Windows path limit, slowly, and cannot remove them";
#endif
  std::string deep;
  for (int i = 0; i < 30'000; ++i) deep += "a/";
  for (const bool dir : {false, true}) {
    SCOPED_TRACE(dir);
    fs::remove_all(inbox);
    auto got = receive(dir ? cat({frame(header(deep + "d", 0, true)), u32(0), frame(trailer(""))})
                           : cat({frame(header(deep + "f", 1)), block(1), u32(0), frame(trailer("x"))}));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().display().starts_with("E/A-Fehler: ")) << got.error().display();
  }
}

// A stream hands over its bytes in pieces of any size: length words, blocks and the trailer can
// each be cut anywhere between two reads.
TEST_F(Stream, ReadsCutAnywhereMakeTheSameFile) {
  const std::string all = "aaabbbcccc";
  const Bytes stream = cat({frame(header("f", all.size())), block(3, 'a'), block(3, 'b'), block(4, 'c'), u32(0),
                            frame(trailer(all))});
  for (std::size_t piece : {1, 2, 3, 5, 7, 4096}) {
    SCOPED_TRACE(piece);
    fs::remove_all(inbox);
    auto got = receive(stream, piece);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(get_file(got->path), all);
  }
}

// The machine's files, with part-file writes that can be held back or made to fail.
class GatedFiles final : public platform::FileAccess {
public:
  explicit GatedFiles(std::shared_ptr<platform::FileAccess> inner) : inner_(std::move(inner)) {}
  // Runs on the pool before write number `index` (from 0) goes to the file; an error fails it.
  std::function<std::optional<platform::FileError>(std::size_t index)> before_write;
  std::atomic<std::size_t> writes{0};

  std::expected<bool, platform::FileError> is_link(const fs::path& p) override { return inner_->is_link(p); }
  std::expected<fs::path, platform::FileError> canonical(const fs::path& p) override { return inner_->canonical(p); }
  std::expected<void, platform::FileError> create_exclusive(const fs::path& p) override { return inner_->create_exclusive(p); }
  std::expected<std::int64_t, platform::FileError> last_write_unix_ms(const fs::path& p) override {
    return inner_->last_write_unix_ms(p);
  }
  std::expected<void, platform::FileError> rename_over(const fs::path& from, const fs::path& to) override {
    return inner_->rename_over(from, to);
  }
  std::expected<platform::DirListing, platform::FileError> list_dir(const fs::path& p) override { return inner_->list_dir(p); }
  std::expected<std::unique_ptr<platform::OpenFile>, platform::FileError> open(const fs::path& p, platform::OpenMode m) override {
    auto f = inner_->open(p, m);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<File>(*this, std::move(*f));
  }

private:
  struct File final : platform::OpenFile {
    File(GatedFiles& owner, std::unique_ptr<platform::OpenFile> f) : owner(owner), f(std::move(f)) {}
    std::expected<std::size_t, platform::FileError> read(std::span<std::byte> b) override { return f->read(b); }
    std::expected<void, platform::FileError> write(std::span<const std::byte> b) override {
      const std::size_t index = owner.writes++;
      if (owner.before_write) {
        if (auto e = owner.before_write(index)) return std::unexpected(*e);
      }
      return f->write(b);
    }
    std::expected<void, platform::FileError> seek(std::uint64_t pos) override { return f->seek(pos); }
    std::expected<void, platform::FileError> set_length(std::uint64_t len) override { return f->set_length(len); }
    std::expected<void, platform::FileError> set_last_write_time(std::int64_t t) override { return f->set_last_write_time(t); }
    std::expected<void, platform::FileError> close() override { return f->close(); }
    GatedFiles& owner;
    std::unique_ptr<platform::OpenFile> f;
  };
  std::shared_ptr<platform::FileAccess> inner_;
};

// A stream of `count` full blocks, block i filled with 'a' + i, and the file they make.
std::pair<Bytes, std::string> full_blocks(std::size_t count) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all.append(kBlockLen, static_cast<char>('a' + i));
  Bytes stream = cat({frame(header("f", all.size()))});
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes b = block(kBlockLen, static_cast<char>('a' + i));
    stream.insert(stream.end(), b.begin(), b.end());
  }
  for (const Bytes& b : {u32(0), frame(trailer(all))}) stream.insert(stream.end(), b.begin(), b.end());
  return {std::move(stream), std::move(all)};
}

// A slow disk must not stop the stream from being read: the sender's data would pile up
// unacknowledged and its credit would not come back. While the first block's write is held,
// the receiver goes on taking the next two blocks from the stream.
TEST_F(Stream, ReceiverReadsOnWhileTheDiskIsSlow) {
  auto [stream, all] = full_blocks(6);
  auto gated = std::make_shared<GatedFiles>(fa);
  fa = gated;
  // Where the third block's content starts in the stream, preface included.
  const std::size_t third = stream.size() - 4 - frame(trailer(all)).size() - 4 * (kBlockLen + 4) + 4;
  std::mutex mu;
  std::condition_variable moved;
  std::size_t taken = 0;  // bytes the receiver took from the stream so far
  bool read_ahead = false;
  gated->before_write = [&](std::size_t index) -> std::optional<platform::FileError> {
    if (index == 0) {
      std::unique_lock lk(mu);
      // Only a guard against a receiver that waits for this write: it would never get there.
      read_ahead = moved.wait_for(lk, std::chrono::seconds(60), [&] { return taken > third; });
    }
    return std::nullopt;
  };
  struct Watched {
    proto::testing::FakeReader r;
    std::function<void(std::size_t)> seen;
    asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) {
      auto n = co_await r.async_read_some(buf);
      seen(r.pos);
      co_return n;
    }
  } w{{}, [&](std::size_t pos) {
        {
          std::lock_guard lk(mu);
          taken = pos;
        }
        moved.notify_all();
      }};
  w.r.data = std::move(stream);
  w.r.piece = 100'000;
  ASSERT_TRUE(run(read_preface(w)).has_value());
  auto got = run(receive_file_stream(w, *fa, pool.get_executor(), inbox, nullptr));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_TRUE(read_ahead) << "the receiver waited for the part file before reading on";
  EXPECT_EQ(get_file(got->path), all) << "blocks written in stream order";
}

// A loop shut down while a file arrives destroys the receiver's frame last, after the pool it
// wrote on has gone (the engine stops its pool first): nothing the frame holds may still need
// the pool. A strand of the pool did; the sanitizers see its lock used after the pool's end.
TEST_F(Stream, AReceiverFrameLeftBehindOutlivesItsPool) {
  auto [stream, all] = full_blocks(6);
  auto gated = std::make_shared<GatedFiles>(fa);
  fa = gated;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  gated->before_write = [&](std::size_t index) -> std::optional<platform::FileError> {
    if (index == 0) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return std::nullopt;
  };
  proto::testing::FakeReader r;
  r.data = std::move(stream);
  r.piece = 100'000;
  ASSERT_TRUE(run(read_preface(r)).has_value());
  bool finished = false;
  {
    auto own_pool = std::make_unique<asio::thread_pool>(1);
    asio::io_context loop;
    asio::co_spawn(loop, receive_file_stream(r, *fa, own_pool->get_executor(), inbox, nullptr),
                   [&](std::exception_ptr, auto) { finished = true; });
    // The receiver reads ahead until every buffer waits on the held first write.
    {
      std::unique_lock lk(mu);
      while (!entered) {
        lk.unlock();
        loop.poll();
        lk.lock();
        cv.wait_for(lk, std::chrono::milliseconds(10));
      }
      release = true;
    }
    cv.notify_all();
    own_pool->join();
    own_pool.reset();
    // The loop ends with the frame still suspended and destroys it.
  }
  EXPECT_FALSE(finished);
}

// The first failed write fails the entry; the blocks behind it never reach the part file, which
// is kept for a resume from what it holds.
TEST_F(Stream, FailedPartFileWriteStopsTheBlocksBehindIt) {
  auto [stream, all] = full_blocks(5);
  auto gated = std::make_shared<GatedFiles>(fa);
  fa = gated;
  gated->before_write = [](std::size_t index) -> std::optional<platform::FileError> {
    if (index == 1) return platform::FileError::other("no space left on device");
    return std::nullopt;
  };
  auto got = receive(stream);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "E/A-Fehler: no space left on device");
  EXPECT_EQ(get_file(inbox / "f.part"), all.substr(0, kBlockLen));
  EXPECT_EQ(gated->writes.load(), 2u) << "no write tried after the failed one";
}

TEST_F(Stream, PrefaceOfElevenBytesIsNotOne) {
  proto::testing::FakeReader r;
  r.data = Bytes(11);
  EXPECT_FALSE(run(read_preface(r)).has_value());
}

// A link inside the receive folder lets nothing out, for files and directories alike, and
// nothing is created on the far side.
TEST_F(Stream, LinksInTheReceiveFolderLetNothingOut) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no symbolic links";
#endif
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(inbox);
  fs::create_directory_symlink(outside, inbox / "evil");
  const std::string five(5, 'x');
  const auto file_in = [&](std::string rel) {
    return cat({frame(header(std::move(rel), 5)), block(5), u32(0), frame(trailer(five))});
  };
  for (const auto& s : {file_in("evil/x.txt"), file_in("evil/new/x.txt"),
                        cat({frame(header("evil/sub", 0, true)), u32(0), frame(trailer(""))})}) {
    auto got = receive(s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "Protokollverletzung: Ziel außerhalb des Zielordners");
  }
  // A planted part file link is not written through.
  put_file(outside / "victim", "keep");
  fs::create_symlink(outside / "victim", inbox / "y.txt.part");
  auto got = receive(file_in("y.txt"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(fs::is_empty(outside) || fs::directory_iterator(outside)->path().filename() == "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(get_file(outside / "victim"), "keep");
}

}  // namespace
}  // namespace cv::files
