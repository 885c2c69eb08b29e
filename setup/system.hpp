#pragma once
// What the setup commands need of the machine: files, environment, tools, and the Windows
// objects they create and remove. The Windows build implements it on the system's own
// interfaces; the tests use a recording fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/error.hpp"

namespace cv::setup {

struct ToolOutput {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a program given by its full path, arguments separate, output captured, no input.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // An error only when the program cannot be started (the system's error text).
  virtual Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// One allow entry of a file's access list, as far as the write check needs it.
struct AccessEntry {
  std::string sid;          // "S-1-5-32-545"
  std::uint32_t mask = 0;   // access rights granted
  bool inherit_only = false;
};

enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

struct ServiceInfo {
  std::string binary_path;  // as registered, quotes included
  ServiceState state = ServiceState::Stopped;
};

struct ServiceConfig {
  std::string name, display_name, description, binary_path;
};

struct DriverOutcome {
  bool existed = false, created = false, reboot_required = false;
  // The INF the call used: its canonical full path, without the verbatim prefix.
  std::string inf_path;
};
struct DriverRemovalCount {
  std::uint64_t devices = 0, packages = 0;
  bool reboot_required = false;
};

class SetupSystem : public ToolRunner {
 public:
  // Files (Windows paths). read_file: none when the file or a folder on its path is missing.
  virtual Result<std::optional<std::string>> read_file(const std::string& path) = 0;
  virtual Status write_file(const std::string& path, const std::string& bytes) = 0;
  virtual Status rename_replace(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing one is success.
  virtual Status remove_file(const std::string& path) = 0;
  virtual bool is_file(const std::string& path) = 0;
  virtual Status create_dirs(const std::string& path) = 0;
  virtual Status copy_file(const std::string& from, const std::string& to) = 0;
  virtual void remove_dir_if_empty(const std::string& path) = 0;
  // A folder's entry, classified by its own attributes: a symbolic link or junction is a
  // Link, whatever it points to.
  enum class EntryKind { File, Dir, Link };
  struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
  };
  // Removes a file or a link itself (never what a link points to), through a handle opened on
  // the entry itself; a missing one is success.
  virtual Status remove_entry(const std::string& path) = 0;
  // A folder held open for deletion: while held it cannot be renamed, removed or replaced by a
  // link, so whatever is deleted below it stays below it. remove() deletes the folder itself
  // when it is empty; a failure is ignored.
  class HeldDir {
   public:
    virtual ~HeldDir() = default;
    // The entries, read through the held handle.
    virtual Result<std::vector<DirEntry>> entries() = 0;
    virtual void remove() = 0;
  };
  // None when nothing is there or the path is no real folder (a link or a file).
  virtual Result<std::unique_ptr<HeldDir>> hold_dir(const std::string& path) = 0;

  virtual std::optional<std::string> env(const std::string& name) = 0;
  virtual std::string system_dir() = 0;  // C:\Windows\System32
  virtual std::uint64_t now_unix() = 0;
  virtual bool elevated() = 0;
  virtual std::uint32_t process_id() = 0;
  virtual std::string temp_dir() = 0;

  // The allow entries of a file's or folder's access list.
  virtual Result<std::vector<AccessEntry>> access_entries(const std::string& path) = 0;

  // Service control manager. query_service: none when the service is not registered.
  virtual Result<std::optional<ServiceInfo>> query_service(const std::string& name) = 0;
  virtual Status create_service(const ServiceConfig& config) = 0;
  virtual Status change_service_binary(const std::string& name, const std::string& binary_path) = 0;
  virtual Status set_service_description(const std::string& name, const std::string& text) = 0;
  // Restart after 5 s, 30 s and 60 s; the failure count resets after a day.
  virtual Status set_service_restart_actions(const std::string& name) = 0;
  virtual Result<bool> start_service(const std::string& name) = 0;
  virtual Result<bool> stop_service(const std::string& name) = 0;
  virtual Result<bool> delete_service(const std::string& name) = 0;

  // Firewall and task through COM; the commands fall back to netsh and schtasks.
  virtual Status firewall_com_create(const std::string& program, bool include_domain) = 0;
  virtual Status firewall_com_remove() = 0;
  virtual Result<bool> firewall_rule_exists() = 0;
  virtual Status register_task_com(const std::string& xml) = 0;
  virtual Status start_task() = 0;
  virtual Status delete_task() = 0;
  // Present true, absent false; an error when the answer is unknown (access denied: note).
  virtual Result<std::optional<bool>> task_exists() = 0;
  virtual Status create_shortcut(const std::string& path, const std::string& target, const std::string& args,
                                 const std::string& description, const std::string& workdir) = 0;

  // Devices and driver packages.
  virtual Result<DriverOutcome> install_root_device(const std::string& inf, const std::string& hwid,
                                                    const std::string& name, bool dry_run) = 0;
  virtual Result<DriverRemovalCount> remove_driver(const std::string& hwid, bool dry_run) = 0;
  virtual Result<bool> device_with_hwid_exists(const std::string& hwid) = 0;
};

}  // namespace cv::setup
