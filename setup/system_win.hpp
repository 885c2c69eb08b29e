#pragma once
// The setup tool's machine seam on Windows.
#include "setup/dispatch.hpp"
#include "setup/system.hpp"

namespace cv::setup {

class WinSetupSystem : public SetupSystem {
 public:
  Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args) override;
  Result<std::optional<std::string>> read_file(const std::string& path) override;
  Status write_file(const std::string& path, const std::string& bytes) override;
  Status rename_replace(const std::string& from, const std::string& to) override;
  Status remove_file(const std::string& path) override;
  bool is_file(const std::string& path) override;
  Status create_dirs(const std::string& path) override;
  Status copy_file(const std::string& from, const std::string& to) override;
  void remove_dir_if_empty(const std::string& path) override;
  Status remove_entry(const std::string& path) override;
  Result<std::unique_ptr<HeldDir>> hold_dir(const std::string& path) override;
  std::optional<std::string> env(const std::string& name) override;
  std::string system_dir() override;
  std::uint64_t now_unix() override;
  bool elevated() override;
  std::uint32_t process_id() override;
  std::string temp_dir() override;
  Result<std::vector<AccessEntry>> access_entries(const std::string& path) override;
  Result<std::optional<ServiceInfo>> query_service(const std::string& name) override;
  Status create_service(const ServiceConfig& config) override;
  Status change_service_binary(const std::string& name, const std::string& binary_path) override;
  Status set_service_description(const std::string& name, const std::string& text) override;
  Status set_service_restart_actions(const std::string& name) override;
  Result<bool> start_service(const std::string& name) override;
  Result<bool> stop_service(const std::string& name) override;
  Result<bool> delete_service(const std::string& name) override;
  Status firewall_com_create(const std::string& program, bool include_domain) override;
  Status firewall_com_remove() override;
  Result<bool> firewall_rule_exists() override;
  Status register_task_com(const std::string& xml) override;
  Status start_task() override;
  Status delete_task() override;
  Result<std::optional<bool>> task_exists() override;
  Status create_shortcut(const std::string& path, const std::string& target, const std::string& args,
                         const std::string& description, const std::string& workdir) override;
  Result<DriverOutcome> install_root_device(const std::string& inf, const std::string& hwid, const std::string& name,
                                            bool dry_run) override;
  Result<DriverRemovalCount> remove_driver(const std::string& hwid, bool dry_run) override;
  Result<bool> device_with_hwid_exists(const std::string& hwid) override;

  // Where the device operations log.
  void set_output(Output* out) { out_ = out; }

 private:
  Output* out_ = nullptr;
};

class WinSetupHost : public SetupHost {
 public:
  bool process_is_elevated() override;
  Result<std::uint32_t> relaunch_elevated(const std::string& parameters) override;
  bool is_relaunched_copy() override;
  void write_stderr(const std::string& text) override;
  Status com_initialize() override;
  void com_uninitialize() override;
  Result<std::string> executable_path() override;
  Result<std::string> current_dir() override;
};

// Holds the networks of the last listing, so that one of them can be switched afterwards.
class WinNetworkList : public NetworkList {
 public:
  WinNetworkList() = default;
  WinNetworkList(const WinNetworkList&) = delete;
  WinNetworkList& operator=(const WinNetworkList&) = delete;
  ~WinNetworkList() override;
  Result<std::vector<NetworkEntry>> connected() override;
  Status set_private(std::size_t index) override;
  void release() override;

 private:
  void* manager_ = nullptr;       // INetworkListManager
  std::vector<void*> networks_;  // INetwork
};

// "<system message> (0x8007xxxx)" for a Win32 error code.
std::string win_error_text(unsigned long code);

}  // namespace cv::setup
