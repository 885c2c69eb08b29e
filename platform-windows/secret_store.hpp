#pragma once
// Secrets protected with the Windows data protection API, for the current user or (for the
// logon-screen agent and its profile) for any account of this machine.
#include "platform/secret_store.hpp"

namespace cv::platform::win {

class DpapiSecretStore final : public SecretStore {
public:
  explicit DpapiSecretStore(bool local_machine) : local_machine_(local_machine) {}
  std::expected<Bytes, PlatformError> protect(const Bytes& data) const override;
  std::expected<Bytes, PlatformError> unprotect(const Bytes& blob) const override;
  bool local_machine() const override { return local_machine_; }

private:
  bool local_machine_;
};

}  // namespace cv::platform::win
