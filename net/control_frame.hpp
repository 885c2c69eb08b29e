#pragma once
// The control stream's three frame operations. Frame failures come back as NetError's Frame
// variant, carrying the FrameError unchanged.
#include <asio/awaitable.hpp>

#include <expected>

#include "base/io.hpp"
#include "net/error.hpp"
#include "proto/frame.hpp"

namespace cv::net {

// One Control frame; a Control without an alternative is a valid result.
template <AsyncReadStream S>
asio::awaitable<std::expected<proto::v1::Control, NetError>> read_frame(S& recv) {
  auto r = co_await proto::read_typed_frame<proto::v1::Control>(recv);
  if (!r) co_return std::unexpected(NetError::frame(std::move(r.error())));
  co_return std::move(*r);
}

// One frame that must carry Hello; anything else is dropped and is "expected Hello".
template <AsyncReadStream S>
asio::awaitable<std::expected<proto::v1::Hello, NetError>> read_hello(S& recv) {
  auto c = co_await read_frame(recv);
  if (!c) co_return std::unexpected(std::move(c.error()));
  if (!c->has_hello()) co_return std::unexpected(NetError::protocol("expected Hello"));
  co_return std::move(*c->mutable_hello());
}

// One Control as one frame; TooLarge leaves the stream untouched.
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, NetError>> write_frame(S& send, const proto::v1::Control& control) {
  auto r = co_await proto::write_typed_frame(send, control);
  if (!r) co_return std::unexpected(NetError::frame(std::move(r.error())));
  co_return std::expected<void, NetError>{};
}

}  // namespace cv::net
