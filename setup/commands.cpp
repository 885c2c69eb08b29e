#include "setup/commands.hpp"

#include <algorithm>

#include "setup/inf.hpp"
#include "setup/manifest.hpp"
#include "setup/objects.hpp"
#include "setup/text.hpp"
#include "setup/version.hpp"

namespace cv::setup {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s;
}

std::string agent_path(const std::string& dir) { return win_join(dir, "corvane-agent.exe"); }
std::string service_path(const std::string& dir) { return win_join(dir, "corvane-service.exe"); }

// The start context of a tool, then the failure text of a non-zero exit code, by the stream
// each tool writes its reason to.
Result<ToolOutput> start_tool(SetupSystem& sys, const std::string& exe, const std::vector<std::string>& args,
                              const std::string& start_context) {
  auto r = sys.run(tool_path(sys, exe), args);
  if (!r) return std::unexpected(r.error().context(start_context));
  return r;
}

bool same_path(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

}  // namespace

void Steps::announce(const std::string& label) {
  if (dry_) out_.stdout_line("[dry-run] " + label);
  else out_.log(Level::Info, kCommandsTarget, label);
}

void Steps::failed(const std::string& step, const Error& e) { failed_text(step + ": " + e.render()); }

void Steps::failed_text(const std::string& text) {
  out_.log(Level::Error, kCommandsTarget, text);
  failures_.push_back(text);
}

std::uint32_t Steps::report() {
  if (failures_.empty()) return 0;
  out_.log(Level::Error, kCommandsTarget, std::to_string(failures_.size()) + " step(s) failed:");
  for (const auto& f : failures_) out_.log(Level::Error, kCommandsTarget, "  - " + f);
  return 2;
}

std::string tool_path(SetupSystem& sys, const std::string& exe) { return win_join(sys.system_dir(), exe); }

Result<std::string> run_powercfg(SetupSystem& sys, const std::vector<std::string>& args) {
  auto r = start_tool(sys, "powercfg.exe", args, "starting powercfg");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0)
    return fail("powercfg " + joined(args) + " failed (" + exit_code_text(r->exit_code) + "): " + trim(tool_text(r->err)));
  return tool_text(r->out);
}

Result<ToolOutput> run_reg_exe(SetupSystem& sys, const std::vector<std::string>& args) {
  return start_tool(sys, "reg.exe", args, "running reg.exe");
}

Result<std::string> run_netsh(SetupSystem& sys, const std::vector<std::string>& args) {
  auto r = start_tool(sys, "netsh.exe", args, "starting netsh");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0)
    return fail("netsh " + joined(args) + " failed (" + exit_code_text(r->exit_code) + "): " + trim(tool_text(r->out)));
  return tool_text(r->out);
}

Result<std::string> run_certutil(SetupSystem& sys, const std::vector<std::string>& args) {
  auto r = start_tool(sys, "certutil.exe", args, "running certutil.exe");
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0)
    return fail("certutil " + (args.empty() ? std::string() : args[0]) + " failed: " + trim(tool_text(r->out)));
  return tool_text(r->out);
}

std::optional<std::string> user_data_dir(SetupSystem& sys) {
  auto v = sys.env("LOCALAPPDATA");
  if (!v || v->empty()) return std::nullopt;
  return win_join(win_join(*v, "velmora"), "Corvane");
}

Status delete_tree(SetupSystem& sys, const std::string& folder) {
  // Each folder is held while its entries go: a user who can write here cannot swap it for a
  // link to somewhere an administrator's deletes would reach.
  auto held = sys.hold_dir(folder);
  if (!held) return std::unexpected(held.error().context("opening " + folder));
  if (!*held) {
    // Nothing there, or a link or a file where the folder was: only that entry goes.
    if (auto r = sys.remove_entry(folder); !r) return std::unexpected(r.error().context("deleting " + folder));
    return {};
  }
  auto entries = (*held)->entries();
  if (!entries) return std::unexpected(entries.error().context("reading " + folder));
  for (const auto& e : *entries) {
    if (e.name == "setup.log") continue;
    const std::string path = win_join(folder, e.name);
    if (e.kind == SetupSystem::EntryKind::Dir) {
      if (auto r = delete_tree(sys, path); !r) return r;
    } else if (auto r = sys.remove_entry(path); !r) {
      return std::unexpected(r.error().context("deleting " + path));
    }
  }
  (*held)->remove();
  return {};
}

std::optional<std::string> sendto_dir(SetupSystem& sys) {
  auto v = sys.env("APPDATA");
  if (!v || v->empty()) return std::nullopt;
  return win_join(win_join(win_join(*v, "Microsoft"), "Windows"), "SendTo");
}

Status create_firewall_rule(SetupSystem& sys, Output& out, const std::string& program, bool include_domain) {
  auto com = sys.firewall_com_create(program, include_domain);
  if (com) return {};
  out.log(Level::Warn, "corvane_setup::firewall::sys",
          "firewall via COM failed (" + com.error().render() + "); falling back to netsh");
  (void)run_netsh(sys, netsh_delete_rule_args());
  auto add = run_netsh(sys, netsh_add_rule_args(program, include_domain));
  if (!add) return std::unexpected(add.error());
  return {};
}

Status remove_firewall_rule(SetupSystem& sys) {
  if (sys.firewall_com_remove()) return {};
  (void)run_netsh(sys, netsh_delete_rule_args());
  auto exists = sys.firewall_rule_exists();
  if (exists && *exists) return fail("firewall rule still present after removal attempt");
  return {};
}

namespace {
// A program that runs as an administrator must not come from a place users can change.
Status check_not_user_writable(SetupSystem& sys, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto entries = sys.access_entries(p);
    if (!entries) return std::unexpected(entries.error().context("reading the access list of " + p));
    if (grants_write_to_users(*entries))
      return fail(p + " can be changed by non-administrators; refusing to run it as an administrator");
  }
  return {};
}
}  // namespace

Status register_task(SetupSystem& sys, Output& out, const std::string& agent, const std::string& dir,
                     const std::optional<std::string>& user) {
  if (auto w = check_not_user_writable(sys, {dir, agent}); !w) return w;
  const std::string xml = task_xml(agent, dir, user);
  auto com = sys.register_task_com(xml);
  if (com) return {};
  out.log(Level::Warn, "corvane_setup::task",
          "task registration via COM failed (" + com.error().render() + "); falling back to schtasks");
  const std::string file = win_join(sys.temp_dir(), "corvane-task-" + std::to_string(sys.process_id()) + ".xml");
  if (auto w = sys.write_file(file, task_xml_file_bytes(xml)); !w)
    return std::unexpected(w.error().context("writing temporary task xml"));
  auto r = start_tool(sys, "schtasks.exe", {"/create", "/f", "/tn", std::string(kTaskName), "/xml", file},
                      "starting schtasks");
  (void)sys.remove_file(file);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0)
    return fail("schtasks /create failed (" + exit_code_text(r->exit_code) + "): " + trim(tool_text(r->err)));
  return {};
}

Result<bool> register_service(SetupSystem& sys, Output& out, const std::string& program) {
  const std::string name(kServiceName);
  if (!sys.is_file(program)) {
    out.log(Level::Warn, "corvane_setup::service", program + " not found; skipping service registration");
    return false;
  }
  if (auto parent = win_parent(program)) {
    if (auto w = check_not_user_writable(sys, {*parent, program}); !w) return std::unexpected(w.error());
  }
  const std::string wanted = "\"" + program + "\"";
  auto existing = sys.query_service(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    out.log(Level::Info, "corvane_setup::service", "service " + name + " already registered");
    // A registration left by an install elsewhere would keep starting the old program.
    if (service_path_needs_correction((*existing)->binary_path, wanted)) {
      if (auto c = sys.change_service_binary(name, wanted); !c)
        return std::unexpected(c.error().context("ChangeServiceConfigW"));
      out.log(Level::Info, "corvane_setup::service", "service " + name + " now runs " + wanted);
    }
  } else {
    if (auto c = sys.create_service({name, "Corvane Service",
                                     "Supervises the Corvane agent and handles the secure desktop (UAC, lock screen).",
                                     wanted});
        !c)
      return std::unexpected(c.error().context("CreateServiceW"));
    (void)sys.set_service_description(
        name, "Supervises the Corvane agent and handles the secure desktop (UAC, lock screen).");
  }
  // The service exits with an error when its supervisor dies; without restart actions the
  // secure desktop would stay unserved until the next boot.
  if (auto a = sys.set_service_restart_actions(name); !a)
    return std::unexpected(a.error().context("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)"));
  return true;
}

Result<bool> trust_certificate(SetupSystem& sys, const DriverCert& cert) {
  const std::string expected = normalize_thumbprint(cert.sha1);
  auto hashed = run_certutil(sys, {"-hashfile", cert.file, "SHA1"});
  if (!hashed) return std::unexpected(hashed.error());
  auto actual = certutil_hash(*hashed);
  if (!actual) return fail("could not read the certificate hash");
  if (*actual != expected)
    return fail("certificate " + cert.file + " has thumbprint " + *actual + ", expected " + expected + "; not importing it");
  if (run_certutil(sys, {"-store", "TrustedPublisher", expected})) return false;
  auto added = run_certutil(sys, {"-f", "-addstore", "TrustedPublisher", cert.file});
  if (!added) return std::unexpected(added.error());
  return true;
}

Status remove_trusted_certificate(SetupSystem& sys, const std::string& thumbprint) {
  const std::string t = normalize_thumbprint(thumbprint);
  if (!run_certutil(sys, {"-store", "TrustedPublisher", t})) return {};
  auto r = run_certutil(sys, {"-delstore", "TrustedPublisher", t});
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
const std::string kPolicyKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
}

Result<std::optional<std::uint32_t>> query_sas_policy(SetupSystem& sys) {
  auto r = run_reg_exe(sys, {"query", kPolicyKey, "/v", "SoftwareSASGeneration"});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return std::optional<std::uint32_t>();
  return reg_query_value(tool_text(r->out), "SoftwareSASGeneration");
}

Result<bool> ensure_sas_policy(SetupSystem& sys, Output& out) {
  auto q = query_sas_policy(sys);
  if (!q) return std::unexpected(q.error());
  if (*q) {
    out.log(Level::Info, "corvane_setup::sas_policy", "SoftwareSASGeneration is configured already, leaving it alone");
    return false;
  }
  auto r = run_reg_exe(sys, {"add", kPolicyKey, "/v", "SoftwareSASGeneration", "/t", "REG_DWORD", "/d", "1", "/f"});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return fail("reg add failed: " + trim(tool_text(r->err)));
  return true;
}

Status remove_sas_policy(SetupSystem& sys) {
  auto r = run_reg_exe(sys, {"delete", kPolicyKey, "/v", "SoftwareSASGeneration", "/f"});
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return {};
  auto q = query_sas_policy(sys);
  if (!q) return std::unexpected(q.error());
  if (!*q) return {};
  return fail("reg delete failed: " + trim(tool_text(r->err)));
}

Status restore_lid_action(SetupSystem& sys, Output& out, Steps& steps, const std::string& path) {
  auto bytes = sys.read_file(path);
  if (!bytes) return std::unexpected(bytes.error().context("reading " + path));
  if (!*bytes) return {};
  auto backup = parse_lid_backup(**bytes);
  if (!backup) return std::unexpected(backup.error().context("parsing " + path));
  const std::string scheme_arg = backup->scheme.empty() ? "SCHEME_CURRENT" : backup->scheme;
  const auto ac = lid_action_args(scheme_arg, "setacvalueindex", backup->ac);
  const auto dc = lid_action_args(scheme_arg, "setdcvalueindex", backup->dc);
  steps.announce("powercfg " + joined(ac));
  steps.announce("powercfg " + joined(dc));
  if (steps.dry()) {
    steps.announce("delete " + path);
    return {};
  }
  for (const auto* args : {&ac, &dc})
    if (auto r = run_powercfg(sys, *args); !r) return std::unexpected(r.error());
  std::optional<std::string> active;
  if (auto r = run_powercfg(sys, {"/getactivescheme"})) active = parse_scheme_guid(*r);
  if (backup->scheme.empty() || (active && ascii_iequal(*active, backup->scheme)))
    if (auto r = run_powercfg(sys, {"/setactive", scheme_arg}); !r) return std::unexpected(r.error());
  (void)sys.remove_file(path);
  out.log(Level::Info, kCommandsTarget,
          "lid action restored (ac=" + std::to_string(backup->ac) + ", dc=" + std::to_string(backup->dc) + ")");
  return {};
}

namespace {
void report_driver_outcome(Output& out, bool dry, const DriverSpec& spec, const DriverOutcome& o) {
  if (dry) {
    out.stdout_line("[dry-run]   " + spec.name + ": " +
                    (o.existed ? "device exists (not created again)" : "device will be created"));
    return;
  }
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  out.log(Level::Info, kCommandsTarget,
          "driver " + spec.name + ": created=" + b(o.created) + ", existed=" + b(o.existed) +
              ", reboot_required=" + b(o.reboot_required));
  if (o.reboot_required) out.log(Level::Warn, kCommandsTarget, "driver " + spec.name + " needs a reboot to finish");
}
}  // namespace

Result<std::uint32_t> cmd_install(SetupSystem& sys, Output& out, const SetupContext& ctx, const InstallArgs& a) {
  Steps steps(out, ctx.dry_run);
  const std::string& dir = ctx.install_dir;
  const std::string agent = agent_path(dir);
  steps.announce("install dir: " + dir);
  if (!sys.is_file(agent))
    out.log(Level::Warn, kCommandsTarget, agent + " not found (continuing; the task will start it once it exists)");
  auto read = read_manifest(sys, dir);
  if (!read) return std::unexpected(read.error());
  Manifest m = *read ? std::move(**read) : Manifest::create(dir, sys.now_unix());
  m.version = std::string(kSetupVersion);
  m.install_dir = dir;
  bool task_registered = false;

  if (!a.no_firewall) {
    steps.announce("create firewall rule " + std::string(kRuleName) + ": inbound UDP 47820,5353, " +
                   (a.include_domain ? "Private+Domain" : "Private") + " profile, program " + agent);
    if (!steps.dry()) {
      if (auto r = create_firewall_rule(sys, out, agent, a.include_domain)) m.firewall_rule = std::string(kRuleName);
      else steps.failed("firewall rule", r.error());
    }
  }
  if (!a.no_task) {
    steps.announce("register scheduled task " + std::string(kTaskName) + ": at logon of " +
                   a.task_user.value_or("any user") + ", highest privileges, runs " + agent);
    if (!steps.dry()) {
      if (auto r = register_task(sys, out, agent, dir, a.task_user)) {
        m.scheduled_task = std::string(kTaskName);
        task_registered = true;
      } else {
        steps.failed("scheduled task", r.error());
      }
    }
  }
  if (!a.no_sendto) {
    if (auto sendto = sendto_dir(sys)) {
      const std::string link = win_join(*sendto, kShortcutFile);
      steps.announce("create SendTo shortcut " + link + " -> " + agent + " send");
      if (!steps.dry()) {
        Status r = sys.create_dirs(*sendto);
        if (!r) r = std::unexpected(r.error().context("creating SendTo directory"));
        else r = sys.create_shortcut(link, agent, "send", "Send the selected files to the paired device with Corvane",
                                     win_parent(agent).value_or(""));
        if (r) m.send_to_shortcut = link;
        else steps.failed("SendTo shortcut", r.error());
      }
    } else {
      out.log(Level::Warn, kCommandsTarget, "%APPDATA% is not set; skipping the SendTo shortcut");
    }
  }
  if (!a.skip_drivers) {
    auto catalogue = load_driver_catalogue(sys, dir);
    if (!catalogue) {
      steps.failed_text("driver catalogue: " + catalogue.error().render());
    } else if (catalogue->empty()) {
      out.log(Level::Info, kCommandsTarget, "no driver catalogue; skipping drivers");
    } else {
      for (const auto& spec : *catalogue) {
        steps.announce("install driver " + quoted_form(spec.name) + ": " + spec.inf + " (hwid " + spec.hwid + ")");
        if (spec.trust_certificate) {
          steps.announce("trust publisher certificate " + spec.trust_certificate->file + " (SHA-1 " +
                         spec.trust_certificate->sha1 + ") for driver " + quoted_form(spec.name));
          if (!steps.dry()) {
            auto t = trust_certificate(sys, *spec.trust_certificate);
            if (!t) steps.failed("publisher trust", t.error());
            else if (*t) {
              const std::string tp = normalize_thumbprint(spec.trust_certificate->sha1);
              if (std::find(m.trusted_certs.begin(), m.trusted_certs.end(), tp) == m.trusted_certs.end())
                m.trusted_certs.push_back(tp);
            }
          }
        }
        const std::string step = "driver " + spec.name;
        bool copied = true;
        for (const auto& f : spec.files) {
          if (steps.dry()) {
            out.stdout_line("[dry-run]   copy " + f.from + " -> " + f.to);
            continue;
          }
          const std::string parent = win_parent(f.to).value_or(f.to);
          if (auto c = sys.create_dirs(parent); !c) {
            steps.failed(step, c.error().context("creating " + parent));
            copied = false;
            break;
          }
          if (auto c = sys.copy_file(f.from, f.to); !c) {
            steps.failed(step, c.error().context("copying " + f.from + " to " + f.to));
            copied = false;
            break;
          }
        }
        if (!copied) continue;
        auto outcome = sys.install_root_device(spec.inf, spec.hwid, spec.name, steps.dry());
        if (!outcome) {
          steps.failed(step, outcome.error());
          continue;
        }
        report_driver_outcome(out, steps.dry(), spec, *outcome);
        if (!steps.dry()) {
          DriverRecord rec{spec.name, spec.inf, spec.hwid, {}};
          for (const auto& f : spec.files) rec.files.push_back(f.to);
          m.record_driver(std::move(rec));
        }
      }
    }
  }
  if (!a.no_service) {
    const std::string program = service_path(dir);
    steps.announce("register service " + std::string(kServiceName) + " -> " + program + " (skipped if absent)");
    if (!steps.dry()) {
      auto r = register_service(sys, out, program);
      if (!r) {
        steps.failed("service", r.error());
      } else if (*r) {
        m.service = std::string(kServiceName);
        out.log(Level::Info, kCommandsTarget, "start service " + std::string(kServiceName));
        if (auto s = sys.start_service(std::string(kServiceName)); !s)
          out.log(Level::Warn, kCommandsTarget, "service did not start: " + s.error().render());
      }
    }
  }
  if (!a.no_sas_policy) {
    steps.announce("set policy SoftwareSASGeneration=1 if not configured (Ctrl+Alt+End support)");
    if (!steps.dry()) {
      auto r = ensure_sas_policy(sys, out);
      if (!r) steps.failed("SAS policy", r.error());
      else if (*r) m.sas_policy = true;
    }
  }
  if (steps.dry()) {
    steps.announce("write " + manifest_path(dir));
    if (!a.no_task && !a.no_start) steps.announce("start task " + std::string(kTaskName) + " now");
    return 0u;
  }
  if (auto w = write_manifest(sys, m, dir); !w) steps.failed("writing installed.json", w.error());
  if (!a.no_start && task_registered)
    if (auto s = sys.start_task(); !s)
      out.log(Level::Warn, kCommandsTarget, "could not start the agent task now: " + s.error().render());
  return steps.report();
}

Result<std::uint32_t> cmd_uninstall(SetupSystem& sys, Output& out, const SetupContext& ctx, const UninstallArgs& a) {
  const std::string& dir = ctx.install_dir;
  auto read = read_manifest(sys, dir);
  if (!read) return std::unexpected(read.error());
  const std::optional<Manifest>& m = *read;
  if (!m) out.log(Level::Info, kCommandsTarget, "no installed.json in " + dir + "; removing by well-known names");
  Steps steps(out, ctx.dry_run);

  steps.announce("stop and delete service " + std::string(kServiceName) + " (if registered)");
  if (!steps.dry())
    if (auto r = sys.delete_service(std::string(kServiceName)); !r) steps.failed("service", r.error());
  steps.announce("delete scheduled task " + std::string(kTaskName));
  if (!steps.dry())
    if (auto r = sys.delete_task(); !r) steps.failed("scheduled task", r.error());
  steps.announce("delete firewall rule " + std::string(kRuleName));
  if (!steps.dry())
    if (auto r = remove_firewall_rule(sys); !r) steps.failed("firewall rule", r.error());

  const std::string agent = agent_path(dir);
  if (sys.is_file(agent)) {
    steps.announce("remove the virtual camera \"Corvane Kamera\" (if registered)");
    if (!steps.dry()) {
      auto r = sys.run(agent, {"--unregister-camera"});
      if (!r) steps.failed("virtual camera", r.error().context("running the agent"));
      else if (r->exit_code != 0) steps.failed("virtual camera", Error(trim(tool_text(r->err))));
    }
  }

  // The shortcut: only a .lnk file inside the SendTo folder, whatever the manifest says.
  const auto sendto = sendto_dir(sys);
  std::optional<std::string> link;
  if (m && m->send_to_shortcut) {
    const std::string& recorded = *m->send_to_shortcut;
    const bool inside = sendto && win_parent(recorded) && same_path(*win_parent(recorded), *sendto) &&
                        ascii_lower(recorded).ends_with(".lnk");
    if (inside) link = recorded;
    else {
      out.log(Level::Warn, kCommandsTarget, "installed.json names " + recorded + " as the SendTo shortcut; not deleting it");
      if (sendto) link = win_join(*sendto, kShortcutFile);
    }
  } else if (sendto) {
    link = win_join(*sendto, kShortcutFile);
  }
  if (link) {
    steps.announce("delete SendTo shortcut " + *link);
    if (!steps.dry())
      if (auto r = sys.remove_file(*link); !r) steps.failed("SendTo shortcut", r.error().context("removing " + *link));
  }

  // Drivers: the manifest's first, then the catalogue's. A configuration file is deleted only
  // when the catalogue names it as a target: the manifest is a file users may have edited.
  struct Removal {
    std::string name, hwid;
    std::vector<std::string> files;
  };
  std::vector<Removal> removals;
  std::vector<DriverSpec> catalogue;
  if (auto c = load_driver_catalogue(sys, dir)) catalogue = std::move(*c);
  auto catalogue_target = [&](const std::string& path) {
    for (const auto& s : catalogue)
      for (const auto& f : s.files)
        if (same_path(f.to, path)) return true;
    return false;
  };
  if (m)
    for (const auto& d : m->drivers) {
      Removal r{d.name, d.hwid, {}};
      for (const auto& f : d.files) {
        if (catalogue_target(f)) r.files.push_back(f);
        else out.log(Level::Warn, kCommandsTarget, "installed.json lists " + f + " for driver " + d.name +
                                                       ", which the driver catalogue does not; not deleting it");
      }
      removals.push_back(std::move(r));
    }
  for (const auto& s : catalogue) {
    bool listed = false;
    for (const auto& r : removals) listed = listed || hwid_match(r.hwid, s.hwid);
    if (listed) continue;
    Removal r{s.name, s.hwid, {}};
    for (const auto& f : s.files) r.files.push_back(f.to);
    removals.push_back(std::move(r));
  }
  for (const auto& r : removals) {
    steps.announce("remove driver " + quoted_form(r.name) + " (hwid " + r.hwid + ") and its devices");
    auto removed = sys.remove_driver(r.hwid, steps.dry());
    if (!removed) steps.failed("driver " + r.name, removed.error());
    else if (steps.dry())
      out.stdout_line("[dry-run]   " + std::to_string(removed->devices) + " device(s), " +
                      std::to_string(removed->packages) + " package(s) found");
    else if (removed->reboot_required)
      out.log(Level::Warn, kCommandsTarget, "removing " + r.name + " needs a reboot to finish");
    for (const auto& f : r.files) {
      steps.announce("delete driver config file " + f);
      if (!steps.dry()) {
        (void)sys.remove_file(f);
        if (auto parent = win_parent(f)) sys.remove_dir_if_empty(*parent);
      }
    }
  }

  if (m)
    for (const auto& t : m->trusted_certs) {
      steps.announce("remove trusted publisher certificate " + t);
      if (!steps.dry())
        if (auto r = remove_trusted_certificate(sys, t); !r) steps.failed("publisher trust", r.error());
    }
  if (m && m->sas_policy) {
    steps.announce("remove policy SoftwareSASGeneration (created by the installer)");
    if (!steps.dry())
      if (auto r = remove_sas_policy(sys); !r) steps.failed("SAS policy", r.error());
  }
  if (auto local = user_data_dir(sys)) {
    const std::string backup = win_join(*local, "lid-backup.json");
    if (sys.is_file(backup))
      if (auto r = restore_lid_action(sys, out, steps, backup); !r) steps.failed("lid action", r.error());
  }
  if (auto pd = sys.env("ProgramData"); pd && !pd->empty()) {
    const std::string logon = win_join(win_join(win_join(*pd, "velmora"), "Corvane"), "logon");
    steps.announce("delete logon-screen profile " + logon);
    if (!steps.dry())
      if (auto r = delete_tree(sys, logon); !r) steps.failed("logon-screen profile", r.error().context("deleting " + logon));
  }
  if (a.purge_user_data) {
    std::vector<std::string> folders;
    if (auto roaming = sys.env("APPDATA"); roaming && !roaming->empty())
      folders.push_back(win_join(win_join(*roaming, "velmora"), "Corvane"));
    if (auto local = user_data_dir(sys)) folders.push_back(*local);
    for (const auto& f : folders) steps.announce("delete user data " + f);
    if (!steps.dry())
      for (const auto& f : folders)
        if (auto r = delete_tree(sys, f); !r) {
          steps.failed("user data", r.error());
          break;
        }
  }
  const std::string mpath = manifest_path(dir);
  if (steps.dry()) {
    out.stdout_line("[dry-run] delete " + mpath);
    return 0u;
  }
  if (steps.failures().empty())
    if (auto r = sys.remove_file(mpath); !r) steps.failed("removing installed.json", r.error());
  return steps.report();
}

namespace {
nlohmann::json status_item(const Result<bool>& r) {
  if (r) return {{"present", *r}};
  return {{"present", nullptr}, {"error", r.error().render()}};
}
}  // namespace

nlohmann::json cmd_status(SetupSystem& sys, const std::string& dir) {
  using nlohmann::json;
  json doc = json::object();
  auto read = read_manifest(sys, dir);
  json manifest;
  if (!read) manifest = {{"present", nullptr}, {"error", read.error().render()}};
  else if (!*read) manifest = {{"present", false}};
  else manifest = {{"present", true}, {"version", (*read)->version}, {"installed_at_unix", (*read)->installed_at_unix}};

  json task;
  if (auto t = sys.task_exists(); !t) task = {{"present", nullptr}, {"error", t.error().render()}};
  else if (!*t)
    task = {{"present", nullptr},
            {"note", "access denied (task is owned by an elevated principal); run elevated for an exact answer"}};
  else task = {{"present", **t}};

  json service;
  if (auto s = sys.query_service(std::string(kServiceName)); !s) service = {{"present", nullptr}, {"error", s.error().render()}};
  else if (!*s) service = {{"present", false}};
  else service = {{"present", true}, {"running", (*s)->state != ServiceState::Stopped}};

  json shortcut;
  if (auto sendto = sendto_dir(sys)) {
    const std::string link = win_join(*sendto, kShortcutFile);
    shortcut = {{"path", link}, {"present", sys.is_file(link)}};
  } else {
    shortcut = {{"path", nullptr}, {"present", nullptr}};
  }

  std::vector<std::pair<std::string, std::string>> drivers;
  if (read && *read)
    for (const auto& d : (*read)->drivers) drivers.emplace_back(d.name, d.hwid);
  if (auto c = load_driver_catalogue(sys, dir))
    for (const auto& s : *c) {
      bool listed = false;
      for (const auto& d : drivers) listed = listed || hwid_match(d.second, s.hwid);
      if (!listed) drivers.emplace_back(s.name, s.hwid);
    }
  json driver_items = json::array();
  for (const auto& [name, hwid] : drivers) {
    json item = status_item(sys.device_with_hwid_exists(hwid));
    item["name"] = name;
    item["hwid"] = hwid;
    driver_items.push_back(std::move(item));
  }

  const auto local = user_data_dir(sys);
  doc["version"] = kSetupVersion;
  doc["install_dir"] = dir;
  doc["elevated"] = sys.elevated();
  doc["files"] = {{"agent", sys.is_file(agent_path(dir))},
                  {"service", sys.is_file(service_path(dir))},
                  {"setup", sys.is_file(win_join(dir, "corvane-setup.exe"))}};
  doc["manifest"] = manifest;
  doc["firewall_rule"] = status_item(sys.firewall_rule_exists());
  doc["scheduled_task"] = task;
  doc["send_to_shortcut"] = shortcut;
  doc["service"] = service;
  doc["drivers"] = driver_items;
  doc["lid_backup_present"] = local ? sys.is_file(win_join(*local, "lid-backup.json")) : false;
  return doc;
}

Result<std::uint32_t> cmd_service(SetupSystem& sys, Output& out, const SetupContext& ctx, ServiceCmd cmd) {
  Steps steps(out, ctx.dry_run);
  const std::string name(kServiceName);
  const std::string program = service_path(ctx.install_dir);
  switch (cmd) {
    case ServiceCmd::Install: {
      steps.announce("register service " + name + " -> " + program);
      if (steps.dry()) return 0u;
      auto r = register_service(sys, out, program);
      if (!r) return std::unexpected(r.error());
      if (!*r) {
        out.stdout_line("corvane-agent.exe/corvane-service.exe: service executable not present, nothing registered");
        return 0u;
      }
      auto m = read_manifest(sys, ctx.install_dir);
      if (!m) return std::unexpected(m.error());
      Manifest man = *m ? std::move(**m) : Manifest::create(ctx.install_dir, sys.now_unix());
      man.service = name;
      (void)write_manifest(sys, man, ctx.install_dir);
      return 0u;
    }
    case ServiceCmd::Uninstall: {
      steps.announce("stop and delete service " + name);
      if (steps.dry()) return 0u;
      if (auto r = sys.delete_service(name); !r) return std::unexpected(r.error());
      if (auto m = read_manifest(sys, ctx.install_dir); m && *m) {
        Manifest man = std::move(**m);
        man.service.reset();
        (void)write_manifest(sys, man, ctx.install_dir);
      }
      return 0u;
    }
    case ServiceCmd::Start:
    case ServiceCmd::Stop: {
      const bool start = cmd == ServiceCmd::Start;
      steps.announce(std::string(start ? "start service " : "stop service ") + name);
      if (steps.dry()) return 0u;
      auto r = start ? sys.start_service(name) : sys.stop_service(name);
      if (!r) return std::unexpected(r.error());
      if (!*r) return fail("service " + name + " is not registered");
      return 0u;
    }
  }
  return 0u;
}

Result<std::uint32_t> cmd_driver_inspect(SetupSystem& sys, Output& out, const std::string& inf) {
  auto bytes = sys.read_file(inf);
  if (!bytes) return std::unexpected(bytes.error().context("reading " + inf));
  if (!*bytes) return fail("reading " + inf, "The system cannot find the file specified. (os error 2)");
  out.stdout_line(inf_report_json(parse_inf(decode_inf_text(**bytes))));
  return 0u;
}

std::string print_json_text(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cv::setup
