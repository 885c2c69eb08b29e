#pragma once
// Stand-in for the Windows data protection API: blobs are sealed with libsodium's secretbox
// under a per-scope key kept in a 0600 file, so a blob of one scope never opens in the other.
#include <filesystem>

#include "platform/secret_store.hpp"

namespace cv::platform::sim {

class SealedSecretStore final : public SecretStore {
public:
  // `key_dir` holds one key file per scope ("user.key", "machine.key"), created on first use.
  SealedSecretStore(std::filesystem::path key_dir, bool local_machine);

  std::expected<Bytes, PlatformError> protect(const Bytes& data) const override;
  std::expected<Bytes, PlatformError> unprotect(const Bytes& blob) const override;
  bool local_machine() const override { return local_machine_; }

private:
  std::expected<Bytes, PlatformError> key(const char* operation, bool create) const;

  std::filesystem::path key_dir_;
  bool local_machine_;
};

}  // namespace cv::platform::sim
