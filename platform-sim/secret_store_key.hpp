#pragma once
// The key file of one scope of the sealed secret store: read when present, created (with
// access for this user only) when absent and a caller may create it.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/secret_store.hpp"

namespace cv::platform::sim {

inline constexpr std::size_t kScopeKeyBytes = 32;
inline constexpr std::int64_t kKeyInvalidData = static_cast<std::int32_t>(0x8007000D);

// When two stores race to create the key, one wins and the other reads its key. Without a key
// nothing was ever sealed for the scope, so a caller that only opens blobs never creates one.
std::expected<Bytes, PlatformError> scope_key_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                   const char* operation, bool create);

}  // namespace cv::platform::sim
