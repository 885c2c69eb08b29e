// Fuzz entry for a clipboard answer stream as the agent meets the partner's bytes: the header's
// length, the data header and the body, read for three waiting fetches. Whatever the bytes, the
// reader takes no more than the longest header and the limit plus one byte, and a fetch gets data
// only within its limit.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clipboard/engine/data_stream.hpp"

namespace {

constexpr std::uint64_t kLimit = 1 << 16;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::shared_ptr<std::size_t> taken;
  asio::awaitable<std::expected<std::size_t, cv::IoError>> async_read_some(std::span<std::byte> buf) {
    // Pieces of varying size, as a network stream hands them out.
    const std::size_t pos = *taken;
    const std::size_t n = std::min({buf.size(), size - pos, std::size_t{1} + pos % 4093});
    std::memcpy(buf.data(), data + pos, n);
    *taken += n;
    co_return n;
  }
  void stop(std::uint64_t) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pending = std::make_shared<cv::clipboard::PendingFetches>();
  std::vector<cv::clipboard::PendingFetches::Claim> claims;
  for (const auto& [id, mime] : {std::pair<std::uint64_t, const char*>{1, "text/plain;charset=utf-8"},
                                 {2, "text/html"}, {3, "image/png"}})
    claims.push_back(pending->add(id, mime, kLimit));
  auto taken = std::make_shared<std::size_t>(0);
  asio::io_context ctx;
  asio::co_spawn(ctx, cv::clipboard::read_clipboard_stream(Reader{data, size, taken}, pending), asio::detached);
  ctx.run();
  if (*taken > 4 + cv::clipboard::kMaxDataHeader + kLimit + 1) std::abort();
  for (const auto& c : claims) {
    std::lock_guard lock(c.slot->mu);
    if (c.slot->value && *c.slot->value && (*c.slot->value)->size() > kLimit) std::abort();
  }
  pending->close();
  return 0;
}
