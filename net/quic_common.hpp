#pragma once
// Small pieces the endpoint's units share: the clock ngtcp2 runs on, the random source and the
// error a stream reports when its connection is gone.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "net/error.hpp"

namespace cv::net::detail {

inline constexpr std::size_t kScidLen = 16;
inline constexpr std::size_t kMaxPacket = 1500;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

inline void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // The generator failing is not recoverable; make the failure loud rather than predictable.
    std::abort();
  }
}

inline StreamError lost(const std::optional<QuicConnectionError>& cause) {
  return StreamError{StreamError::Kind::ConnectionLost, 0, cause.value_or(QuicConnectionError{})};
}

}  // namespace cv::net::detail
