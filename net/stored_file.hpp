#pragma once
// Reading the network layer's own files (identity.bin, peers.toml). Only a file that does not
// exist counts as absent; any other failure is an error, so a file that merely could not be
// read this time is never replaced by a fresh one. A file that was read but is damaged is
// moved aside, never overwritten, so the user (or support) can still recover it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io.hpp"

namespace cv::net {

// What was done with a damaged file: where it went and why, for the engine's warning.
struct SetAside {
  std::filesystem::path moved_to;
  std::string reason;
  // The file was read in part: what could be read is in use and was written back.
  bool partly = false;
  std::size_t left_out = 0;  // entries that could not be read
  std::size_t cut = 0;       // cuts to the bounds
};

// The whole file; nullopt when it does not exist.
std::expected<std::optional<std::string>, IoError> read_stored_file(const std::filesystem::path& path);

// Renames `path` to "<name>.damaged" (or "<name>.damaged-N" when that exists already).
std::expected<std::filesystem::path, IoError> move_damaged_aside(const std::filesystem::path& path);

IoError io_error_from(const std::error_code& ec, std::string_view what);

}  // namespace cv::net
