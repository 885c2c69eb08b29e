// Fuzz entry for what reaches the desktop app from outside: the agent's pipe lines (the whole
// reader, run over the bytes as one connection) and the pages' messages.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/shell/host_protocol.hpp"
#include "app/shell/ipc_client.hpp"

namespace {

using namespace cv::app;

// The agent's side of one connection: the input's bytes, then the end of the stream.
class BytesPipe final : public cv::agent::ClientPipe {
public:
  explicit BytesPipe(std::string_view bytes) : bytes_(bytes) {}
  asio::awaitable<std::size_t> write_all(asio::const_buffer d, std::error_code&) override { co_return d.size(); }
  asio::awaitable<std::size_t> read_line(asio::streambuf& buf, std::error_code& ec) override {
    for (;;) {
      const auto data = buf.data();
      const std::string_view held(static_cast<const char*>(data.data()), data.size());
      if (const auto nl = held.find('\n'); nl != std::string_view::npos) co_return nl + 1;
      if (bytes_.empty()) {
        ec = asio::error::eof;
        co_return 0;
      }
      const std::size_t room = buf.max_size() - buf.size();
      if (room == 0) {
        ec = asio::error::not_found;
        co_return 0;
      }
      const std::size_t n = std::min({bytes_.size(), room, std::size_t{4096}});
      auto out = buf.prepare(n);
      std::memcpy(out.data(), bytes_.data(), n);
      buf.commit(n);
      bytes_.remove_prefix(n);
    }
  }

private:
  std::string_view bytes_;
};

class Counting final : public ClientListener {
public:
  void emit_all(std::string_view, const nlohmann::json&) override { ++emitted; }
  void update_tray() override {}
  void show_osd(const std::string&, const std::string&) override { ++osd; }
  std::size_t emitted = 0, osd = 0;
};

asio::awaitable<void> run_connection(IpcClient& client, BytesPipe& pipe, bool& ended) {
  co_await client.read_loop(pipe);
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (auto call = parse_host_call(in)) {
      // A call read is one that can be answered.
      if (host_reply_ok(call->id, call->args).empty() || host_reply_error(call->id, call->cmd).empty()) std::abort();
    } else if (call.error().empty()) {
      std::abort();
    }
    return 0;
  }
  asio::io_context io;
  Counting listener;
  IpcClient client(io.get_executor(), listener, std::chrono::milliseconds(1));
  BytesPipe pipe(in);
  bool ended = false;
  asio::co_spawn(io, run_connection(client, pipe, ended), asio::detached);
  io.run();
  // The connection ends with the bytes, every push was at most one line, and the link is down.
  const std::size_t lines = static_cast<std::size_t>(std::count(in.begin(), in.end(), '\n'));
  if (!ended || client.connected() || listener.osd > lines || listener.emitted > 2 * lines + 2) std::abort();
  return 0;
}
