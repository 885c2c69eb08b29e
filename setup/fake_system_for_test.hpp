#pragma once
// A machine in memory for the setup sequences: files, environment, a service control manager,
// firewall, task, devices, and scripted tools. Every action is recorded in order.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "setup/commands.hpp"
#include "setup/system.hpp"
#include "setup/text.hpp"

namespace cv::setup::testing {

class RecordingOutput : public Output {
 public:
  std::vector<std::string> out, lines;
  void stdout_line(const std::string& line) override { out.push_back(line); }
  void log(Level level, const std::string&, const std::string& message) override {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    lines.push_back(std::string(names[static_cast<int>(level)]) + " " + message);
  }
  bool logged(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

class FakeSystem : public SetupSystem {
 public:
  // State.
  std::map<std::string, std::string> files;  // lower-cased path -> bytes
  std::set<std::string> dirs;
  std::map<std::string, std::string> environment{{"ProgramData", "C:\\ProgramData"},
                                                 {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                                                 {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
  std::map<std::string, std::vector<AccessEntry>> acls;  // lower-cased path
  std::optional<ServiceInfo> service;
  bool service_restart_actions = false;
  bool firewall_rule = false, firewall_domain = false;
  int firewall_rules = 0;
  bool task = false;
  std::string task_xml_registered;
  std::map<std::string, std::string> devices;  // lower-cased hwid -> name
  std::optional<std::uint32_t> sas_value;
  std::set<std::string> trusted;  // thumbprints
  bool elevated_flag = true;

  // Failure switches.
  bool com_firewall_fails = false, com_task_fails = false, firewall_com_remove_fails = false;
  bool task_delete_fails = false, manifest_write_fails = false;
  std::set<std::string> fail_tools;  // exe file names that cannot be started
  std::map<std::string, std::function<ToolOutput(const std::vector<std::string>&)>> tool_scripts;  // by exe name

  std::vector<std::string> actions;  // what changed or ran, in order

  static std::string key(const std::string& p) { return ascii_lower(p); }

  // SetupSystem.
  Result<std::optional<std::string>> read_file(const std::string& path) override {
    auto it = files.find(key(path));
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write_file(const std::string& path, const std::string& bytes) override {
    if (manifest_write_fails && path.ends_with("installed.json.tmp")) return fail("Access is denied. (os error 5)");
    files[key(path)] = bytes;
    actions.push_back("write " + path);
    return {};
  }
  Status rename_replace(const std::string& from, const std::string& to) override {
    auto it = files.find(key(from));
    if (it == files.end()) return fail("The system cannot find the file specified. (os error 2)");
    files[key(to)] = it->second;
    files.erase(it);
    actions.push_back("rename " + from + " -> " + to);
    return {};
  }
  Status remove_file(const std::string& path) override {
    if (files.erase(key(path))) actions.push_back("delete " + path);
    return {};
  }
  bool is_file(const std::string& path) override { return files.contains(key(path)); }
  Status create_dirs(const std::string& path) override {
    dirs.insert(key(path));
    return {};
  }
  Status copy_file(const std::string& from, const std::string& to) override {
    auto it = files.find(key(from));
    if (it == files.end()) return fail("The system cannot find the file specified. (os error 2)");
    files[key(to)] = it->second;
    actions.push_back("copy " + from + " -> " + to);
    return {};
  }
  void remove_dir_if_empty(const std::string& path) override {
    const std::string k = key(path) + "\\";
    for (const auto& [f, _] : files)
      if (f.starts_with(k)) return;
    if (dirs.erase(key(path))) actions.push_back("rmdir " + path);
  }
  // Links: lower-cased path -> the folder they point to (never entered by delete_tree).
  std::map<std::string, std::string> links;
  std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
    auto l = list_entries(path);
    if (after_list) after_list(path);
    return l;
  }
  std::optional<std::vector<DirEntry>> list_entries(const std::string& path) {
    const std::string k = key(path) + "\\";
    std::map<std::string, EntryKind> seen;
    auto add = [&](const std::string& p, EntryKind leaf) {
      if (!p.starts_with(k)) return;
      const std::string rest = p.substr(k.size());
      const auto cut = rest.find('\\');
      if (cut == std::string::npos) seen.emplace(rest, leaf);
      else seen.emplace(rest.substr(0, cut), EntryKind::Dir);
    };
    for (const auto& [f, _] : files) add(f, EntryKind::File);
    for (const auto& d : dirs) add(d, EntryKind::Dir);
    for (const auto& [l, _] : links) add(l, EntryKind::Link);
    bool exists = dirs.contains(key(path)) || !seen.empty();
    if (!exists) return std::nullopt;
    std::vector<DirEntry> out;
    for (const auto& [n, kind] : seen) out.push_back({n, kind});
    return out;
  }
  Status remove_entry(const std::string& path) override {
    if (links.erase(key(path))) {
      actions.push_back("unlink " + path);
      return {};
    }
    return remove_file(path);
  }
  // Called after each listing: a test can change the tree there, as another user could.
  std::function<void(const std::string&)> after_list;
  class FakeHeld : public HeldDir {
   public:
    FakeHeld(FakeSystem& sys, std::string path) : sys_(sys), path_(std::move(path)) {}
    Result<std::vector<DirEntry>> entries() override { return sys_.list_dir(path_).value_or(std::vector<DirEntry>()); }
    void remove() override { sys_.remove_dir(path_); }

   private:
    FakeSystem& sys_;
    std::string path_;
  };
  Result<std::unique_ptr<HeldDir>> hold_dir(const std::string& path) override {
    if (links.contains(key(path)) || files.contains(key(path))) return std::unique_ptr<HeldDir>();
    auto l = list_entries(path);
    if (!l) return std::unique_ptr<HeldDir>();
    actions.push_back("hold " + path);
    return std::unique_ptr<HeldDir>(std::make_unique<FakeHeld>(*this, path));
  }
  void remove_dir(const std::string& path) {
    const std::string k = key(path) + "\\";
    for (const auto& [f, _] : files)
      if (f.starts_with(k)) return;
    for (const auto& [l, _] : links)
      if (l.starts_with(k)) return;
    for (const auto& d : dirs)
      if (d.starts_with(k)) return;
    if (dirs.erase(key(path))) actions.push_back("rmdir " + path);
  }
  std::optional<std::string> env(const std::string& name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  std::string system_dir() override { return "C:\\Windows\\System32"; }
  std::uint64_t now_unix() override { return 1765000000; }
  bool elevated() override { return elevated_flag; }
  std::uint32_t process_id() override { return 4242; }
  std::string temp_dir() override { return "C:\\Users\\u\\AppData\\Local\\Temp"; }
  Result<std::vector<AccessEntry>> access_entries(const std::string& path) override {
    auto it = acls.find(key(path));
    if (it == acls.end()) return std::vector<AccessEntry>{{"S-1-5-18", 0x1F01FF, false}, {"S-1-5-32-545", 0x1200A9, false}};
    return it->second;
  }

  Result<std::optional<ServiceInfo>> query_service(const std::string&) override { return service; }
  Status create_service(const ServiceConfig& c) override {
    service = ServiceInfo{c.binary_path, ServiceState::Stopped};
    actions.push_back("create service " + c.name + " " + c.binary_path);
    return {};
  }
  Status change_service_binary(const std::string& name, const std::string& path) override {
    service->binary_path = path;
    actions.push_back("change service " + name + " " + path);
    return {};
  }
  Status set_service_description(const std::string&, const std::string&) override { return {}; }
  Status set_service_restart_actions(const std::string& name) override {
    service_restart_actions = true;
    actions.push_back("restart actions " + name);
    return {};
  }
  Result<bool> start_service(const std::string& name) override {
    if (!service) return false;
    service->state = ServiceState::Running;
    actions.push_back("start service " + name);
    return true;
  }
  Result<bool> stop_service(const std::string&) override {
    if (!service) return false;
    service->state = ServiceState::Stopped;
    return true;
  }
  Result<bool> delete_service(const std::string& name) override {
    if (!service) return false;
    service.reset();
    service_restart_actions = false;
    actions.push_back("delete service " + name);
    return true;
  }

  Status firewall_com_create(const std::string& program, bool include_domain) override {
    if (com_firewall_fails) return fail("CoCreateInstance(NetFwPolicy2)", "Class not registered (0x80040154)");
    firewall_rule = true;
    firewall_rules = 1;
    firewall_domain = include_domain;
    actions.push_back("firewall rule " + program + (include_domain ? " private+domain" : " private"));
    return {};
  }
  Status firewall_com_remove() override {
    if (firewall_com_remove_fails) return fail("CoCreateInstance(NetFwPolicy2)", "Class not registered (0x80040154)");
    if (firewall_rule) actions.push_back("remove firewall rule");
    firewall_rule = false;
    firewall_rules = 0;
    return {};
  }
  Result<bool> firewall_rule_exists() override { return firewall_rule; }
  Status register_task_com(const std::string& xml) override {
    if (com_task_fails) return fail("CoCreateInstance(TaskScheduler)", "Class not registered (0x80040154)");
    task = true;
    task_xml_registered = xml;
    actions.push_back("register task");
    return {};
  }
  Status start_task() override {
    if (!task) return fail("task not found", "The system cannot find the file specified. (0x80070002)");
    actions.push_back("start task");
    return {};
  }
  Status delete_task() override {
    if (task_delete_fails) return fail("ITaskFolder::DeleteTask", "Access is denied. (0x80070005)");
    if (task) actions.push_back("delete task");
    task = false;
    return {};
  }
  Result<std::optional<bool>> task_exists() override { return std::optional<bool>(task); }
  Status create_shortcut(const std::string& path, const std::string& target, const std::string& args,
                         const std::string&, const std::string&) override {
    files[key(path)] = "LNK " + target + " " + args;
    actions.push_back("shortcut " + path);
    return {};
  }
  Result<DriverOutcome> install_root_device(const std::string& inf, const std::string& hwid, const std::string& name,
                                            bool dry_run) override {
    if (!is_file(inf)) return fail("INF not found: " + inf, "The system cannot find the file specified. (os error 2)");
    DriverOutcome o;
    o.inf_path = inf;
    o.existed = devices.contains(key(trim(hwid)));
    if (dry_run) return o;
    if (!o.existed) {
      devices[key(trim(hwid))] = name;
      o.created = true;
      actions.push_back("create device " + hwid);
    }
    return o;
  }
  Result<DriverRemovalCount> remove_driver(const std::string& hwid, bool dry_run) override {
    DriverRemovalCount c;
    if (devices.contains(key(trim(hwid)))) {
      c.devices = 1;
      c.packages = 1;
      if (!dry_run) {
        devices.erase(key(trim(hwid)));
        actions.push_back("remove device " + hwid);
      }
    }
    return c;
  }
  Result<bool> device_with_hwid_exists(const std::string& hwid) override { return devices.contains(key(trim(hwid))); }

  // ToolRunner: the system's own tools by their full path, with default behaviour of a
  // Windows machine, unless a script says otherwise.
  Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    actions.push_back("run " + line);
    const std::string exe = ascii_lower(win_file_name(program));
    if (fail_tools.contains(exe)) return fail("The system cannot find the file specified. (os error 2)");
    if (auto it = tool_scripts.find(exe); it != tool_scripts.end()) return it->second(args);
    if (exe == "reg.exe") return reg(args);
    if (exe == "certutil.exe") return certutil(args);
    if (exe == "netsh.exe") {
      if (args.size() > 2 && args[2] == "add") {
        firewall_rule = true;
        firewall_rules = 1;
      }
      if (args.size() > 2 && args[2] == "delete") firewall_rule = false;
      return ToolOutput{0, "Ok.\r\n", ""};
    }
    if (exe == "schtasks.exe") {
      task = true;
      return ToolOutput{0, "SUCCESS: The scheduled task \"Corvane Agent\" has successfully been created.\r\n", ""};
    }
    if (exe == "powercfg.exe") return ToolOutput{0, "", ""};
    if (exe == "corvane-agent.exe") return ToolOutput{0, "Corvane Kamera removed\n", ""};
    return ToolOutput{1, "", "unknown program"};
  }

  std::map<std::string, std::string> cert_files_sha1;  // lower-cased path -> thumbprint

 private:
  ToolOutput reg(const std::vector<std::string>& a) {
    if (a[0] == "query") {
      if (!sas_value) return {1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
      char buf[64];
      std::snprintf(buf, sizeof buf, "0x%x", *sas_value);
      return {0, "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\r\n    "
                 "SoftwareSASGeneration    REG_DWORD    " + std::string(buf) + "\r\n\r\n", ""};
    }
    if (a[0] == "add") {
      sas_value = 1;
      return {0, "The operation completed successfully.\r\n", ""};
    }
    if (a[0] == "delete") {
      if (!sas_value) return {1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
      sas_value.reset();
      return {0, "The operation completed successfully.\r\n", ""};
    }
    return {1, "", "ERROR: Invalid syntax.\r\n"};
  }
  ToolOutput certutil(const std::vector<std::string>& a) {
    if (a[0] == "-hashfile") {
      auto it = cert_files_sha1.find(key(a[1]));
      if (it == cert_files_sha1.end()) return {0x80070002u, "CertUtil: -hashfile command FAILED: 0x80070002\r\n", ""};
      std::string spaced;
      for (std::size_t i = 0; i < it->second.size(); i += 2) spaced += (i ? " " : "") + it->second.substr(i, 2);
      return {0, "SHA1 hash of " + a[1] + ":\r\n" + spaced + "\r\nCertUtil: -hashfile command completed successfully.\r\n", ""};
    }
    if (a[0] == "-store") return trusted.contains(a[2]) ? ToolOutput{0, "ok", ""} : ToolOutput{0x80092004u, "not found", ""};
    if (a[0] == "-f" && a[1] == "-addstore") {
      trusted.insert(cert_files_sha1[key(a[3])]);
      return {0, "ok", ""};
    }
    if (a[0] == "-delstore") {
      trusted.erase(a[2]);
      return {0, "ok", ""};
    }
    return {1, "", ""};
  }
};

}  // namespace cv::setup::testing
