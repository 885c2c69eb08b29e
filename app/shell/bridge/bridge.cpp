#include "app/shell/bridge/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <deque>

#include <gnutls/crypto.h>
#include <libsoup/soup.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/shell/app_log.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/glib_main_context.hpp"
#include "app/shell/host_protocol.hpp"
#include "app/shell/machine.hpp"
#include "platform-sim/pipe_path.hpp"

namespace cv::app::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::uint16_t> parse_bridge_address(std::string_view text) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!text.starts_with(kHost)) return std::nullopt;
  const auto port = text.substr(kHost.size());
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size() || token.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    while (part.starts_with(' ')) part.remove_prefix(1);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return std::nullopt;
}

constexpr std::string_view kHostScriptPath = "/__corvane/host.js";
constexpr std::string_view kSocketPath = "/__corvane/ws";
constexpr std::string_view kCookie = "cv_bridge";

std::string with_host_script(std::string_view html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kHostScriptPath);
  const auto at = html.find("</head>");
  if (at == std::string_view::npos) return tag + std::string(html);
  return std::string(html.substr(0, at)) + tag + std::string(html.substr(at));
}

fs::path token_file_path() { return platform::sim::pipe_folder() / "app-bridge.token"; }

namespace {

// The page's side of the message shape over the bridge's WebSocket (the cookie carries the token).
constexpr std::string_view kHostScript = R"JS((function () {
  var h = location.hash || "";
  var label = /^#\/flyout(\/|\?|$)/.test(h) ? "flyout" : /^#\/osd(\/|\?|$)/.test(h) ? "osd" : "main";
  var listeners = [];
  var queue = [];
  var ws = new WebSocket("ws://" + location.host + "/__corvane/ws?label=" + label);
  ws.onopen = function () { queue.forEach(function (t) { ws.send(t); }); queue = []; };
  ws.onmessage = function (e) {
    var m = JSON.parse(e.data);
    listeners.slice().forEach(function (fn) { fn(m); });
  };
  window.__corvane = {
    label: label,
    post: function (msg) { var t = JSON.stringify(msg); if (ws.readyState === 1) ws.send(t); else queue.push(t); },
    listen: function (fn) {
      listeners.push(fn);
      return function () { var i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
    }
  };
})();
)JS";

std::string random_token() {
  unsigned char b[32];
  if (gnutls_rnd(GNUTLS_RND_KEY, b, sizeof b) != 0) return {};
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool write_private_file(const fs::path& p, const std::string& text) {
  if (auto r = platform::sim::prepare_private_folder(p.parent_path()); !r) return false;
  ::unlink(p.c_str());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

struct WindowRecord {
  bool visible = false, focused = false, maximized = false, minimized = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  int shows = 0, drags = 0;
};

// Windows, tray, dialogs and started programs as records.
class Records final : public WebHost, public TraySurface, public Launcher {
public:
  explicit Records(std::function<void(std::string, std::string)> send_to_label) : send_(std::move(send_to_label)) {
    windows_["main"] = {false, false, false, false, 0, 0, 1100, 720};
    windows_["flyout"] = {false, false, false, false, 0, 0, 344, 504};
    windows_["osd"] = {false, false, false, false, 0, 0, 360, 96};
    Monitor m;
    m.name = "bridge";
    m.width = 1920;
    m.height = 1080;
    m.work_width = 1920;
    m.work_height = 1040;
    m.primary = true;
    monitors_ = {m};
  }

  // WebHost
  void emit(std::string_view label, std::string_view name, const json& payload) override {
    send_(std::string(label), host_event(name, payload));
  }
  bool window_exists(std::string_view l) override { return windows_.contains(std::string(l)); }
  bool window_visible(std::string_view l) override { return with(l, [](WindowRecord& w) { return w.visible; }); }
  void window_show(std::string_view l) override {
    with(l, [](WindowRecord& w) {
      w.visible = true;
      ++w.shows;
      return true;
    });
  }
  void window_hide(std::string_view l) override {
    with(l, [](WindowRecord& w) {
      w.visible = false;
      w.focused = false;
      return true;
    });
  }
  void window_focus(std::string_view l) override { with(l, [](WindowRecord& w) { return w.focused = true; }); }
  void window_unminimize(std::string_view l) override { with(l, [](WindowRecord& w) { return !(w.minimized = false); }); }
  void window_minimize(std::string_view l) override { with(l, [](WindowRecord& w) { return w.minimized = true; }); }
  void window_toggle_maximize(std::string_view l) override {
    const bool now = with(l, [](WindowRecord& w) { return w.maximized = !w.maximized; });
    emit(l, kEventMaximized, json{{"maximized", now}});
  }
  bool window_is_maximized(std::string_view l) override { return with(l, [](WindowRecord& w) { return w.maximized; }); }
  void window_start_drag(std::string_view l) override { with(l, [](WindowRecord& w) { return ++w.drags > 0; }); }
  void window_set_size(std::string_view l, std::uint32_t w, std::uint32_t h) override {
    with(l, [&](WindowRecord& r) {
      r.w = w;
      r.h = h;
      return true;
    });
  }
  void window_set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    with(l, [&](WindowRecord& r) {
      r.x = x;
      r.y = y;
      return true;
    });
  }
  std::optional<std::pair<double, double>> cursor_position() override {
    std::lock_guard lk(mu_);
    return cursor_;
  }
  std::vector<Monitor> monitors() override {
    std::lock_guard lk(mu_);
    return monitors_;
  }
  void pick(PickKind kind, std::function<void(std::vector<std::string>)> done) override {
    std::vector<std::string> answer;
    {
      std::lock_guard lk(mu_);
      picks_.push_back(kind == PickKind::Folder ? "folder" : kind == PickKind::Files ? "files" : "installer");
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    done(std::move(answer));
  }
  void quit(int code) override {
    {
      std::lock_guard lk(mu_);
      quit_code_ = code;
    }
    on_main_context([this] {
      if (loop) g_main_loop_quit(loop);
    });
  }

  // TraySurface
  void set_text(std::string_view id, const std::string& t) override { tray([&](json& j) { j["texts"][std::string(id)] = t; }); }
  void set_checked(std::string_view id, bool c) override { tray([&](json& j) { j["checked"][std::string(id)] = c; }); }
  void set_enabled(std::string_view id, bool e) override { tray([&](json& j) { j["enabled"][std::string(id)] = e; }); }
  void set_tooltip(const std::string& t) override { tray([&](json& j) { j["tooltip"] = t; }); }
  void set_picture(std::string_view png, int state, bool light, int size) override {
    tray([&](json& j) { j["picture"] = json{{"state", state}, {"light", light}, {"size", size}, {"bytes", png.size()}}; });
  }
  bool light_theme() override { return false; }
  std::optional<int> tray_icon_size() override { return 16; }
  std::string ui_language() override { return "en-US"; }

  // Launcher
  std::expected<void, std::string> start(const std::string& program, const std::vector<std::string>& args) override {
    return record(json{{"start", program}, {"args", args}});
  }
  std::expected<void, std::string> open_url(const std::string& url) override { return record(json{{"open_url", url}}); }
  std::expected<void, std::string> open_folder(const std::string& path) override { return record(json{{"open_folder", path}}); }
  std::expected<void, std::string> reveal(const std::string& path, bool dir) override {
    return record(json{{"reveal", path}, {"explorer", explorer_argument(path, dir)}});
  }

  // The test endpoint's view.
  json snapshot() {
    std::lock_guard lk(mu_);
    json w = json::object();
    for (auto& [label, r] : windows_) {
      w[label] = json{{"visible", r.visible}, {"focused", r.focused}, {"maximized", r.maximized}, {"minimized", r.minimized},
                      {"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}, {"shows", r.shows}, {"drags", r.drags}};
    }
    return json{{"windows", w}, {"tray", tray_}, {"started", started_}, {"picks", picks_},
                {"quit", quit_code_ ? json(*quit_code_) : json(nullptr)}};
  }
  void queue_answer(std::vector<std::string> paths) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(paths));
  }
  void set_screen(std::vector<Monitor> m, std::optional<std::pair<double, double>> cursor) {
    std::lock_guard lk(mu_);
    if (!m.empty()) monitors_ = std::move(m);
    if (cursor) cursor_ = cursor;
  }
  std::optional<int> quit_code() {
    std::lock_guard lk(mu_);
    return quit_code_;
  }

  GMainLoop* loop = nullptr;

private:
  template <class F>
  bool with(std::string_view l, F f) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(l));
    return it != windows_.end() && f(it->second);
  }
  template <class F>
  void tray(F f) {
    std::lock_guard lk(mu_);
    f(tray_);
  }
  std::expected<void, std::string> record(json j) {
    std::lock_guard lk(mu_);
    started_.push_back(std::move(j));
    return {};
  }

  std::function<void(std::string, std::string)> send_;
  std::mutex mu_;
  std::map<std::string, WindowRecord> windows_;
  std::vector<Monitor> monitors_;
  std::optional<std::pair<double, double>> cursor_ = std::pair{960.0, 540.0};
  json tray_ = json::object();
  json started_ = json::array();
  json picks_ = json::array();
  std::deque<std::vector<std::string>> answers_;
  std::optional<int> quit_code_;
};

class Bridge {
public:
  Bridge(const BridgeOptions& o)
      : opts_(o), records_([this](std::string label, std::string text) { send_to(std::move(label), std::move(text)); }) {}

  int run() {
    token_ = random_token();
    if (token_.empty()) {
      std::fprintf(stderr, "corvane-app: no random source for the bridge token\n");
      return 1;
    }
    server_ = soup_server_new("server-header", "corvane-app", nullptr);
    GError* err = nullptr;
    GSocketAddress* addr = g_inet_socket_address_new_from_string("127.0.0.1", opts_.port);
    const bool listening = soup_server_listen(server_, addr, static_cast<SoupServerListenOptions>(0), &err);
    g_object_unref(addr);
    if (!listening) {
      std::fprintf(stderr, "corvane-app: the bridge cannot listen: %s\n", err ? err->message : "?");
      if (err) g_error_free(err);
      return 1;
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = uris ? static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    host_header_ = fmt::format("127.0.0.1:{}", port_);
    if (!write_private_file(token_file_path(), token_ + "\n")) {
      std::fprintf(stderr, "corvane-app: cannot write the bridge token to %s\n", token_file_path().c_str());
      return 1;
    }

    soup_server_add_handler(server_, "/", &Bridge::on_http, this, nullptr);
    soup_server_add_handler(server_, std::string(kSocketPath).c_str(), &Bridge::on_socket_check, this, nullptr);
    soup_server_add_websocket_handler(server_, std::string(kSocketPath).c_str(), origin_.c_str(), nullptr,
                                      &Bridge::on_socket, this, nullptr);

    const std::string pipe = app_pipe_name();
    starter_ = make_agent_starter(pipe);
    const auto local = local_app_data();
    AppPlatform p{records_, records_, records_, *starter_,
                  [pipe](const asio::any_io_executor& ex) { return open_agent_pipe(ex, pipe); },
                  local ? std::optional(app_log_dir(*local)) : std::nullopt, agent_updates_dir()};
    app_ = std::make_unique<App>(std::move(p), opts_.start_hidden);
    loop_ = g_main_loop_new(nullptr, FALSE);
    records_.loop = loop_;
    app_->start();
    std::printf("bridge listening on %s/\n", origin_.c_str());
    std::fflush(stdout);
    g_main_loop_run(loop_);
    app_->stop();
    for (auto& [c, l] : sockets_) g_object_unref(c);
    sockets_.clear();
    soup_server_disconnect(server_);
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    ::unlink(token_file_path().c_str());
    return records_.quit_code().value_or(0);
  }

private:
  // Token in the query (first navigation), a header (tests) or the cookie (everything after);
  // an Origin, when sent, must be our own, and so must the Host.
  bool allowed(SoupServerMessage* msg, GHashTable* query) {
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const char* host = soup_message_headers_get_one(h, "Host");
    if (!host || host_header_ != host) return false;
    if (const char* origin = soup_message_headers_get_one(h, "Origin"); origin && origin_ != origin) return false;
    if (query) {
      if (const char* t = static_cast<const char*>(g_hash_table_lookup(query, "token")); t && token_matches(t, token_)) return true;
    }
    if (const char* t = soup_message_headers_get_one(h, "X-Corvane-Token"); t && token_matches(t, token_)) return true;
    if (const char* c = soup_message_headers_get_one(h, "Cookie")) {
      if (auto v = cookie_value(c, kCookie); v && token_matches(*v, token_)) return true;
    }
    return false;
  }

  static void refuse(SoupServerMessage* msg) { soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr); }

  static void on_socket_check(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    if (!b->allowed(msg, query)) return refuse(msg);
    const char* label = query ? static_cast<const char*>(g_hash_table_lookup(query, "label")) : nullptr;
    const std::string l = label ? label : "";
    if (l != "main" && l != "flyout" && l != "osd") return soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
    // No status set: the WebSocket handshake goes on.
  }

  static void on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    GUri* uri = soup_server_message_get_uri(msg);
    std::string label = "main";
    if (const char* q = g_uri_get_query(uri)) {
      GHashTable* t = soup_form_decode(q);
      if (const char* l = static_cast<const char*>(g_hash_table_lookup(t, "label"))) label = l;
      g_hash_table_unref(t);
    }
    g_object_ref(conn);
    b->sockets_[conn] = label;
    g_signal_connect(conn, "message", G_CALLBACK(&Bridge::on_message), b);
    g_signal_connect(conn, "closed", G_CALLBACK(&Bridge::on_closed), b);
  }

  static void on_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    auto it = b->sockets_.find(conn);
    if (it == b->sockets_.end()) return;
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(message, &len));
    const std::string text(data ? data : "", len);
    const bool ok = type == SOUP_WEBSOCKET_DATA_TEXT &&
                    b->app_->call_from_page(it->second, text, [b, conn](std::string reply) {
                      on_main_context([b, conn, reply = std::move(reply)] {
                        if (b->sockets_.contains(conn) &&
                            soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
                          soup_websocket_connection_send_text(conn, reply.c_str());
                        }
                      });
                    });
    // A message that is no call closes this page's socket only.
    if (!ok) soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "not a call");
  }

  static void on_closed(SoupWebsocketConnection* conn, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    if (b->sockets_.erase(conn)) g_object_unref(conn);
  }

  void send_to(std::string label, std::string text) {
    on_main_context([this, label = std::move(label), text = std::move(text)] {
      for (auto& [c, l] : sockets_) {
        if ((label.empty() || l == label) && soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_text(c, text.c_str());
        }
      }
    });
  }

  static void on_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
    auto* b = static_cast<Bridge*>(self);
    if (!b->allowed(msg, query)) return refuse(msg);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
    const std::string p = path ? path : "/";
    const std::string method = soup_server_message_get_method(msg);
    if (p.starts_with("/__test/")) return b->on_test(msg, p, method);
    if (method != "GET" && method != "HEAD") return soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    if (query && g_hash_table_lookup(query, "token")) {
      soup_message_headers_append(out, "Set-Cookie",
                                  fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, b->token_).c_str());
    }
    if (p == kHostScriptPath) {
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_server_message_set_response(msg, "text/javascript; charset=utf-8", SOUP_MEMORY_STATIC, kHostScript.data(), kHostScript.size());
      return;
    }
    auto asset = find_asset(p);
    if (!asset) return soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    if (p == "/" || p == "/index.html") asset->body = with_host_script(asset->body);
    soup_message_headers_replace(out, "Content-Security-Policy",
                                 content_security_policy(fmt::format("ws://{}", b->host_header_)).c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, asset->mime.c_str(), SOUP_MEMORY_COPY, asset->body.data(), asset->body.size());
  }

  void on_test(SoupServerMessage* msg, const std::string& path, const std::string& method) {
    auto reply = [&](const json& j) {
      const std::string t = j.dump();
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
      soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, t.data(), t.size());
    };
    if (path == "/__test/state" && method == "GET") {
      json s = records_.snapshot();
      s["connected"] = app_->client().connected();
      s["main_shown"] = app_->windows().main_shown();
      s["pages"] = json::object();
      for (auto& [c, l] : sockets_) s["pages"][l] = s["pages"].value(l, 0) + 1;
      return reply(s);
    }
    if (method != "POST") return soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    json in = json::parse(std::string_view(body->data ? body->data : "", static_cast<std::size_t>(body->length)), nullptr, false);
    if (!in.is_object()) return soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
    try {
      if (path == "/__test/tray/click") {
        const std::string c = in.value("click", "left");
        const auto icon = in.value("icon", json::object());
        const Rect r{icon.value("x", 0), icon.value("y", 0), icon.value("w", 0u), icon.value("h", 0u)};
        app_->on_tray_click(c == "left" ? TrayClick::LeftUp : c == "double" ? TrayClick::LeftDouble : TrayClick::Other, r);
      } else if (path == "/__test/tray/menu") {
        app_->on_menu(in.at("id").get<std::string>());
      } else if (path == "/__test/dialog") {
        records_.queue_answer(in.at("paths").get<std::vector<std::string>>());
      } else if (path == "/__test/drop") {
        json payload = {{"type", in.value("type", "drop")}};
        if (payload["type"] == "drop") payload["paths"] = in.value("paths", json::array());
        records_.emit(in.value("label", "main"), kEventFileDrop, payload);
      } else if (path == "/__test/window") {
        const std::string label = in.at("label").get<std::string>(), ev = in.at("event").get<std::string>();
        if (ev == "close") app_->on_close_requested(label);
        if (ev == "blur") app_->on_focus_lost(label);
      } else if (path == "/__test/second-instance") {
        app_->on_second_instance();
      } else if (path == "/__test/screen") {
        std::vector<Monitor> ms;
        for (auto& m : in.value("monitors", json::array())) {
          Monitor x;
          x.name = m.value("name", "");
          x.x = m.value("x", 0);
          x.y = m.value("y", 0);
          x.width = m.value("w", 0u);
          x.height = m.value("h", 0u);
          x.work_x = m.value("wx", x.x);
          x.work_y = m.value("wy", x.y);
          x.work_width = m.value("ww", x.width);
          x.work_height = m.value("wh", x.height);
          x.scale = m.value("scale", 1.0);
          x.primary = m.value("primary", false);
          ms.push_back(x);
        }
        std::optional<std::pair<double, double>> cursor;
        if (in.contains("cursor")) cursor = std::pair{in["cursor"].at(0).get<double>(), in["cursor"].at(1).get<double>()};
        records_.set_screen(std::move(ms), cursor);
      } else {
        return soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      }
    } catch (const json::exception&) {
      return soup_server_message_set_status(msg, SOUP_STATUS_BAD_REQUEST, nullptr);
    }
    reply(json{{"ok", true}});
  }

  BridgeOptions opts_;
  Records records_;
  std::unique_ptr<AgentStarter> starter_;
  std::unique_ptr<App> app_;
  SoupServer* server_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::string token_, origin_, host_header_;
  std::uint16_t port_ = 0;
  std::map<SoupWebsocketConnection*, std::string> sockets_;
};

}  // namespace

int run_bridge(const BridgeOptions& o) {
  Bridge b(o);
  return b.run();
}

}  // namespace cv::app::bridge
