#include "platform-windows/updates/installer_trust.hpp"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "platform/system_services.hpp"
#include "platform-windows/updates/error_text.hpp"

namespace cv::platform::win {
namespace {

PlatformError untrusted(std::string_view why) {
  return PlatformError::other(fmt::format("{}: {}", SystemServices::kUntrustedInstaller, why));
}

std::string trust_text(LONG status) {
  return "WinVerifyTrust: " + described_error(static_cast<DWORD>(status), static_cast<std::int32_t>(status));
}

}  // namespace

std::expected<Handle, PlatformError> hold_unchanged(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h) return std::unexpected(last_os_error("CreateFileW"));
  return h;
}

std::expected<std::string, PlatformError> verified_signer(HANDLE file, const std::wstring& path) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::expected<std::string, PlatformError> out = std::unexpected(PlatformError::other(trust_text(status)));
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (cert && cert->pCert && cert->pCert->pbCertEncoded && cert->pCert->cbCertEncoded > 0)
      out = std::string(reinterpret_cast<const char*>(cert->pCert->pbCertEncoded), cert->pCert->cbCertEncoded);
    else
      out = std::unexpected(PlatformError::other("WinVerifyTrust: no signer certificate"));
  }
  // The state of a verification is released by a second call, whatever the first one said.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

std::expected<void, PlatformError> check_same_publisher(HANDLE file, const std::wstring& path,
                                                        const std::wstring& reference) {
  auto own_file = hold_unchanged(reference);
  if (!own_file) return std::unexpected(untrusted("this program: " + own_file.error().display()));
  auto own = verified_signer(own_file->get(), reference);
  if (!own) return std::unexpected(untrusted("this program: " + own.error().display()));
  auto theirs = verified_signer(file, path);
  if (!theirs) return std::unexpected(untrusted(theirs.error().display()));
  if (*theirs != *own) return std::unexpected(untrusted("signed by another certificate than this program"));
  return {};
}

std::expected<std::wstring, PlatformError> own_program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_os_error("GetModuleFileNameW"));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return std::unexpected(PlatformError::other("program path too long"));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace cv::platform::win
