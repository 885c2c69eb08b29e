#include "platform-windows/secret_store.hpp"

#include <windows.h>
#include <dpapi.h>

#include <string_view>

#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

// Mixed into every protect and unprotect, so that a blob made by some other program with the
// same account does not open here by accident.
constexpr std::string_view kEntropy = "velmora.corvane.device.secret";
static_assert(kEntropy.size() == 29);

DATA_BLOB entropy_blob() {
  return DATA_BLOB{static_cast<DWORD>(kEntropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy.data()))};
}

Bytes take_blob(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  if (out.pbData) ::LocalFree(out.pbData);
  return bytes;
}

}  // namespace

std::expected<Bytes, PlatformError> DpapiSecretStore::protect(const Bytes& data) const {
  BYTE none = 0;
  DATA_BLOB in{static_cast<DWORD>(data.size()), data.empty() ? &none : const_cast<BYTE*>(data.data())};
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB out{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (local_machine_) flags |= CRYPTPROTECT_LOCAL_MACHINE;
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, flags, &out)) {
    return std::unexpected(last_os_error("CryptProtectData"));
  }
  return take_blob(out);
}

std::expected<Bytes, PlatformError> DpapiSecretStore::unprotect(const Bytes& blob) const {
  if (blob.empty()) return std::unexpected(PlatformError::other("DPAPI blob is empty"));
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(last_os_error("CryptUnprotectData"));
  }
  return take_blob(out);
}

}  // namespace cv::platform::win
