#include "platform-windows/profile_fs.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform-windows/win.hpp"

namespace cv::platform::win {

namespace {

constexpr std::string_view kTarget = "corvane_agent::logon::win";

std::string path_text(const std::filesystem::path& p) { return from_wide(p.native()); }

// The path itself, opened without following a link.
Handle open_no_follow(const std::filesystem::path& path, DWORD access) {
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

PlatformError path_error(const std::filesystem::path& path, DWORD err) {
  const auto hr = hresult_from_win32(err);
  return PlatformError::os(hr, fmt::format("{}: {}", path_text(path), system_message(hr)));
}

}  // namespace

std::filesystem::path machine_data_dir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH + 1);
  std::filesystem::path base = (n > 0 && n <= MAX_PATH) ? std::filesystem::path(std::wstring(buf, n))
                                                        : std::filesystem::path(L"C:\\ProgramData");
  return base / L"velmora" / L"Corvane";
}

std::expected<PathKind, PlatformError> inspect_path(const std::filesystem::path& path) {
  Handle h = open_no_follow(path, FILE_READ_ATTRIBUTES);
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return std::unexpected(path_error(path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(path_error(path, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File;
}

std::expected<void, PlatformError> refuse_links(const std::filesystem::path& base, const std::filesystem::path& path) {
  const auto rel = path.lexically_relative(base);
  if (rel.empty() || *rel.begin() == L"..") return std::unexpected(PlatformError::other(fmt::format("{} is outside {}", path_text(path), path_text(base))));
  std::filesystem::path at = base;
  auto check = [&](const std::filesystem::path& p) -> std::expected<bool, PlatformError> {
    auto kind = inspect_path(p);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == PathKind::Link) return std::unexpected(PlatformError::other(fmt::format("{} is a junction or symbolic link", path_text(p))));
    return *kind != PathKind::Missing;
  };
  auto exists = check(at);
  if (!exists) return std::unexpected(exists.error());
  for (const auto& part : rel) {
    if (part == L".") continue;
    if (!*exists) return {};
    at /= part;
    exists = check(at);
    if (!exists) return std::unexpected(exists.error());
  }
  return {};
}

std::expected<bool, PlatformError> remove_tree(const std::filesystem::path& path) {
  auto kind = inspect_path(path);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case PathKind::Missing: return false;
    case PathKind::File:
      if (!::DeleteFileW(path.c_str())) return std::unexpected(path_error(path, ::GetLastError()));
      return true;
    case PathKind::Link: {
      // A directory link is removed as a directory entry, a file link as a file: neither
      // touches the target.
      const DWORD attrs = ::GetFileAttributesW(path.c_str());
      const BOOL ok = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) ? ::RemoveDirectoryW(path.c_str())
                                                                                             : ::DeleteFileW(path.c_str());
      if (!ok) return std::unexpected(path_error(path, ::GetLastError()));
      return true;
    }
    case PathKind::Directory: break;
  }
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW((path / L"*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(path_error(path, err));
  } else {
    std::vector<std::wstring> names;
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    for (const auto& name : names) {
      auto r = remove_tree(path / name);
      if (!r) return std::unexpected(r.error());
    }
  }
  if (!::RemoveDirectoryW(path.c_str())) return std::unexpected(path_error(path, ::GetLastError()));
  return true;
}

std::expected<bool, PlatformError> is_owned_by_system_or_admins(const std::filesystem::path& path) {
  Handle h = open_no_follow(path, READ_CONTROL);
  if (!h) return std::unexpected(path_error(path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(PlatformError::other(fmt::format("{} is a junction or symbolic link", path_text(path))));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(os_error("GetSecurityInfo", rc));
  wchar_t* text = nullptr;
  const bool converted = owner && ::ConvertSidToStringSidW(owner, &text);
  std::string sid = converted ? from_wide(text) : std::string();
  if (text) ::LocalFree(text);
  ::LocalFree(sd);
  if (!converted) return std::unexpected(PlatformError::other("owner SID not readable"));
  return sid == kSystemSid || sid == kAdministratorsSid;
}

void set_owner_administrators(const std::filesystem::path& path) {
  PSID admins = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) return;
  Handle h = open_no_follow(path, WRITE_OWNER);
  const DWORD rc = h ? ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr)
                     : ::GetLastError();
  ::LocalFree(admins);
  if (rc != ERROR_SUCCESS) CV_LOG_DEBUG(kTarget, "cannot set owner", "file", path_text(path), "code", static_cast<unsigned long>(rc));
}

}  // namespace cv::platform::win
