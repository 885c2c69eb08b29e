#pragma once
// One file on one unidirectional stream: a 12-byte preface (transfer id, index), a header frame,
// blocks of at most 256 KiB each behind their u32 length, a zero length, and a trailer frame
// with the BLAKE3 digest of the whole file. The writer and the reader are written against any
// byte stream; every file read and write and all hashing run on the blocking pool.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/blake3.hpp"
#include "base/channel.hpp"
#include "base/recycled_buffers.hpp"
#include "base/serial_jobs.hpp"
#include "corvane/v1/files.pb.h"
#include "files/names.hpp"
#include "files/source.hpp"
#include "files/verify_error.hpp"
#include "platform/file_access.hpp"
#include "proto/files.hpp"

namespace cv::files {

inline constexpr std::size_t kPrefaceLen = 12;
// Blocks the sender reads from the file and writes to the stream at a time.
inline constexpr std::size_t kBlocksPerRead = 4;
// Block buffers of a receiver: one being read from the stream while the others are written.
inline constexpr std::size_t kReceiveBuffers = 3;

struct Preface {
  std::uint64_t transfer_id = 0;
  std::uint32_t index = 0;
};
std::array<std::byte, kPrefaceLen> encode_preface(Preface p);
Preface decode_preface(std::span<const std::byte, kPrefaceLen> b);

// The buffers a sender reads blocks into. Each is lent to the stream, which keeps it without a
// copy until the peer has acknowledged it, and comes back once the last holder lets go, to be
// read into again. A few are kept; the stream holds no more than its send window.
using BlockBuffers = RecycledBuffers<std::byte, 4>;

// Runs `f` on `pool` and resumes on the caller's executor with its result; none when the pool
// dropped the job (it was shutting down).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = OneShot<R>::create();
  asio::post(pool, [tx = std::move(tx), f = std::move(f)]() mutable { tx.send(f()); });
  co_return co_await rx.recv();
}

// Blocking helpers of the stream code (run on the pool).
// Reads from the current position until `n` bytes are in `buf` or the file ends.
std::expected<std::size_t, platform::FileError> read_full(platform::OpenFile& f, std::byte* buf, std::size_t n);
// The FILETIME of a received file's modification time; none for 0 or below, or on overflow.
std::optional<std::int64_t> filetime_of_unix_ms(std::int64_t ms);
// Creates the folders from `root` down to `dir` one by one, after checking that every level
// that already exists is a plain folder inside the resolved root (no link below the root).
std::expected<void, VerifyError> make_folders_inside(platform::FileAccess& fa, const std::filesystem::path& root,
                                                     const std::filesystem::path& dir);
// Sets the time, closes the part file and moves it to its first free final name.
std::expected<std::filesystem::path, platform::FileError> finish_received_file(
    platform::FileAccess& fa, platform::OpenFile& file, const std::filesystem::path& part,
    const std::filesystem::path& target, std::optional<std::int64_t> filetime);
// Deletes a part file that must not be resumed; warns when it stays.
void discard_part_file(const std::filesystem::path& part);

inline VerifyError io_of(const platform::FileError& e) { return VerifyError::io(e.text); }
inline VerifyError io_of(const IoError& e) { return VerifyError::io(e.display()); }
inline VerifyError lost_step() { return VerifyError::io(std::string(text::kBackgroundFailed)); }

// --- Writing ------------------------------------------------------------------------------

// Writes items 2 to 7 of one stream for `source` from `offset` (the kind byte is written by
// whoever opened the stream). `progress` hears each block's length once it is on the stream.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, VerifyError>> write_file_stream(
    S& s, platform::FileAccess& fa, asio::any_io_executor pool, std::uint64_t transfer_id, std::uint32_t index,
    std::uint64_t offset, const SourceFile& source, std::function<void(std::uint64_t)> progress) {
  const auto preface = encode_preface({transfer_id, index});
  if (auto w = co_await proto::write_all(s, preface); !w) co_return std::unexpected(io_of(w.error()));

  const auto& entry = source.entry;
  std::shared_ptr<platform::OpenFile> file;
  if (entry.is_dir()) {
    offset = 0;
  } else {
    auto open = [&fa, p = source.path] { return fa.open(p, platform::OpenMode::ReadShared); };
    auto opened = co_await on_pool(pool, std::move(open));
    if (!opened) co_return std::unexpected(lost_step());
    if (!*opened) co_return std::unexpected(io_of(opened->error()));
    file = std::shared_ptr<platform::OpenFile>(std::move(**opened));
  }
  if (offset > entry.size()) co_return std::unexpected(VerifyError::protocol(text::kOffsetPastEnd));

  corvane::v1::FileHeader header;
  header.set_transfer_id(transfer_id);
  header.set_index(index);
  *header.mutable_entry() = entry;
  header.set_offset(offset);
  if (auto w = co_await proto::write_file_header(s, header); !w) co_return std::unexpected(VerifyError::frame(w.error().display()));

  auto buf = std::make_shared<std::vector<std::byte>>(kBlockLen + 4);
  auto hasher = std::make_shared<Blake3>();
  // Reads exactly `want` bytes after the buffer's head and hashes them; fewer means the file
  // changed under us.
  auto read_block = [&](std::size_t want) -> asio::awaitable<std::expected<void, VerifyError>> {
    if (!file) co_return std::unexpected(VerifyError::of(VerifyError::Kind::SourceChanged));
    auto read = [file, buf, hasher, want]() -> std::expected<std::size_t, platform::FileError> {
      auto n = read_full(*file, buf->data() + 4, want);
      if (n) hasher->update(std::span(reinterpret_cast<const std::uint8_t*>(buf->data() + 4), *n));
      return n;
    };
    auto got = co_await on_pool(pool, std::move(read));
    if (!got) co_return std::unexpected(lost_step());
    if (!*got) co_return std::unexpected(io_of(got->error()));
    if (**got < want) co_return std::unexpected(VerifyError::of(VerifyError::Kind::SourceChanged));
    co_return std::expected<void, VerifyError>{};
  };

  std::optional<VerifyError> failed;
  for (std::uint64_t hashed = 0; hashed < offset && !failed;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - hashed, kBlockLen));
    if (auto r = co_await read_block(want); !r) failed = std::move(r.error());
    hashed += want;
  }
  // Blocks are read and hashed on the pool a few at a time, each behind its length word, and
  // written to the stream together: one pool job and one stream write per group rather than
  // per block. The next group is read while the previous one is on its way.
  struct Group {
    std::shared_ptr<std::vector<std::byte>> bytes;  // lent to the stream once written
    std::size_t used = 0;                     // length words and blocks, as they go on the stream
    std::vector<std::size_t> blocks;          // the blocks' lengths
    std::optional<platform::FileError> error;  // reading stopped here
    bool short_read = false;                  // the file ended before its announced size
  };
  auto read_group = [file, hasher](std::shared_ptr<Group> g, std::uint64_t left) {
    g->used = 0;
    g->blocks.clear();
    for (std::size_t i = 0; i < kBlocksPerRead && left > 0; ++i) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockLen));
      std::byte* at = g->bytes->data() + g->used;
      auto n = read_full(*file, at + 4, want);
      if (!n) {
        g->error = n.error();
        break;
      }
      hasher->update(std::span(reinterpret_cast<const std::uint8_t*>(at + 4), *n));
      if (*n < want) {
        g->short_read = true;
        break;
      }
      proto::put_u32_le(at, static_cast<std::uint32_t>(want));
      g->used += want + 4;
      g->blocks.push_back(want);
      left -= want;
    }
    return g;
  };
  auto buffers = std::make_shared<BlockBuffers>();
  auto start_read = [&](std::shared_ptr<Group>& g, std::uint64_t left) {
    // Sized for what is left, so that a small file does not cost a whole group.
    const std::uint64_t blocks = std::min<std::uint64_t>(kBlocksPerRead, (left + kBlockLen - 1) / kBlockLen);
    if (!g) g = std::make_shared<Group>();
    g->bytes = buffers->take(static_cast<std::size_t>(std::min(left, blocks * kBlockLen) + 4 * blocks));
    auto [tx, rx] = OneShot<std::shared_ptr<Group>>::create();
    asio::post(pool, [tx = std::move(tx), read_group, g, left]() mutable { tx.send(read_group(std::move(g), left)); });
    return std::move(rx);
  };
  std::uint64_t remaining = entry.size() - offset;
  std::optional<typename OneShot<std::shared_ptr<Group>>::Receiver> pending;
  std::shared_ptr<Group> group, spare_group;
  if (!failed && remaining > 0) {
    if (!file) failed = VerifyError::of(VerifyError::Kind::SourceChanged);
    else pending.emplace(start_read(group, remaining));
  }
  while (pending && !failed) {
    auto got = co_await pending->recv();
    pending.reset();
    if (!got) {
      failed = lost_step();
      break;
    }
    auto g = *got;
    std::uint64_t read = 0;
    for (auto n : g->blocks) read += n;
    remaining -= read;
    const bool complete = !g->error && !g->short_read;
    if (complete && remaining > 0) pending.emplace(start_read(spare_group, remaining));
    if (g->used > 0) {
      // The stream keeps the group's buffer until the peer has it; this side lets go of it.
      auto lent = std::move(g->bytes);
      const std::span<const std::byte> bytes(lent->data(), g->used);
      if (auto w = co_await proto::write_all(s, bytes, std::move(lent)); !w) {
        failed = io_of(w.error());
        break;
      }
      if (progress) {
        for (auto n : g->blocks) progress(n);
      }
    }
    if (g->error) failed = io_of(*g->error);
    else if (g->short_read) failed = VerifyError::of(VerifyError::Kind::SourceChanged);
    std::swap(group, spare_group);
  }
  if (pending) co_await pending->recv();  // the read in flight ends before the failure form
  const std::array<std::byte, 4> end_marker{};
  if (failed) {
    // The failure form: the end marker and an empty trailer; its own errors do not count.
    if (co_await proto::write_all(s, end_marker)) {
      const corvane::v1::FileTrailer empty;
      co_await proto::write_file_trailer(s, empty);
    }
    co_return std::unexpected(std::move(*failed));
  }
  if (auto w = co_await proto::write_all(s, end_marker); !w) co_return std::unexpected(io_of(w.error()));
  corvane::v1::FileTrailer trailer;
  const auto digest = hasher->digest();
  trailer.set_blake3(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  trailer.set_ok(true);
  if (auto w = co_await proto::write_file_trailer(s, trailer); !w) co_return std::unexpected(VerifyError::frame(w.error().display()));
  co_return std::expected<void, VerifyError>{};
}

// --- Reading ------------------------------------------------------------------------------

template <AsyncReadStream S>
asio::awaitable<std::optional<Preface>> read_preface(S& s) {
  std::array<std::byte, kPrefaceLen> b{};
  auto got = co_await proto::read_fully(s, b);
  if (!got || *got < kPrefaceLen) co_return std::nullopt;
  co_return decode_preface(b);
}

// Reads exactly `n` bytes; an end first is "early eof". A stream that can hand over a whole
// block at once (QUIC) wakes this reader once per block rather than once per batch of packets.
template <AsyncReadStream S>
asio::awaitable<std::expected<void, VerifyError>> read_exact(S& s, std::byte* p, std::size_t n) {
  const std::span<std::byte> buf(p, n);
  std::expected<std::size_t, IoError> got;
  if constexpr (requires { s.async_read_full(buf); }) {
    got = co_await s.async_read_full(buf);
  } else {
    got = co_await proto::read_fully(s, buf);
  }
  if (!got) co_return std::unexpected(io_of(got.error()));
  if (*got < n) co_return std::unexpected(VerifyError::io(std::string(text::kEarlyEof)));
  co_return std::expected<void, VerifyError>{};
}

// Held from before a part file is opened until its entry has ended.
using PartLock = std::function<asio::awaitable<std::shared_ptr<void>>(const std::filesystem::path& part)>;

struct ReceivedEntry {
  corvane::v1::FileEntry entry;
  std::filesystem::path path;  // the final name of a file, the folder of a directory
};

// Receives one stream (after its preface) into `folder`: a directory is created; a file is
// written to its part file (resumed after the bytes it holds), checked, and moved to its final
// name. On failure the part file is kept for a later resume unless its bytes are known bad.
// (Callables handed to on_pool are named locals: g++ 12 destroys a temporary of a co_await
// expression twice.)
template <AsyncReadStream S>
asio::awaitable<std::expected<ReceivedEntry, VerifyError>> receive_file_stream(
    S& s, platform::FileAccess& fa, asio::any_io_executor pool, std::filesystem::path folder,
    std::function<void(std::uint64_t)> progress, PartLock lock_part = {}) {
  using K = VerifyError::Kind;
  using Result = std::expected<ReceivedEntry, VerifyError>;
  auto header = co_await proto::read_file_header(s);
  if (!header) co_return std::unexpected(VerifyError::frame(header.error().display()));
  if (!header->has_entry()) co_return std::unexpected(VerifyError::protocol(text::kHeaderWithoutEntry));
  const corvane::v1::FileEntry entry = header->entry();
  auto joined = join_relative_path(folder, entry.rel_path());
  if (!joined) co_return std::unexpected(VerifyError::path(joined.error().display()));
  const std::filesystem::path target = *joined;

  std::array<std::byte, 4> word{};
  if (entry.is_dir()) {
    if (auto r = co_await read_exact(s, word.data(), 4); !r) co_return std::unexpected(r.error());
    if (proto::get_u32_le(word.data()) != 0) co_return std::unexpected(VerifyError::protocol(text::kDataForDirectory));
    auto trailer = co_await proto::read_file_trailer(s);
    if (!trailer) co_return std::unexpected(VerifyError::frame(trailer.error().display()));
    if (!trailer->ok()) co_return std::unexpected(VerifyError::of(K::SourceChanged));
    auto make = [&fa, folder, target] { return make_folders_inside(fa, folder, target); };
    auto made = co_await on_pool(pool, std::move(make));
    if (!made) co_return std::unexpected(lost_step());
    if (!*made) co_return std::unexpected(made->error());
    co_return ReceivedEntry{entry, target};
  }

  const std::filesystem::path part = part_file_name(target);
  const std::uint64_t offset = header->offset();
  std::shared_ptr<void> part_guard;
  if (lock_part) part_guard = co_await lock_part(part);
  // The folders first, each level checked, then the part file, which must not be a link.
  auto prepare = [&fa, folder, part, offset, size = entry.size()]()
      -> std::expected<std::shared_ptr<platform::OpenFile>, VerifyError> {
    if (auto made = make_folders_inside(fa, folder, part.parent_path()); !made) return std::unexpected(made.error());
    if (offset > size) return std::unexpected(VerifyError::protocol(text::kOffsetPastEnd));
    if (auto link = fa.is_link(part); link && *link) return std::unexpected(VerifyError::protocol(text::kOutsideFolder));
    auto f = fa.open(part, offset == 0 ? platform::OpenMode::ReadWriteEmpty : platform::OpenMode::ReadWrite);
    if (!f) return std::unexpected(io_of(f.error()));
    return std::shared_ptr<platform::OpenFile>(std::move(*f));
  };
  auto prepared = co_await on_pool(pool, std::move(prepare));
  if (!prepared) co_return std::unexpected(lost_step());
  if (!*prepared) co_return std::unexpected(prepared->error());
  std::shared_ptr<platform::OpenFile> file = **prepared;
  auto hasher = std::make_shared<Blake3>();
  // Each block is read together with the length word behind it: one read per block. The blocks
  // are hashed and written on the pool, one at a time and in stream order, while the
  // stream is read on into the next free buffer. A reader that waited for each write before it
  // read again left the peer's data unread, and its acknowledgement and credit held back, for as
  // long as the disk and the hash took.
  std::array<std::shared_ptr<std::vector<std::byte>>, kReceiveBuffers> bufs;
  std::array<std::optional<OneShot<std::expected<void, platform::FileError>>::Receiver>, kReceiveBuffers> written;
  std::size_t slot = 0;  // the buffer the next block goes into; written[slot] is the oldest write
  auto writes = std::make_shared<SerialJobs>(pool);
  // Set by the first failed write: the blocks behind it are not written.
  auto write_failed = std::make_shared<std::optional<platform::FileError>>();
  bool finishing = false;

  // Waits for the write that last used buffer `i`; its error, if any.
  auto settle_one = [&](std::size_t i) -> asio::awaitable<std::optional<VerifyError>> {
    std::optional<VerifyError> err;
    if (written[i]) {
      auto r = co_await written[i]->recv();
      written[i].reset();
      if (!r) err = lost_step();
      else if (!*r) err = io_of(r->error());
    }
    co_return err;
  };
  // Waits for every write in flight, oldest first; the first error, if any.
  auto settle = [&]() -> asio::awaitable<std::optional<VerifyError>> {
    std::optional<VerifyError> first;
    for (std::size_t k = 0; k < kReceiveBuffers; ++k) {
      auto e = co_await settle_one((slot + k) % kReceiveBuffers);
      if (e && !first) first = std::move(e);
    }
    co_return first;
  };

  auto body = [&]() -> asio::awaitable<Result> {
    if (offset > 0) {
      bufs[0] = std::make_shared<std::vector<std::byte>>(kBlockLen + 4);
      auto resume = [file, hasher, buf = bufs[0], offset]() -> std::expected<void, VerifyError> {
        for (std::uint64_t hashed = 0; hashed < offset;) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - hashed, kBlockLen));
          auto n = read_full(*file, buf->data(), want);
          if (!n) return std::unexpected(io_of(n.error()));
          if (*n < want) return std::unexpected(VerifyError{K::CannotResume, std::string(text::kPartShorter)});
          hasher->update(std::span(reinterpret_cast<const std::uint8_t*>(buf->data()), want));
          hashed += want;
        }
        if (auto r = file->set_length(offset); !r) return std::unexpected(io_of(r.error()));
        if (auto r = file->seek(offset); !r) return std::unexpected(io_of(r.error()));
        return {};
      };
      auto resumed = co_await on_pool(pool, std::move(resume));
      if (!resumed) co_return std::unexpected(lost_step());
      if (!*resumed) co_return std::unexpected(resumed->error());
    }
    const std::uint64_t limit = entry.size() - offset;
    std::uint64_t received = 0;
    if (auto r = co_await read_exact(s, word.data(), 4); !r) co_return std::unexpected(r.error());
    for (std::uint32_t n = proto::get_u32_le(word.data()); n != 0;) {
      if (n > kBlockLen) co_return std::unexpected(VerifyError::protocol(text::kChunkTooLarge));
      if (received + n > limit) co_return std::unexpected(VerifyError::of(K::SizeMismatch));
      // The buffer's last block must be on disk before it takes the next.
      if (auto e = co_await settle_one(slot)) co_return std::unexpected(*e);
      auto& buf = bufs[slot];
      if (!buf) buf = std::make_shared<std::vector<std::byte>>();
      if (buf->size() < n + 4) buf->resize(n + 4);
      if (auto r = co_await read_exact(s, buf->data(), n + 4); !r) co_return std::unexpected(r.error());
      const std::uint32_t next = proto::get_u32_le(buf->data() + n);
      auto [tx, rx] = OneShot<std::expected<void, platform::FileError>>::create();
      written[slot].emplace(std::move(rx));
      writes->post([tx = std::move(tx), file, hasher, block = buf, n, write_failed]() mutable {
        if (*write_failed) return void(tx.send(std::unexpected(**write_failed)));
        hasher->update(std::span(reinterpret_cast<const std::uint8_t*>(block->data()), n));
        auto w = file->write(std::span<const std::byte>(block->data(), n));
        if (!w) *write_failed = w.error();
        tx.send(std::move(w));
      });
      slot = (slot + 1) % kReceiveBuffers;
      received += n;
      if (progress) progress(n);
      n = next;
    }
    if (auto e = co_await settle()) co_return std::unexpected(*e);
    auto trailer = co_await proto::read_file_trailer(s);
    if (!trailer) co_return std::unexpected(VerifyError::frame(trailer.error().display()));
    if (!trailer->ok()) co_return std::unexpected(VerifyError::of(K::SourceChanged));
    if (received != limit) co_return std::unexpected(VerifyError::of(K::SizeMismatch));
    const auto digest = hasher->digest();
    if (trailer->blake3().size() != digest.size() ||
        std::memcmp(trailer->blake3().data(), digest.data(), digest.size()) != 0)
      co_return std::unexpected(VerifyError::of(K::ChecksumMismatch));
    finishing = true;
    auto finish = [&fa, file, part, target, t = filetime_of_unix_ms(entry.mtime_unix_ms())] {
      return finish_received_file(fa, *file, part, target, t);
    };
    auto finished = co_await on_pool(pool, std::move(finish));
    if (!finished) co_return std::unexpected(VerifyError::protocol(text::kFinishLost));
    if (!*finished) co_return std::unexpected(io_of(finished->error()));
    co_return ReceivedEntry{entry, **finished};
  };

  Result result = co_await body();
  if (!result && !finishing) {
    co_await settle();
    const auto kind = result.error().kind;
    const bool drop = kind == K::SizeMismatch || kind == K::ChecksumMismatch || kind == K::CannotResume;
    auto dispose = [file, part, drop] {
      (void)file->close();
      if (drop) discard_part_file(part);
      return true;
    };
    co_await on_pool(pool, std::move(dispose));
  }
  co_return result;
}

}  // namespace cv::files
