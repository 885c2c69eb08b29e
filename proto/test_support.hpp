#pragma once
// In-memory streams and helpers shared by the wire tests (header only; not part of the library).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"

namespace cv::proto::testing {

inline std::vector<std::byte> hex(std::string_view text) {
  std::vector<std::byte> out;
  int hi = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::byte> b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    const auto v = std::to_integer<unsigned>(b[i]);
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

inline std::vector<std::byte> concat(std::initializer_list<std::span<const std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A receiving half that hands out its data in pieces of at most `piece` bytes, then ends
// (async_read_some returns 0) or fails with `error`.
struct FakeReader {
  std::vector<std::byte> data;
  std::size_t piece = std::numeric_limits<std::size_t>::max();
  std::optional<IoError> error;  // reported once the data are used up, instead of the end
  std::size_t pos = 0;
  std::size_t largest_request = 0;

  asio::awaitable<std::expected<std::size_t, IoError>> async_read_some(std::span<std::byte> buf) {
    largest_request = std::max(largest_request, buf.size());
    if (pos == data.size()) {
      if (error) co_return std::unexpected(*error);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({buf.size(), data.size() - pos, piece});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
};

// A sending half that takes at most `piece` bytes per write; after `accept_limit` bytes it
// accepts nothing (or fails with `error` when set).
struct FakeWriter {
  std::vector<std::byte> data;
  std::size_t piece = std::numeric_limits<std::size_t>::max();
  std::size_t accept_limit = std::numeric_limits<std::size_t>::max();
  std::optional<IoError> error;
  std::size_t writes = 0;

  asio::awaitable<std::expected<std::size_t, IoError>> async_write_some(std::span<const std::byte> buf) {
    ++writes;
    if (data.size() >= accept_limit) {
      if (error) co_return std::unexpected(*error);
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({buf.size(), piece, accept_limit - data.size()});
    data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
};

static_assert(AsyncReadStream<FakeReader>);
static_assert(AsyncWriteStream<FakeWriter>);

// Runs one coroutine to completion on a private io_context and returns its result.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace cv::proto::testing
