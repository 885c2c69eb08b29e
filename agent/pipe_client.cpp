#include "agent/pipe_client.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pipe_client_stream.hpp"
#include "base/json_input.hpp"
#include "files/names.hpp"

namespace cv::agent {

namespace {

// Lines up to the reply to our request (id 1); pushes and other lines are passed over.
asio::awaitable<int> read_reply(ClientPipe& pipe) {
  asio::streambuf buf(1 << 20);
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await pipe.read_line(buf, ec);
    if (ec) co_return 1;  // closed or failed before the reply
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    if (auto outcome = judge_reply_line(line)) {
      if (outcome->message) fmt::print(stderr, "{}\n", *outcome->message);
      co_return outcome->code;
    }
  }
}

asio::awaitable<int> pipe_client(std::optional<std::vector<std::string>> paths) {
  using namespace asio::experimental::awaitable_operators;
  if (paths && paths->empty()) {
    fmt::print(stderr, "{}", kSendUsage);
    co_return 2;
  }
  if (paths) {
    for (auto& p : *paths) p = canonical_argument(p);
  }
  const std::string request = build_request_line(paths);

  auto ex = co_await asio::this_coro::executor;
  auto pipe = open_client_pipe(ex);
  if (!pipe) {
    fmt::print(stderr, "Corvane agent is not running: {}\n", pipe.error());
    co_return 1;
  }
  std::error_code ec;
  const std::size_t written = co_await (*pipe)->write_all(asio::buffer(request), ec);
  if (ec || written == 0) co_return 1;

  asio::steady_timer deadline(ex, kClientReplyLimit);
  auto timed_out = [&]() -> asio::awaitable<void> {
    std::error_code tec;
    co_await deadline.async_wait(asio::redirect_error(asio::use_awaitable, tec));
  };
  auto r = co_await (read_reply(**pipe) || timed_out());
  if (r.index() == 1) co_return 1;
  co_return std::get<0>(r);
}

}  // namespace

std::string build_request_line(const std::optional<std::vector<std::string>>& paths) {
  nlohmann::json req;  // std::map underneath: keys come out in byte order
  if (paths) {
    req["type"] = "send_files";
    req["paths"] = *paths;
  } else {
    req["type"] = "shutdown_agent";
  }
  nlohmann::json env;
  env["id"] = 1;
  env["req"] = std::move(req);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the request.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string canonical_argument(const std::string& arg) {
  // UTF-8 both ways: the narrow path of the Windows runtime is the code page's, which holds
  // few of the letters a file name may have.
  std::error_code ec;
  auto p = std::filesystem::canonical(files::path_from_utf8(arg), ec);
  if (ec) return arg;
  std::string text = files::path_to_utf8(p);
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

std::optional<ReplyOutcome> judge_reply_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (json_nul_error(line)) return std::nullopt;
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() != 1) return std::nullopt;
  auto ok = v.find("ok");
  if (ok != v.end() && ok->is_boolean() && ok->get<bool>()) return ReplyOutcome{0, std::nullopt};
  auto err = v.find("error");
  return ReplyOutcome{1, err != v.end() && err->is_string() ? err->get<std::string>() : std::string("error")};
}

int run_pipe_client(const std::optional<std::vector<std::string>>& paths) {
  try {
    asio::io_context io(1);
    auto fut = asio::co_spawn(io, pipe_client(paths), asio::use_future);
    io.run();
    return fut.get();
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace cv::agent
