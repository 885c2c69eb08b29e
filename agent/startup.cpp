#include "agent/startup.hpp"

#include <algorithm>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/cli.hpp"
#include "agent/os.hpp"
#include "agent/pipe_client.hpp"
#include "agent/runtime.hpp"
#include "base/clock.hpp"
#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config_file.hpp"
#include "config/paths.hpp"
#include "files/names.hpp"

namespace cv::agent {

namespace {
constexpr std::string_view kTarget = "corvane_agent";
}

namespace {
std::string one_line(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char& ch : s)
    if (ch == '\n') ch = ' ';
  return s;
}
}  // namespace

std::optional<engine::WarningEntry> config_kept_warning(const config::LoadResult& r) {
  if (!r.error) return std::nullopt;
  const std::string what =
      r.error->kind == config::ConfigError::Kind::TooNew
          ? fmt::format("Die Einstellungen (config.toml) stammen von einer neueren Corvane-Version (Schema {}).",
                        r.error->found)
          : fmt::format("Die Einstellungen (config.toml) waren nicht lesbar ({}).", one_line(r.error->display()));
  const std::string then =
      r.kept_as ? fmt::format("Corvane läuft mit den Standardeinstellungen; die Datei wurde unverändert als {} aufbewahrt.",
                              files::path_to_utf8(r.kept_as->filename()))
                : fmt::format("Corvane läuft mit den Standardeinstellungen; die Datei konnte nicht beiseitegelegt werden "
                              "({}) und wird beim nächsten Speichern beiseitegelegt, bevor sie ersetzt wird.",
                              r.keep_failed ? r.keep_failed->message() : std::string("?"));
  return engine::WarningEntry{std::string(kConfigUnreadable), what + " " + then};
}

std::optional<engine::WarningEntry> config_cut_warning(const config::LoadResult& r) {
  if (r.error || r.cuts.empty()) return std::nullopt;
  using Why = config::BoundCut::Why;
  constexpr std::size_t kNamed = 6;
  std::string list;
  for (std::size_t i = 0; i < r.cuts.size() && i < kNamed; ++i) {
    const auto& c = r.cuts[i];
    std::string item;
    switch (c.why) {
      case Why::Bound: item = fmt::format("„{}“: über der Grenze, gekürzt", c.setting); break;
      case Why::Controls: item = fmt::format("„{}“: Steuerzeichen entfernt", c.setting); break;
      case Why::NotUtf8: item = fmt::format("„{}“: Bytes, die kein UTF-8 sind, Standardwert genommen", c.setting); break;
      case Why::NotUtf8Entries:
        item = fmt::format("„{}“: {} mit Bytes, die kein UTF-8 sind, ausgelassen", c.setting,
                           c.entries == 1 ? std::string("1 Eintrag") : fmt::format("{} Einträge", c.entries));
        break;
    }
    list += (i == 0 ? "" : "; ") + item;
  }
  if (r.cuts.size() > kNamed) {
    const std::size_t more = r.cuts.size() - kNamed;
    list += fmt::format(" und {} {}", more, more == 1 ? "weitere Einstellung" : "weitere Einstellungen");
  }
  const std::string then =
      r.cut_kept_as
          ? fmt::format("Die ursprüngliche Datei ist als {} aufbewahrt.", files::path_to_utf8(r.cut_kept_as->filename()))
      : r.write_back_failed
          ? fmt::format("Die bereinigten Einstellungen konnten nicht gespeichert werden ({}): config.toml bleibt "
                        "unverändert und wird beim nächsten Start erneut gelesen.",
                        one_line(r.write_back_failed->display()))
          : std::string();
  std::string text = fmt::format("Die Einstellungen (config.toml) wurden beim Lesen bereinigt: {}.", list);
  if (!then.empty()) text += " " + then;
  return engine::WarningEntry{std::string(kConfigPartly), std::move(text)};
}

void log_config_load(const config::LoadResult& r, const std::filesystem::path& path) {
  for (const auto& c : r.cuts)
    CV_LOG_WARN(kTarget, "config setting over its bound, cut", "setting", c.setting, "cut", c.what, "path",
                files::path_to_utf8(path));
  if (r.write_back_failed)
    CV_LOG_WARN(kTarget, "config could not be saved cut to its bounds; it stays as it is and is read again at the next start",
                "error", one_line(r.write_back_failed->display()), "path", files::path_to_utf8(path));
  if (r.cut_kept_as)
    CV_LOG_WARN(kTarget, "config saved cut to its bounds, the original kept aside", "path", files::path_to_utf8(path),
                "kept_as", files::path_to_utf8(*r.cut_kept_as));
  if (!r.error) return;
  if (r.kept_as) {
    CV_LOG_WARN(kTarget, "config unreadable, starting with defaults", "error", one_line(r.error->display()), "path",
                files::path_to_utf8(path), "kept_as", files::path_to_utf8(*r.kept_as));
  } else {
    CV_LOG_WARN(kTarget, "config unreadable, starting with defaults; it could not be moved aside", "error",
                one_line(r.error->display()), "path", files::path_to_utf8(path), "move_error",
                r.keep_failed ? r.keep_failed->message() : std::string());
  }
}

std::optional<engine::WarningEntry> bound_device_name(config::Config& c) {
  if (config::device_name_fits(c.device.name)) return std::nullopt;
  c.device.name = config::bounded_device_name(c.device.name);
  return engine::device_name_cut_warning(c.device.name);
}

std::optional<std::filesystem::path> camera_dll_path() {
  auto exe = os::own_executable();
  if (!exe) return std::nullopt;
  const std::filesystem::path p = files::path_from_utf8(*exe);
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path() / "corvane_vcam.dll";
}

int run_camera_registration(bool do_register) {
  if (do_register) {
    auto dll = camera_dll_path();
    auto r = dll ? os::register_virtual_camera(*dll)
                 : std::expected<void, platform::PlatformError>(std::unexpected(platform::PlatformError::other("no executable path")));
    if (!r) {
      fmt::print(stderr, "virtual camera: {}\n", r.error().display());
      return 1;
    }
    fmt::print("Corvane Kamera registered ({})\n", files::path_to_utf8(*dll));
    return 0;
  }
  auto r = os::unregister_virtual_camera();
  if (!r) {
    fmt::print(stderr, "virtual camera: {}\n", r.error().display());
    return 1;
  }
  fmt::print("Corvane Kamera removed\n");
  return 0;
}

int run_agent() {
  const auto env = config::process_env();
  // Folders.
  const ChosenPaths chosen = choose_agent_paths(env);
  if (auto r = config::create_agent_dirs(chosen.paths); !r) {
    fmt::print(stderr, "cannot create data directories: {}\n", r.error().message());
    return 1;
  }
  // One agent per pipe name.
  const std::string pipe = ui_pipe_name(env);
  const std::string mutex = instance_mutex_name(pipe);
  auto guard = os::acquire_instance_mutex(mutex);
  if (!guard) {
    if (guard.error().already_running) {
      fmt::print(stderr, "Corvane agent is already running\n");
      return 0;
    }
    // Not knowing whether another agent runs is no reason to report a clean end: a supervisor
    // has to see the failure.
    fmt::print(stderr, "cannot create the instance guard {}: {}\n", mutex, guard.error().text);
    return 1;
  }
  // Settings with the port override. A file that cannot be used is moved aside first, so that
  // the first save cannot write the defaults over what the user set.
  const auto cfg_path = config::config_file_path(chosen.paths);
  config::LoadResult loaded = config::load_config_or_defaults(cfg_path, SystemClock::instance(), /*write_back_cut=*/true);
  if (loaded.error) fmt::print(stderr, "{}\n", loaded.warning_text());
  config::Config cfg = std::move(loaded.config);
  std::vector<engine::WarningEntry> warnings;
  if (auto w = config_kept_warning(loaded)) warnings.push_back(std::move(*w));
  if (auto w = config_cut_warning(loaded)) warnings.push_back(std::move(*w));
  const std::size_t name_bytes = cfg.device.name.size();
  if (auto w = bound_device_name(cfg)) warnings.push_back(std::move(*w));
  // The reader cut it already (and wrote the file back cut); the user is told all the same.
  const bool name_cut_on_read = std::ranges::any_of(loaded.cuts, [](const config::BoundCut& c) {
    return c.setting == "device.name" && c.why == config::BoundCut::Why::Bound;
  });
  if (name_cut_on_read) warnings.push_back(engine::device_name_cut_warning(cfg.device.name));
  const auto file_port = cfg.network.port;
  apply_port_override(cfg, env);
  // Logging and the crash hook.
  const auto logs = config::logs_dir_path(chosen.paths);
  // Without its log the agent does not start: nothing it does could be looked into later.
  auto log_guard = log::init_logging(logs, "agent", cfg.general.log_level);
  if (!log_guard) {
    fmt::print(stderr, "{}\n", log_guard.error().display());
    return 1;
  }
  log::install_panic_hook(logs);
  CV_LOG_INFO(kTarget, "agent starting", "version", version_text());
  log_config_load(loaded, cfg_path);
  if (name_bytes != cfg.device.name.size() || name_cut_on_read)
    CV_LOG_WARN(kTarget, "device name cut", "kept", cfg.device.name);
  os::restore_desktop_state(!cfg.device.input_source);
  // An agent on a data root of its own (tests, a second instance) leaves the installation's
  // camera files and registration alone.
  if (chosen.default_folders) {
    const auto dll = camera_dll_path();
    remove_old_camera_dlls(dll);
    if (cfg.device.stream_source) {
      if (auto sys = os::camera_start_system()) register_camera_at_start(dll, *sys);
    }
  }
  AgentContext ctx;
  ctx.paths = chosen.paths;
  ctx.config = std::move(cfg);
  ctx.platform = os::build_platform(chosen.paths);
  ctx.ui_pipe = pipe;
  if (chosen.default_folders) ctx.profile_sync = chosen.paths;
  ctx.logon_mode = false;
  ctx.startup_warnings = std::move(warnings);
  if (ctx.config.network.port != file_port) ctx.port_from_file = file_port;
  const int code = run_runtime(std::move(ctx));
  log_guard->release();
  guard->reset();
  if (runtime_left_work()) std::_Exit(code);
  return code;
}

int run_logon_agent() { return os::run_logon_agent(); }

int dispatch(const std::vector<std::string>& args) {
  const Invocation inv = select_mode(args);
  switch (inv.mode) {
    case Mode::Run: return run_agent();
    case Mode::Version:
      fmt::print("corvane-agent {}\n", version_text());
      std::fflush(stdout);
      return 0;
    case Mode::Help:
      fmt::print("{}", usage_text());
      std::fflush(stdout);
      return 0;
    case Mode::Send: return run_pipe_client(inv.paths);
    case Mode::Stop: return run_pipe_client(std::nullopt);
    case Mode::AfterPid:
      if (inv.pid) os::wait_for_pid_exit(*inv.pid, kSuccessorWait);
      return run_agent();
    case Mode::LogonScreen: return run_logon_agent();
    case Mode::RegisterCamera: return run_camera_registration(true);
    case Mode::UnregisterCamera: return run_camera_registration(false);
  }
  return run_agent();
}

}  // namespace cv::agent
