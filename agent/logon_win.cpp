#include "agent/logon_win.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/logon_agent.hpp"
#include "agent/os.hpp"
#include "agent/runtime.hpp"
#include "agent/secure_win.hpp"
#include "agent/startup.hpp"
#include "base/atomic_file.hpp"
#include "base/kept_file.hpp"
#include "base/clock.hpp"
#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config_file.hpp"
#include "net/identity.hpp"
#include "net/peer_store.hpp"
#include "platform-windows/instance_mutex.hpp"
#include "platform-windows/platform.hpp"
#include "platform-windows/profile_fs.hpp"
#include "platform-windows/secret_store.hpp"
#include "platform-windows/win.hpp"
#include "service/system_services_win.hpp"

namespace cv::agent {

namespace {

namespace fs = std::filesystem;
namespace win = platform::win;

constexpr std::string_view kTaskTarget = "corvane_agent::logon";
constexpr auto kPass = std::chrono::seconds(20);
constexpr std::string_view kProfileSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string text(const fs::path& p) { return win::from_wide(p.native()); }

fs::path profile_root() { return win::machine_data_dir() / L"logon"; }

using Stamp = std::optional<std::pair<fs::file_time_type, std::uintmax_t>>;

std::array<Stamp, 3> source_stamps(const config::AgentPaths& source) {
  std::array<Stamp, 3> out;
  const fs::path files[] = {config::config_file_path(source), config::peers_file_path(source), config::identity_file_path(source)};
  for (std::size_t i = 0; i < 3; ++i) {
    std::error_code ec1, ec2;
    const auto t = fs::last_write_time(files[i], ec1);
    const auto s = fs::file_size(files[i], ec2);
    if (!ec1 && !ec2) out[i] = std::make_pair(t, s);
  }
  return out;
}

// The profile's copy, read without any recovery: reading must never write a fresh identity.
std::optional<net::Identity> load_profile_identity(const fs::path& path, const platform::SecretStore& store) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  auto bytes = read_file_capped(path, net::kMaxIdentityFileBytes);
  if (!bytes) return std::nullopt;
  auto id = net::parse_identity_file(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), store);
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::expected<void, std::string> create_profile_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", text(root.parent_path()), ec.message()));
  auto sd = win::SecurityDescriptor::from_sddl(kProfileSddl);
  if (!sd) return std::unexpected(sd.error().display());
  SECURITY_ATTRIBUTES sa = sd->attributes();
  if (!::CreateDirectoryW(root.c_str(), &sa)) {
    return std::unexpected(fmt::format("{}: {}", text(root), win::system_message(win::hresult_from_win32(::GetLastError()))));
  }
  return {};
}

}  // namespace

std::expected<LogonProfileOutcome, std::string> prepare_logon_profile_dir(const config::AgentPaths& source) {
  const auto user_store = std::make_shared<win::DpapiSecretStore>(false);
  const auto machine_store = std::make_shared<win::DpapiSecretStore>(true);
  LogonProfileSystem sys;
  sys.machine_data_dir = win::machine_data_dir();
  sys.refuse_links = [](const fs::path& base, const fs::path& p) -> std::expected<void, std::string> {
    if (auto r = win::refuse_links(base, p); !r) return std::unexpected(r.error().display());
    return {};
  };
  sys.inspect = [](const fs::path& p) -> std::expected<ProfilePathKind, std::string> {
    auto kind = win::inspect_path(p);
    if (!kind) return std::unexpected(kind.error().display());
    switch (*kind) {
      case win::PathKind::Missing: return ProfilePathKind::Missing;
      case win::PathKind::Link: return ProfilePathKind::Link;
      case win::PathKind::Directory: return ProfilePathKind::Directory;
      case win::PathKind::File: return ProfilePathKind::File;
    }
    return ProfilePathKind::File;
  };
  sys.owned_by_system_or_admins = [](const fs::path& p) -> std::expected<bool, std::string> {
    auto r = win::is_owned_by_system_or_admins(p);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  sys.remove_tree = [](const fs::path& p) -> std::expected<bool, std::string> {
    auto r = win::remove_tree(p);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  sys.create_root = create_profile_root;
  sys.create_directories = [](const fs::path& p) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", text(p), ec.message()));
    return {};
  };
  sys.load_config = [](const fs::path& p) -> std::expected<config::Config, std::string> {
    auto cfg = config::load_config(p);
    if (!cfg) return std::unexpected(cfg.error().display());
    return std::move(*cfg);
  };
  sys.exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  sys.load_user_identity = [user_store](const fs::path& p) -> std::expected<net::Identity, std::string> {
    auto id = net::load_or_create_identity(p, *user_store);
    if (!id) return std::unexpected(id.error().display());
    return std::move(*id);
  };
  sys.load_profile_identity = [machine_store](const fs::path& p) { return load_profile_identity(p, *machine_store); };
  sys.save_profile_identity = [machine_store](const net::Identity& id, const fs::path& p) -> std::expected<void, std::string> {
    if (auto r = net::save_identity(id, p, *machine_store); !r) return std::unexpected(r.error().display());
    return {};
  };
  // The copies are of files the start has already held to their caps; one larger than both
  // caps is not copied.
  sys.read_file = [](const fs::path& p) {
    return read_file_capped(p, std::max(net::kMaxPeersFileBytes, config::kMaxConfigFileBytes));
  };
  sys.write_file_atomic = [](const fs::path& p, const std::string& bytes) -> std::expected<void, std::string> {
    if (auto w = write_file_atomic(p, bytes); !w) return std::unexpected(fmt::format("{}: {}", text(p), w.error().message()));
    return {};
  };
  sys.set_owner_administrators = [](const fs::path& p) { win::set_owner_administrators(p); };
  return prepare_logon_profile_on(sys, source);
}

asio::awaitable<void> sync_logon_profile(config::AgentPaths source, asio::any_io_executor blocking) {
  std::optional<std::array<Stamp, 3>> last_good;
  std::optional<LogonProfileOutcome> last_outcome;
  std::optional<std::string> last_error;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto stamps = source_stamps(source);
    if (!last_good || *last_good != stamps) {
      std::expected<LogonProfileOutcome, std::string> result = std::unexpected(std::string("the update step did not run"));
      // The step blocks: it runs on the blocking pool, and the task comes back here after it.
      co_await asio::post(blocking, asio::use_awaitable);
      try {
        result = prepare_logon_profile_dir(source);
      } catch (const std::exception& e) {
        result = std::unexpected(fmt::format("the update step failed: {}", e.what()));
      }
      co_await asio::post(ex, asio::use_awaitable);
      if (result) {
        const auto o = *result;
        if (o == LogonProfileOutcome::Written || (o == LogonProfileOutcome::Disabled && last_outcome != LogonProfileOutcome::Disabled)) {
          CV_LOG_INFO(kTaskTarget, "logon-screen profile", "result", outcome_name(o), "dir", text(profile_root()));
        }
        last_outcome = o;
        last_error.reset();
        last_good = stamps;
      } else {
        if (last_error != result.error()) CV_LOG_WARN(kTaskTarget, fmt::format("logon-screen profile not updated: {}", result.error()));
        last_error = result.error();
      }
    }
    asio::steady_timer t(ex, kPass);
    std::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

int run_logon_screen_agent() {
  const fs::path machine = win::machine_data_dir();
  const fs::path logs = machine / L"logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  auto log_guard = log::init_logging(logs, "logon-agent", "info");
  if (!log_guard) {
    // Nothing it did could be looked into later: it does not start, and the service sees why
    // in the failure code.
    fmt::print(stderr, "{}\n", log_guard.error().display());
    return 1;
  }
  log::install_panic_hook(logs);

  LogonAgentSystem sys;
  sys.machine_data_dir = machine;
  sys.is_regular_file = [](const fs::path& p) {
    auto kind = win::inspect_path(p);
    return kind && *kind == win::PathKind::File;
  };
  sys.refuse_links = [](const fs::path& base, const fs::path& p) -> std::expected<void, std::string> {
    if (auto r = win::refuse_links(base, p); !r) return std::unexpected(r.error().display());
    return {};
  };
  sys.owned_by_system_or_admins = [](const fs::path& p) -> std::expected<bool, std::string> {
    auto r = win::is_owned_by_system_or_admins(p);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  sys.acquire_mutex = [](const std::string& name) { return os::acquire_instance_mutex(name); };
  sys.load_config = [](const fs::path& path) -> std::expected<config::Config, std::string> {
    // The same load as the user's agent: a copy that cannot be used is kept aside for a look
    // later; the logon screen is then not served, and the next profile copy replaces it.
    config::LoadResult loaded = config::load_config_or_defaults(path, SystemClock::instance());
    log_config_load(loaded, path);
    if (loaded.error) return std::unexpected(loaded.error->display());
    return std::move(loaded.config);
  };
  sys.prepare_desktop = [] {
    win::ensure_dpi_awareness();
    release_stuck_keys();
  };
  sys.run = [](config::AgentPaths profile, config::Config cfg) {
    AgentContext ctx;
    ctx.paths = std::move(profile);
    ctx.config = std::move(cfg);
    ctx.platform = win::build_win_platform();
    if (ctx.platform.input_injector) ctx.platform.input_injector = make_secure_injector(std::move(ctx.platform.input_injector));
    ctx.platform.system_services = service::make_win_system_services();
    ctx.platform.secrets = std::make_shared<win::DpapiSecretStore>(true);
    ctx.logon_mode = true;
    return run_runtime(std::move(ctx));
  };
  const int code = run_logon_agent_on(sys);
  log_guard->release();
  if (runtime_left_work()) std::_Exit(code);
  return code;
}

}  // namespace cv::agent
