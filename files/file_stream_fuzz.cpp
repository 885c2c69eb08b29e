// Fuzz entry for the receiving end of a file stream, as the agent meets the partner's bytes:
// the preface, the header frame, the blocks and the trailer, written into a scratch receive
// folder. Whatever the bytes, nothing lands outside that folder and a refused entry leaves no
// final file.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "files/file_stream.hpp"
#include "platform-sim/file_access_sim.hpp"

namespace {

namespace fs = std::filesystem;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  asio::awaitable<std::expected<std::size_t, cv::IoError>> async_read_some(std::span<std::byte> buf) {
    // Pieces of varying size, as a network stream hands them out.
    const std::size_t n = std::min({buf.size(), size - pos, std::size_t{1} + pos % 4093});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    co_return n;
  }
};

// The folder's path is never destroyed: the exit handler is registered while the path is
// being made, so it runs after the destructor of a static path would have, and then found
// nothing to remove; every run left its folder behind.
const fs::path& scratch() {
  static const fs::path& p = *[] {
    auto* dir = new fs::path(fs::temp_directory_path() / ("cv-fuzz-files-" + std::to_string(::getpid())));
    fs::create_directories(*dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return dir;
  }();
  return p;
}

using Result = std::optional<std::expected<cv::files::ReceivedEntry, cv::files::VerifyError>>;

asio::awaitable<void> receive(Reader& r, cv::platform::FileAccess& fa, asio::any_io_executor pool, fs::path root,
                              Result& result) {
  if (!co_await cv::files::read_preface(r)) co_return;
  // The pool is the same context here: one thread, no races to find but the reader's own.
  // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
  std::function<void(std::uint64_t)> no_progress;
  result = co_await cv::files::receive_file_stream(r, fa, pool, root, no_progress);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto fa = cv::platform::sim::make_host_file_access();
  const fs::path root = scratch() / "in";
  std::error_code ec;
  fs::remove_all(root, ec);
  asio::io_context ctx;
  Reader r{data, size};
  Result result;
  asio::co_spawn(ctx, receive(r, *fa, ctx.get_executor(), root, result), asio::detached);
  ctx.run();
  if (result && *result) {
    const auto rel = (*result)->path.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  if (result && !*result && (*result).error().display().empty()) std::abort();
  // Nothing beside the receive folder.
  for (const auto& e : fs::directory_iterator(scratch())) {
    if (e.path().filename() != "in") std::abort();
  }
  return 0;
}
