#pragma once
// installed.json: what install created, so that uninstall removes exactly that.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/error.hpp"
#include "setup/system.hpp"

namespace cv::setup {

struct DriverRecord {
  std::string name, inf, hwid;
  std::vector<std::string> files;
  bool operator==(const DriverRecord&) const = default;
};

struct Manifest {
  std::uint32_t schema = 1;
  std::string version;
  std::string install_dir;
  std::uint64_t installed_at_unix = 0;
  std::optional<std::string> firewall_rule, scheduled_task, send_to_shortcut, service;
  bool sas_policy = false;
  std::vector<std::string> trusted_certs;
  std::vector<DriverRecord> drivers;

  static Manifest create(const std::string& install_dir, std::uint64_t now_unix);
  void record_driver(DriverRecord record);
  bool operator==(const Manifest&) const = default;
};

std::string manifest_path(const std::string& install_dir);
std::string render_manifest(const Manifest& m);
Result<Manifest> parse_manifest(std::string_view text);
// None when there is no file.
Result<std::optional<Manifest>> read_manifest(SetupSystem& sys, const std::string& install_dir);
Status write_manifest(SetupSystem& sys, const Manifest& m, const std::string& install_dir);

}  // namespace cv::setup
