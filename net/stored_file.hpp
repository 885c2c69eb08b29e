#pragma once
// Reading the network layer's own files (identity.bin, peers.toml). Only a file that does not
// exist counts as absent; any other failure is an error, so a file that merely could not be
// read this time is never replaced by a fresh one. A file that was read but is damaged, or is
// larger than any this agent writes, is moved aside, never overwritten, so the user (or
// support) can still recover it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io.hpp"

namespace cv::net {

// What was done with a damaged file, for the engine's warning.
struct SetAside {
  // Where the file went; none when it could not be moved (`not_kept` says why) or, for a file
  // read in part, when the bounded file could not be written (`not_written` says why): it then
  // stays as it was and is read again at the next start.
  std::optional<std::filesystem::path> moved_to;
  std::string reason;
  // The file was read in part: what could be read is in use and was written back.
  bool partly = false;
  std::size_t kept = 0;          // peers in use
  std::size_t left_out = 0;      // entries that could not be read
  std::size_t beyond_bound = 0;  // peers past the bound of the list
  std::size_t duplicates = 0;    // entries of an id listed before
  std::size_t names_cut = 0;     // names cut to their bound or freed of control characters
  std::size_t names_repaired = 0;  // names with bytes that are not UTF-8, those replaced
  std::size_t cuts = 0;          // all of the last four
  // A file that was not read: how many peers it listed, where that could be told.
  std::optional<std::size_t> lost;
  std::optional<std::string> not_kept;
  std::optional<std::string> not_written;
};

// The whole file; nullopt when it does not exist. A file of more than `cap` bytes is not read:
// its error is one for which is_too_large holds.
std::expected<std::optional<std::string>, IoError> read_stored_file(const std::filesystem::path& path,
                                                                    std::uint64_t cap);
bool is_too_large(const IoError& e);

// Renames `path` aside to "<name>.damaged" (or "<name>.damaged-N"), within the bounded chain of
// kept copies: the copies kept longest ago give way.
std::expected<std::filesystem::path, IoError> move_damaged_aside(const std::filesystem::path& path);

IoError io_error_from(const std::error_code& ec, std::string_view what);

}  // namespace cv::net
