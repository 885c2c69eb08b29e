#pragma once
// drivers\drivers.json: the driver packages that install sets up.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/error.hpp"
#include "setup/system.hpp"

namespace cv::setup {

struct DriverFile {
  std::string from, to;
};
struct DriverCert {
  std::string file, sha1;
};
struct DriverSpec {
  std::string name, inf, hwid;
  std::vector<DriverFile> files;
  std::optional<DriverCert> trust_certificate;
};

// Catalogue paths: relative and inside the install folder (no drive, share, root or "..").
bool is_catalogue_relative(std::string_view path);

// The enabled entries of the catalogue text, paths resolved against the install folder.
Result<std::vector<DriverSpec>> parse_driver_catalogue(std::string_view text, const std::string& install_dir);
// Empty when there is no catalogue.
Result<std::vector<DriverSpec>> load_driver_catalogue(SetupSystem& sys, const std::string& install_dir);

}  // namespace cv::setup
