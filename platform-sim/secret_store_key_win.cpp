// The Windows build runs the sealed store in tests: the key file is created new, with an access
// list for this user alone, and flushed before use.
#include <windows.h>
#include <sddl.h>

#include <string>

#include <fmt/format.h>
#include <sodium.h>

#include "platform-sim/secret_store_key.hpp"

namespace cv::platform::sim {
namespace {

PlatformError os_error(const char* operation, DWORD e) {
  const auto hr = e > 0 ? static_cast<std::int32_t>(0x80070000u | (e & 0xffff)) : static_cast<std::int32_t>(e);
  return PlatformError::os(hr, fmt::format("{}: Windows error {}", operation, e));
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// "D:P(A;;FA;;;<this user>)": nobody else may open the key.
std::wstring own_only_sddl() {
  HANDLE token = nullptr;
  std::wstring sddl;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sddl;
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::string buf(need, '\0');
  if (need && ::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return sddl;
}

}  // namespace

std::expected<Bytes, PlatformError> scope_key_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                   const char* operation, bool create) {
  Bytes k(kScopeKeyBytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      Handle f{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
      if (f.h != INVALID_HANDLE_VALUE) {
        DWORD got = 0;
        if (!::ReadFile(f.h, k.data(), static_cast<DWORD>(k.size()), &got, nullptr) || got != k.size()) {
          return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": key file is damaged"));
        }
        return k;
      }
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return std::unexpected(os_error(operation, err));
    }
    if (!create) return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": The data is invalid."));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(operation, static_cast<DWORD>(ec.value())));
    const std::wstring sddl = own_only_sddl();
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return std::unexpected(os_error(operation, ::GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    Handle f{::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    ::LocalFree(sd);
    if (f.h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS) continue;
      return std::unexpected(os_error(operation, err));
    }
    randombytes_buf(k.data(), k.size());
    DWORD wrote = 0;
    const bool ok = ::WriteFile(f.h, k.data(), static_cast<DWORD>(k.size()), &wrote, nullptr) && wrote == k.size() &&
                    ::FlushFileBuffers(f.h);
    const DWORD err = ::GetLastError();
    if (!ok) {
      ::CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      ::DeleteFileW(path.c_str());
      return std::unexpected(os_error(operation, err));
    }
    return k;
  }
  return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": key file vanished"));
}

}  // namespace cv::platform::sim
