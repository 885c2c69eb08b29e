#pragma once
// The stream reader's body (a template over the stream type, so tests can feed it bytes).
#include <array>
#include <cstring>

namespace cv::clipboard {

namespace detail {

// Fills `buf`; false at an early end or an error.
template <class Stream>
asio::awaitable<bool> read_full(Stream& s, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto r = co_await s.async_read_some(buf);
    if (!r || *r == 0) co_return false;
    buf = buf.subspan(*r);
  }
  co_return true;
}

template <class Stream>
void stop_reading(Stream& s) {
  if constexpr (requires { s.stop(std::uint64_t{0}); }) (void)s.stop(0);
}

}  // namespace detail

template <class Stream>
  requires AsyncReadStream<Stream>
asio::awaitable<void> read_clipboard_stream(Stream stream, std::shared_ptr<PendingFetches> pending) {
  std::array<std::byte, 4> len_bytes;
  if (!co_await detail::read_full(stream, len_bytes)) co_return;
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | std::to_integer<std::uint32_t>(len_bytes[static_cast<std::size_t>(i)]);
  if (len > kMaxDataHeader) {
    detail::stop_reading(stream);
    co_return;
  }
  std::vector<std::byte> hb(len);
  if (!co_await detail::read_full(stream, hb)) co_return;
  auto header = decode_data_header({reinterpret_cast<const std::uint8_t*>(hb.data()), hb.size()});
  if (!header) {
    detail::stop_reading(stream);
    co_return;
  }
  // A late or unrequested answer is not read any further.
  auto claim = pending->find(header->id(), header->mime());
  if (!claim) {
    detail::stop_reading(stream);
    co_return;
  }
  pending->progress(*claim, 0);
  auto deliver = [&](ClipResult r) { pending->deliver(header->id(), header->mime(), claim->token, std::move(r)); };
  if (!header->found()) {
    deliver(std::unexpected(ClipError{ClipError::Kind::Gone, {}}));
    co_return;
  }
  const std::uint64_t size = header->size();
  if (size > claim->slot->max_bytes) {
    detail::stop_reading(stream);
    deliver(std::unexpected(ClipError{ClipError::Kind::Other, std::string(kOverLimit)}));
    co_return;
  }
  // The body is read straight into place, as much per read as the stream holds; at most
  // size + 1 bytes are taken: one more than announced is enough to know it is wrong. It grows a
  // step at a time, so an answer that stops early never costs its announced size.
  Bytes body;
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kReserveLimit)));
  constexpr std::size_t kGrowStep = 1u << 20;
  std::size_t got = 0;
  std::array<std::byte, 1> beyond{};
  for (;;) {
    std::span<std::byte> dest(beyond);
    if (got < size) {
      if (got == body.size()) body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, got + kGrowStep)));
      dest = std::as_writable_bytes(std::span(body)).subspan(got);
    }
    auto r = co_await stream.async_read_some(dest);
    if (!r) {
      deliver(std::unexpected(ClipError{ClipError::Kind::Other, r.error().display()}));
      co_return;
    }
    if (*r == 0) break;
    if (got == size) {
      detail::stop_reading(stream);
      ++got;
      break;
    }
    got += *r;
    pending->progress(*claim, *r);
  }
  if (got != size) {
    deliver(std::unexpected(ClipError{ClipError::Kind::Disconnected, {}}));
    co_return;
  }
  deliver(std::move(body));
}

}  // namespace cv::clipboard
