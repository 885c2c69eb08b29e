#include "setup/dispatch.hpp"

#include "setup/inf.hpp"
#include "setup/manifest.hpp"
#include "setup/text.hpp"

namespace cv::setup {

std::string relaunch_parameters(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + quote_argument(args[i]);
  return s;
}

Result<std::string> resolve_install_dir(SetupHost& host, const Cli& cli) {
  std::string dir;
  if (cli.install_dir) {
    dir = *cli.install_dir;
  } else {
    auto exe = host.executable_path();
    if (!exe) return std::unexpected(exe.error().context("cannot determine the path of this executable"));
    auto parent = win_parent(*exe);
    if (!parent) return fail("executable has no parent directory");
    dir = *parent;
  }
  if (!win_is_absolute(dir)) {
    auto cwd = host.current_dir();
    if (!cwd) return std::unexpected(cwd.error().context("current dir"));
    dir = win_join(*cwd, dir);
  }
  return strip_verbatim_prefix(dir);
}

namespace {

Result<std::uint32_t> driver_install(SetupSystem& sys, Output& out, const SetupContext& ctx, const DriverInstall& d) {
  Steps steps(out, ctx.dry_run);
  steps.announce("install driver " + quoted_form(d.name) + ": " + d.inf + " (hwid " + d.hwid + ")");
  auto outcome = sys.install_root_device(d.inf, d.hwid, d.name, ctx.dry_run);
  if (!outcome) return std::unexpected(outcome.error());
  if (ctx.dry_run) {
    out.stdout_line("[dry-run]   " + d.name + ": " +
                    (outcome->existed ? "device exists (not created again)" : "device will be created"));
    return 0u;
  }
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  out.log(Level::Info, kCommandsTarget,
          "driver " + d.name + ": created=" + b(outcome->created) + ", existed=" + b(outcome->existed) +
              ", reboot_required=" + b(outcome->reboot_required));
  if (outcome->reboot_required) out.log(Level::Warn, kCommandsTarget, "driver " + d.name + " needs a reboot to finish");
  auto read = read_manifest(sys, ctx.install_dir);
  if (!read) return std::unexpected(read.error());
  Manifest m = *read ? std::move(**read) : Manifest::create(ctx.install_dir, sys.now_unix());
  // The full path, so that the record names the same file from any folder later.
  m.record_driver({d.name, outcome->inf_path, d.hwid, {}});
  (void)write_manifest(sys, m, ctx.install_dir);
  return 0u;
}

Result<std::uint32_t> driver_uninstall(SetupSystem& sys, Output& out, const SetupContext& ctx, const DriverUninstall& d) {
  Steps steps(out, ctx.dry_run);
  steps.announce("remove devices with hwid " + d.hwid + " and their driver packages");
  auto r = sys.remove_driver(d.hwid, ctx.dry_run);
  if (!r) return std::unexpected(r.error());
  out.stdout_line(std::string(ctx.dry_run ? "[dry-run] would remove " : "removed ") + std::to_string(r->devices) +
                  " device(s), " + std::to_string(r->packages) + " package(s)" +
                  (r->reboot_required ? " (reboot required)" : ""));
  if (!ctx.dry_run)
    if (auto read = read_manifest(sys, ctx.install_dir); read && *read) {
      Manifest m = std::move(**read);
      std::erase_if(m.drivers, [&](const DriverRecord& rec) { return hwid_match(rec.hwid, d.hwid); });
      (void)write_manifest(sys, m, ctx.install_dir);
    }
  return 0u;
}

Result<std::uint32_t> make_private(NetworkList& nets, Output& out, bool dry) {
  auto list = nets.connected();
  if (!list) return std::unexpected(list.error());
  nlohmann::json changed = nlohmann::json::array();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i];
    if (e.category != NetworkCategory::Public) continue;
    if (!dry)
      if (auto s = nets.set_private(i); !s) return std::unexpected(s.error().context("SetCategory(Private) for " + e.name));
    changed.push_back(e.name);
    names.push_back(e.name);
  }
  if (dry)
    for (const auto& n : names) out.stdout_line("[dry-run] set network " + n + " to Private");
  out.stdout_line(print_json_text(nlohmann::json{{"changed", changed}, {"dry_run", dry}}));
  return 0u;
}

}  // namespace

Result<std::uint32_t> run_setup_command(SetupHost& host, SetupSystem& sys, NetworkList& nets, Output& out,
                                        const Cli& cli, const std::vector<std::string>& args) {
  if (needs_elevation(cli) && !host.process_is_elevated()) {
    if (cli.quiet || host.is_relaunched_copy())
      return fail("administrator rights are required: run corvane-setup.exe from an elevated prompt");
    host.write_stderr("Administrator rights are required; asking Windows for elevation...\n");
    return host.relaunch_elevated(relaunch_parameters(args));
  }
  if (auto c = host.com_initialize(); !c) return std::unexpected(c.error());
  auto result = [&]() -> Result<std::uint32_t> {
    auto dir = resolve_install_dir(host, cli);
    if (!dir) return std::unexpected(dir.error());
    out.log(Level::Debug, "corvane_setup", "start cli=" + debug_form(cli));
    const SetupContext ctx{*dir, cli.dry_run};
    struct Dispatch {
      SetupSystem& sys;
      NetworkList& nets;
      Output& out;
      const SetupContext& ctx;
      Result<std::uint32_t> operator()(const CmdInstall& c) const { return cmd_install(sys, out, ctx, c.args); }
      Result<std::uint32_t> operator()(const CmdUninstall& c) const { return cmd_uninstall(sys, out, ctx, c.args); }
      Result<std::uint32_t> operator()(const CmdStatus&) const {
        out.stdout_line(print_json_text(cmd_status(sys, ctx.install_dir)));
        return 0u;
      }
      Result<std::uint32_t> operator()(const CmdCheckNetwork&) const {
        auto list = nets.connected();
        if (!list) return std::unexpected(list.error());
        out.stdout_line(network_report_json(*list));
        return 0u;
      }
      Result<std::uint32_t> operator()(const CmdMakePrivate&) const { return make_private(nets, out, ctx.dry_run); }
      Result<std::uint32_t> operator()(const CmdDriver& d) const {
        if (const auto* i = std::get_if<DriverInstall>(&d.cmd)) return driver_install(sys, out, ctx, *i);
        if (const auto* u = std::get_if<DriverUninstall>(&d.cmd)) return driver_uninstall(sys, out, ctx, *u);
        return cmd_driver_inspect(sys, out, std::get<DriverInspect>(d.cmd).inf);
      }
      Result<std::uint32_t> operator()(const CmdService& s) const { return cmd_service(sys, out, ctx, s.cmd); }
    };
    return std::visit(Dispatch{sys, nets, out, ctx}, cli.command);
  }();
  nets.release();
  host.com_uninitialize();
  return result;
}

int finish_setup(SetupHost& host, Output& out, const Cli& cli, const Result<std::uint32_t>& result,
                 const std::optional<std::string>& details_path) {
  if (result) return *result < 256 ? static_cast<int>(*result) : 1;
  out.log(Level::Error, "corvane_setup", result.error().render());
  if (!cli.quiet && details_path) host.write_stderr("(details: " + *details_path + ")\n");
  return 1;
}

std::string console_line(Level level, const std::string& message, bool colour) {
  static constexpr const char* words[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr const char* colours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
  const int i = static_cast<int>(level);
  if (!colour) return std::string(words[i]) + " " + message + "\n";
  return std::string(colours[i]) + words[i] + "\x1b[0m " + message + "\n";
}

std::string file_line(const std::string& utc, Level level, const std::string& target, const std::string& message) {
  static constexpr const char* words[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  return utc + " " + words[static_cast<int>(level)] + " " + target + ": " + message + "\n";
}

}  // namespace cv::setup
