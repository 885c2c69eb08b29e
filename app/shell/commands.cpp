#include "app/shell/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "app/shell/app_log.hpp"
#include "app/shell/app_windows.hpp"
#include "app/shell/host_protocol.hpp"
#include "app/shell/tray.hpp"
#include "base/utf8.hpp"

namespace cv::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string arg_error(std::string_view cmd, std::string_view arg, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, cmd, why);
}

// The text argument `name`, or the argument error.
std::expected<std::string, std::string> text_arg(std::string_view cmd, const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return std::unexpected(arg_error(cmd, name, fmt::format("command {} missing required key {}", cmd, name)));
  if (!it->is_string()) return std::unexpected(arg_error(cmd, name, "invalid type, expected a string"));
  return it->get<std::string>();
}

bool is_link_or_reparse(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return true;
  // Junctions and other reparse points are reported as something other than a plain
  // directory or file on Windows.
  return fs::is_symlink(st) || fs::is_other(st);
}

}  // namespace

bool installer_name_ok(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  const auto lower = ascii_lower(name);
  return lower.starts_with("corvane-setup-") && lower.ends_with(".exe");
}

bool installer_path_ok(const fs::path& path, const fs::path& updates_dir) {
  if (!path.is_absolute() || updates_dir.empty()) return false;
  const fs::path target = path.lexically_normal();
  const fs::path base = updates_dir.lexically_normal();
  const fs::path rel = target.lexically_relative(base);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
  fs::path walk = base;
  if (is_link_or_reparse(walk) || !fs::is_directory(walk)) return false;
  for (const auto& part : rel) {
    if (part == ".." || part == ".") return false;
    walk /= part;
    if (is_link_or_reparse(walk)) return false;
  }
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(target, ec)) && !ec;
}

bool path_fits_explorer(std::string_view path) {
  for (unsigned char c : path) {
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool url_scheme_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<json> send_files_request(const std::vector<std::string>& picked) {
  json paths = local_paths(picked);
  if (paths.empty()) return std::nullopt;
  return json{{"type", "send_files"}, {"paths", std::move(paths)}};
}

json local_paths(const std::vector<std::string>& picked) {
  json paths = json::array();
  for (const auto& e : picked) {
    std::string p;
    if (e.starts_with("file://")) {
      // file:///C:/x or file:///home/x: the path after the authority, percent escapes decoded.
      std::string_view rest = std::string_view(e).substr(7);
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      rest = rest.substr(slash);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
          p += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          p += rest[i];
        }
      }
      if (p.size() > 2 && p[0] == '/' && p[2] == ':') p.erase(0, 1);  // /C:/x
    } else if (e.find("://") != std::string::npos) {
      continue;
    } else {
      p = e;
    }
    if (p.empty()) continue;
    paths.push_back(to_valid_utf8(p));
  }
  return paths;
}

void Commands::invoke(std::string_view label, const std::string& cmd, const json& args, Reply answer) {
  const std::string window(label);
  auto reply = [answer](Outcome o) { answer(o ? HostAnswer(to_ordered(*o)) : HostAnswer(std::unexpected(o.error()))); };
  if (cmd == "agent_request") {
    auto it = args.find("req");
    if (it == args.end()) return reply(std::unexpected(arg_error(cmd, "req", fmt::format("command {} missing required key req", cmd))));
    asio::co_spawn(d_.client.executor(), agent_request(*it, std::move(answer)), asio::detached);
  } else if (cmd == "app_info") {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["version"] = kAppVersion;
    info["mica"] = d_.shared.mica;
    info["start_hidden"] = d_.shared.start_hidden;
    answer(info);
  } else if (cmd == "connection_state") {
    reply(d_.link_state ? d_.link_state() : json{{"connected", false}});
  } else if (cmd == "frontend_ready") {
    if (!d_.shared.start_hidden) {
      if (!d_.windows.main_shown()) applog::info(kMainTarget, "main window shown: the page reported ready");
      d_.windows.show_main();
    }
    reply(json(nullptr));
  } else if (cmd == "open_main") {
    d_.windows.show_main();
    reply(json(nullptr));
  } else if (cmd == "hide_flyout") {
    d_.windows.hide_flyout_window();
    reply(json(nullptr));
  } else if (cmd == "reveal_path") {
    auto p = text_arg(cmd, args, "path");
    reply(p ? reveal_path(*p) : Outcome(std::unexpected(p.error())));
  } else if (cmd == "open_logs_folder") {
    reply(open_logs_folder());
  } else if (cmd == "launch_installer") {
    auto p = text_arg(cmd, args, "path");
    reply(p ? launch_installer(*p) : Outcome(std::unexpected(p.error())));
  } else if (cmd == "set_window_theme") {
    auto t = text_arg(cmd, args, "theme");
    reply(t ? Outcome(json(nullptr)) : Outcome(std::unexpected(t.error())));
  } else if (cmd == "updater_check" || cmd == "updater_install") {
    reply(std::unexpected(std::string("updater_unavailable: built without the updater feature")));
  } else if (cmd == "window_minimize") {
    d_.host.window_minimize(window);
    reply(json(nullptr));
  } else if (cmd == "window_toggle_maximize") {
    d_.host.window_toggle_maximize(window);
    reply(json(nullptr));
  } else if (cmd == "window_close") {
    // The main window only hides; the app stays in the tray.
    d_.host.window_hide(window);
    reply(json(nullptr));
  } else if (cmd == "window_is_maximized") {
    reply(json(d_.host.window_is_maximized(window)));
  } else if (cmd == "window_start_drag") {
    d_.host.window_start_drag(window);
    reply(json(nullptr));
  } else if (cmd == "dialog_pick_folder" || cmd == "dialog_pick_files" || cmd == "dialog_pick_installer") {
    const PickKind kind = cmd == "dialog_pick_folder"  ? PickKind::Folder
                          : cmd == "dialog_pick_files" ? PickKind::Files
                                                       : PickKind::Installer;
    d_.host.pick(kind, [kind, reply = std::move(reply)](std::vector<std::string> picked) {
      if (kind == PickKind::Files) {
        json a = json::array();
        for (auto& p : picked) a.push_back(to_valid_utf8(p));
        return reply(a);
      }
      reply(picked.empty() ? json(nullptr) : json(to_valid_utf8(picked.front())));
    });
  } else if (cmd == "open_url") {
    auto u = text_arg(cmd, args, "url");
    if (!u) return reply(std::unexpected(u.error()));
    if (!url_scheme_allowed(*u)) return reply(std::unexpected(std::string("address refused: only http, https, mailto and tel open")));
    auto r = d_.launcher.open_url(*u);
    reply(r ? Outcome(json(nullptr)) : Outcome(std::unexpected(r.error())));
  } else {
    reply(std::unexpected(fmt::format("command {} not found", cmd)));
  }
}

asio::awaitable<void> Commands::agent_request(json req, Reply answer) {
  const std::string kind = req.is_object() && req.contains("type") && req["type"].is_string() ? req["type"].get<std::string>() : "";
  if (kind == "shutdown_agent") {
    d_.client.suppress_autostart_for(std::chrono::seconds(15), d_.now());
  } else if (kind == "restart_agent") {
    const bool elevated = req.contains("elevated") && req["elevated"].is_boolean() && req["elevated"].get<bool>();
    d_.client.suppress_autostart_for(std::chrono::seconds(elevated ? 120 : 15), d_.now());
  }
  auto r = co_await d_.client.request(req);
  if (r && (kind == "get_config" || kind == "set_config")) {
    d_.client.apply_config(*r);
    if (d_.tray) d_.tray->update();
  }
  answer(r ? HostAnswer(to_ordered(*r)) : HostAnswer(std::unexpected(r.error())));
}

Outcome Commands::reveal_path(const std::string& path) {
  if (!path_fits_explorer(path)) return std::unexpected(std::string("the path holds a quote or a control character"));
  std::error_code ec;
  const bool dir = fs::is_directory(fs::u8path(path), ec);
  auto r = d_.launcher.reveal(path, dir);
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

Outcome Commands::open_logs_folder() {
  if (!d_.log_dir) return std::unexpected(std::string("no local data directory"));
  std::error_code ec;
  fs::create_directories(*d_.log_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto r = d_.launcher.open_folder(d_.log_dir->string());
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

Outcome Commands::launch_installer(const std::string& path) {
  const auto p = fs::u8path(path);
  const auto u8 = p.filename().u8string();
  const std::string name(reinterpret_cast<const char*>(u8.data()), u8.size());
  if (!installer_name_ok(name) || !installer_path_ok(p, d_.updates_dir)) return std::unexpected(std::string(kNotInstaller));
  auto r = d_.launcher.start(p.string(), {});
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

}  // namespace cv::app

namespace cv::app {
std::string explorer_argument(std::string_view path, bool is_directory) {
  std::string quoted = "\"";
  quoted += path;
  std::size_t trailing = 0;
  while (trailing < path.size() && path[path.size() - 1 - trailing] == '\\') ++trailing;
  quoted.append(trailing, '\\');
  quoted += '"';
  return is_directory ? quoted : "/select," + quoted;
}
}  // namespace cv::app
