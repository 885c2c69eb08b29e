#pragma once
// The one way persistent files are written: the bytes go to a temporary sibling (the
// target's extension replaced by "tmp"), are flushed to disk, and the sibling is renamed
// over the target, so a crash leaves either the old file or the new one, never a torn one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace cv {

// The temporary sibling used for `target`: "config.toml" -> "config.tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Creates the parent folder, writes `bytes` to the temporary sibling, flushes it, and
// renames it over `target`. A failure leaves the old target untouched and removes the
// temporary sibling.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);

// The same through the temporary sibling `temp` of the caller's choice.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                                       std::string_view bytes);

// Writes `bytes` to `path` (created or truncated) and flushes it to disk. A failure removes
// the half-written file, so that a full disk is not left fuller.
std::expected<void, std::error_code> write_file_flushed(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to`, replacing it, and makes the rename durable.
std::expected<void, std::error_code> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file. A missing file gives errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The same for a text file: a leading UTF-8 byte order mark is read past.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace cv
