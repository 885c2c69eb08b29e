#pragma once
// Frames: a u32 little-endian body length and the body, one protobuf message per frame.
//
// Readers never trust the announced length with memory: the body buffer grows as bytes arrive
// (in steps of at most FRAME_READ_CHUNK), so a partner that announces 8 MiB and sends ten bytes
// costs about ten bytes.
#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "base/io.hpp"
#include "proto/errors.hpp"
#include "proto/wire.hpp"

namespace cv::proto {

inline constexpr std::size_t MAX_FRAME_LEN = 8 * 1024 * 1024;
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;
inline constexpr std::size_t FRAME_READ_CHUNK = 64 * 1024;

// "early eof": the stream's data ended inside a body (or a record).
IoError early_eof();
// "write zero": a write accepted no bytes.
IoError write_zero();

inline void put_u32_le(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t get_u32_le(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// The whole frame (prefix and body) of `msg`, built in one buffer of exactly n + 4 bytes;
// TooLarge(n) when the body would exceed `max_len`.
std::expected<Bytes, FrameError> encode_frame(const google::protobuf::Message& msg,
                                              std::size_t max_len = MAX_FRAME_LEN);

// Reads until `buf` is full. Returns the number of bytes read before the end of the data
// (less than buf.size() only at the end of the stream), or the stream's error.
template <AsyncReadStream S>
asio::awaitable<std::expected<std::size_t, IoError>> read_fully(S& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.async_read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

// Reads exactly `len` bytes into a buffer that grows only when the bytes already received
// fill it (by at least FRAME_READ_CHUNK, at most doubling), so what is held stays within about
// twice what arrived. An end of data before `len` bytes is "early eof".
template <AsyncReadStream S>
asio::awaitable<std::expected<Bytes, IoError>> read_growing(S& s, std::size_t len) {
  Bytes buf;
  std::size_t got = 0;
  while (got < len) {
    if (got == buf.size()) buf.resize(std::min(len, got + std::max(FRAME_READ_CHUNK, got)));
    const std::size_t room = std::min(buf.size() - got, FRAME_READ_CHUNK);
    auto n = co_await s.async_read_some(std::span<std::byte>(buf).subspan(got, room));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(early_eof());
    got += std::min(*n, room);
  }
  co_return buf;
}

// Reads one frame's body: Closed when the data end within the prefix, TooLarge before any
// body byte is read, Io("early eof") when they end inside the body.
template <AsyncReadStream S>
asio::awaitable<std::expected<Bytes, FrameError>> read_frame_body(S& s, std::size_t max_len = MAX_FRAME_LEN) {
  std::array<std::byte, FRAME_PREFIX_LEN> prefix{};
  auto got = co_await read_fully(s, prefix);
  if (!got) co_return std::unexpected(FrameError::io_failed(std::move(got.error())));
  if (*got < prefix.size()) co_return std::unexpected(FrameError::closed());
  const std::uint32_t len = get_u32_le(prefix.data());
  if (len > max_len) co_return std::unexpected(FrameError::too_large(len));
  auto body = co_await read_growing(s, len);
  if (!body) co_return std::unexpected(FrameError::io_failed(std::move(body.error())));
  co_return std::move(*body);
}

template <WireMessage M, AsyncReadStream S>
asio::awaitable<std::expected<M, FrameError>> read_typed_frame(S& s, std::size_t max_len = MAX_FRAME_LEN) {
  auto body = co_await read_frame_body(s, max_len);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto msg = decode_message<M>(*body);
  if (!msg) co_return std::unexpected(FrameError::decode_failed(std::move(msg.error())));
  co_return std::move(*msg);
}

// Writes all of `buf`, repeating partial writes; a write that accepts nothing is "write zero".
// With `keep` holding `buf` alive, a stream that can is lent the bytes rather than given a copy;
// they must not change afterwards, while `keep` lives on in the stream.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, IoError>> write_all(S& s, std::span<const std::byte> buf,
                                                        std::shared_ptr<const void> keep = nullptr) {
  while (!buf.empty()) {
    std::expected<std::size_t, IoError> n;
    if constexpr (requires { s.async_write_some(buf, keep); }) {
      auto lent = keep;  // a named copy: g++ 12 destroys a temporary of a co_await expression twice
      n = co_await s.async_write_some(buf, std::move(lent));
    } else {
      n = co_await s.async_write_some(buf);
    }
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(write_zero());
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return std::expected<void, IoError>{};
}

template <AsyncWriteStream S, WireMessage M>
asio::awaitable<std::expected<void, FrameError>> write_typed_frame(S& s, const M& msg,
                                                                   std::size_t max_len = MAX_FRAME_LEN) {
  auto frame = encode_frame(msg, max_len);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto w = co_await write_all(s, *frame);
  if (!w) co_return std::unexpected(FrameError::io_failed(std::move(w.error())));
  co_return std::expected<void, FrameError>{};
}

// The same framing on plain bytes: feed what arrives, take frames as they complete.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_len = MAX_FRAME_LEN) : max_len_(max_len) {}

  // Appends received bytes. Nothing is reserved for an announced length beyond what arrived.
  void feed(std::span<const std::byte> bytes);

  // The next complete body; nullopt while more bytes are needed; TooLarge as soon as a prefix
  // announces too much (the decoder is then unusable, like the stream it reads).
  std::expected<std::optional<Bytes>, FrameError> next_body();

  // The next complete message; a body that does not decode is Decode and is consumed, so the
  // following frame is read correctly.
  template <WireMessage M>
  std::expected<std::optional<M>, FrameError> next() {
    auto body = next_body();
    if (!body) return std::unexpected(std::move(body.error()));
    if (!*body) return std::optional<M>{};
    auto msg = decode_message<M>(**body);
    if (!msg) return std::unexpected(FrameError::decode_failed(std::move(msg.error())));
    return std::optional<M>(std::move(*msg));
  }

  // At the end of the data: nothing when it ended on a frame boundary, else Closed (inside
  // the prefix) or Io("early eof") (inside a body).
  std::expected<void, FrameError> finish() const;

  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::size_t max_len_;
  Bytes buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Named instances for the streams that carry their own message types.
template <AsyncReadStream S>
asio::awaitable<std::expected<v1::PairSpake, FrameError>> read_pair_spake(S& s) {
  co_return co_await read_typed_frame<v1::PairSpake>(s);
}
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, FrameError>> write_pair_spake(S& s, const v1::PairSpake& m) {
  co_return co_await write_typed_frame(s, m);
}
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, FrameError>> write_pair_confirm(S& s, const v1::PairConfirm& m) {
  co_return co_await write_typed_frame(s, m);
}
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, FrameError>> write_pair_result(S& s, const v1::PairResult& m) {
  co_return co_await write_typed_frame(s, m);
}

}  // namespace cv::proto
