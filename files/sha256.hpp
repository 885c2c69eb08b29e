#pragma once
// SHA-256 of a file: update packages and received files are checked against it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace cv::files {

using Sha256 = std::array<std::uint8_t, 32>;

// Reads the file in pieces of 262144 bytes; a file that cannot be opened or read gives the
// system's error.
std::expected<Sha256, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace cv::files
