#pragma once
// Protects small secrets (the device identity) for the current user or for this machine.
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/error.hpp"

namespace cv::platform {

using Bytes = std::vector<std::uint8_t>;

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // The plain bytes may be empty; the blob never is.
  virtual std::expected<Bytes, PlatformError> protect(const Bytes& data) const = 0;
  // An empty blob is refused with "DPAPI blob is empty"; a blob of another scope fails.
  virtual std::expected<Bytes, PlatformError> unprotect(const Bytes& blob) const = 0;
  virtual bool local_machine() const = 0;
};

}  // namespace cv::platform
