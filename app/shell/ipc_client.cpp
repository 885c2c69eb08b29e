#include "app/shell/ipc_client.hpp"

#include <asio/buffers_iterator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/shell/app_log.hpp"
#include "app/shell/host_protocol.hpp"
#include "base/utf8.hpp"
#include "base/json_input.hpp"

namespace cv::app {

using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

std::string request_line(std::uint64_t id, const json& req) {
  // nlohmann's object keeps its members in a std::map, so every object is written with its
  // keys in byte order, `id` before `req`.
  return json{{"id", id}, {"req", req}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

IpcClient::IpcClient(asio::any_io_executor ex, ClientListener& listener, std::chrono::steady_clock::duration reply_limit)
    : ex_(std::move(ex)), listener_(listener), reply_limit_(reply_limit) {}

asio::awaitable<Outcome> IpcClient::request(json req) {
  if (!connected_.load()) co_return std::unexpected(std::string(kAgentOffline));
  const std::uint64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = OneShot<Outcome>::create();
  {
    std::lock_guard lk(pending_mu_);
    pending_.insert_or_assign(id, std::move(tx));
  }
  bool queued = false;
  {
    std::lock_guard lk(writer_mu_);
    if (writer_) queued = writer_->send(request_line(id, req));
  }
  if (!queued) {
    std::lock_guard lk(pending_mu_);
    pending_.erase(id);
    co_return std::unexpected(std::string(kAgentOffline));
  }
  asio::steady_timer limit(ex_, reply_limit_);
  auto r = co_await (rx.recv() || limit.async_wait(asio::use_awaitable));
  if (r.index() == 0) {
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(std::string(kAgentOffline));
    co_return std::move(*got);
  }
  {
    std::lock_guard lk(pending_mu_);
    pending_.erase(id);
  }
  co_return std::unexpected(std::string(kTimeout));
}

void IpcClient::spawn_request(json req) {
  asio::co_spawn(
      ex_,
      [this, req = std::move(req)]() -> asio::awaitable<void> {
        auto r = co_await request(req);
        if (!r) {
          const auto t = req.is_object() && req.contains("type") && req["type"].is_string()
                             ? req["type"].get<std::string>()
                             : std::string("?");
          applog::warn(kIpcTarget, fmt::format("request {} failed: {}", t, r.error()));
        }
      },
      asio::detached);
}

std::optional<json> IpcClient::cached_state() const {
  std::lock_guard lk(state_mu_);
  return last_state_;
}

UiPrefs IpcClient::ui_prefs() const {
  std::lock_guard lk(prefs_mu_);
  return prefs_;
}

void IpcClient::suppress_autostart_for(std::chrono::seconds s, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(suppress_mu_);
  const auto until = now + s;
  if (!suppressed_until_ || *suppressed_until_ < until) suppressed_until_ = until;
}

std::optional<std::chrono::steady_clock::time_point> IpcClient::autostart_suppressed_until() const {
  std::lock_guard lk(suppress_mu_);
  return suppressed_until_;
}

asio::awaitable<void> IpcClient::read_loop(agent::ClientPipe& pipe) {
  auto [tx, rx] = UnboundedMpsc<std::string>::create();
  {
    std::lock_guard lk(writer_mu_);
    writer_ = std::move(tx);
  }
  connected_.store(true);
  listener_.emit_all(kEventConnection, json{{"connected", true}});
  asio::co_spawn(ex_, refresh_after_connect(), asio::detached);
  listener_.update_tray();

  asio::streambuf buf(kMaxLineBytes + 1);
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await pipe.read_line(buf, ec);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec) {
        if (ec == asio::error::eof) co_return;
        const std::string why = ec == asio::error::not_found
                                    ? fmt::format("line longer than {} bytes", kMaxLineBytes)
                                    : ec.message();
        applog::warn(kIpcTarget, fmt::format("pipe read error: {}", why));
        co_return;
      }
      const auto begin = asio::buffers_begin(buf.data());
      std::string line(begin, begin + static_cast<std::ptrdiff_t>(n));
      buf.consume(n);
      if (!is_valid_utf8(line)) {
        applog::warn(kIpcTarget, "pipe read error: stream did not contain valid UTF-8");
        co_return;
      }
      handle_line(line);
    }
  };
  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto line = co_await rx.recv();
      if (!line) co_return;
      line->push_back('\n');
      std::error_code ec;
      const std::size_t n = co_await pipe.write_all(asio::buffer(*line), ec);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (ec || n == 0) {
        applog::warn(kIpcTarget, fmt::format("pipe write error: {}", ec ? ec.message() : std::string("no bytes written")));
        co_return;
      }
    }
  };
  co_await (reader() || writer());
  end_connection();
}

void IpcClient::end_connection() {
  connected_.store(false);
  {
    std::lock_guard lk(writer_mu_);
    writer_.reset();
  }
  std::unordered_map<std::uint64_t, OneShot<Outcome>::Sender> waiting;
  {
    std::lock_guard lk(pending_mu_);
    waiting.swap(pending_);
  }
  for (auto& [id, tx] : waiting) tx.send(std::unexpected(std::string(kAgentOffline)));
  listener_.emit_all(kEventConnection, json{{"connected", false}, {"reason", "disconnected"}});
  listener_.update_tray();
}

void IpcClient::handle_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return;
  if (auto nul = json_nul_error(line)) {
    applog::warn(kIpcTarget, fmt::format("invalid json from agent: {}", *nul));
    return;
  }
  json v;
  try {
    v = json::parse(line);
  } catch (const json::exception& e) {
    applog::warn(kIpcTarget, fmt::format("invalid json from agent: {}", e.what()));
    return;
  }
  if (!v.is_object()) return;
  if (auto p = v.find("push"); p != v.end()) {
    const json* type = p->is_object() && p->contains("type") ? &(*p)["type"] : nullptr;
    if (type && type->is_string() && *type == "state") {
      if (p->contains("state")) handle_state_push((*p)["state"]);
    } else if (type && type->is_string() && *type == "event") {
      if (p->contains("event")) handle_event_push((*p)["event"]);
    } else {
      applog::debug(kIpcTarget, fmt::format("unknown push type {}", type ? type->dump() : std::string("(missing)")));
    }
    return;
  }
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return;
  const std::uint64_t n = id->get<std::uint64_t>();
  Outcome outcome;
  if (auto ok = v.find("ok"); ok != v.end() && ok->is_boolean() && ok->get<bool>()) {
    auto d = v.find("data");
    outcome = d == v.end() ? json(nullptr) : *d;
  } else {
    auto e = v.find("error");
    outcome = std::unexpected(e != v.end() && e->is_string() ? e->get<std::string>() : std::string("unknown error"));
  }
  std::optional<OneShot<Outcome>::Sender> tx;
  {
    std::lock_guard lk(pending_mu_);
    if (auto it = pending_.find(n); it != pending_.end()) {
      tx = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (tx) tx->send(std::move(outcome));
}

void IpcClient::handle_state_push(const json& state) {
  {
    std::lock_guard lk(state_mu_);
    last_state_ = state;
  }
  listener_.emit_all(kEventState, state);
  listener_.update_tray();
}

void IpcClient::handle_event_push(const json& event) {
  listener_.emit_all(kEventAgent, event);
  if (!event.is_object()) return;
  auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string() || *kind != "osd") return;
  auto text_of = [&](const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  listener_.show_osd(text_of("icon"), text_of("text"));
}

void IpcClient::apply_config(const json& config) {
  std::lock_guard lk(prefs_mu_);
  const auto lang = json::json_pointer("/general/language");
  const auto mode = json::json_pointer("/focus/mode");
  if (config.contains(lang) && config.at(lang).is_string()) prefs_.language = config.at(lang).get<std::string>();
  if (config.contains(mode) && config.at(mode).is_string()) prefs_.focus_mode = config.at(mode).get<std::string>();
}

asio::awaitable<void> IpcClient::refresh_after_connect() {
  // (Named requests: g++ 12 miscompiles a braced json inside co_await.)
  json get_config = {{"type", "get_config"}};
  json get_state = {{"type", "get_state"}};
  if (auto c = co_await request(std::move(get_config))) {
    apply_config(*c);
    listener_.update_tray();
  }
  if (auto s = co_await request(std::move(get_state))) handle_state_push(*s);
}

}  // namespace cv::app
