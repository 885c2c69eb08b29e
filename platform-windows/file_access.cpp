#include "platform-windows/file_access.hpp"

#include <windows.h>

#include "platform-windows/win.hpp"

namespace cv::platform::win {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kEpochDiff100ns = 116'444'736'000'000'000LL;

FileError file_error(DWORD e) {
  FileError err;
  err.text = system_message(hresult_from_win32(e));
  switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: err.kind = FileError::Kind::NotFound; break;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: err.kind = FileError::Kind::Exists; break;
    case ERROR_ACCESS_DENIED: err.kind = FileError::Kind::AccessDenied; break;
    default: err.kind = FileError::Kind::Other; break;
  }
  return err;
}
FileError last_error() { return file_error(::GetLastError()); }

class WinFile final : public OpenFile {
public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  std::expected<std::size_t, FileError> read(std::span<std::byte> buf) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_, buf.data(), want, &got, nullptr)) return std::unexpected(last_error());
    return got;
  }
  std::expected<void, FileError> write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      DWORD put = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
      if (!::WriteFile(h_, buf.data(), want, &put, nullptr)) return std::unexpected(last_error());
      if (put == 0) return std::unexpected(FileError::other("write zero"));
      buf = buf.subspan(put);
    }
    return {};
  }
  std::expected<void, FileError> seek(std::uint64_t pos) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(pos);
    if (!::SetFilePointerEx(h_, at, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
    return {};
  }
  std::expected<void, FileError> set_length(std::uint64_t len) override {
    LARGE_INTEGER here{};
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h_, zero, &here, FILE_CURRENT)) return std::unexpected(last_error());
    if (auto r = seek(len); !r) return r;
    if (!::SetEndOfFile(h_)) return std::unexpected(last_error());
    return seek(static_cast<std::uint64_t>(here.QuadPart));
  }
  std::expected<void, FileError> set_last_write_time(std::int64_t filetime) override {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(filetime) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(filetime) >> 32);
    if (!::SetFileTime(h_, nullptr, nullptr, &ft)) return std::unexpected(last_error());
    return {};
  }
  std::expected<void, FileError> close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return std::unexpected(last_error());
    return {};
  }

private:
  HANDLE h_;
};

}  // namespace

std::expected<bool, FileError> WinFileAccess::is_link(const fs::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(p.c_str(), &found);
  // A reparse point whose tag cannot be read is treated as a link: it is never followed.
  if (h == INVALID_HANDLE_VALUE) return true;
  ::FindClose(h);
  return (found.dwReserved0 & 0x20000000u) != 0;  // a name surrogate: symbolic link or junction
}

std::expected<fs::path, FileError> WinFileAccess::canonical(const fs::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      auto err = last_error();
      ::CloseHandle(h);
      return std::unexpected(err);
    }
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  ::CloseHandle(h);
  if (out.starts_with(L"\\\\?\\UNC\\")) out = L"\\\\" + out.substr(8);
  else if (out.starts_with(L"\\\\?\\")) out = out.substr(4);
  return fs::path(out);
}

std::expected<void, FileError> WinFileAccess::create_exclusive(const fs::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  ::CloseHandle(h);
  return {};
}

std::expected<std::unique_ptr<OpenFile>, FileError> WinFileAccess::open(const fs::path& p, OpenMode mode) {
  DWORD access = GENERIC_READ, share = FILE_SHARE_READ, disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::ReadShared: share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; break;
    case OpenMode::ReadWrite: access |= GENERIC_WRITE, disposition = OPEN_ALWAYS; break;
    case OpenMode::ReadWriteEmpty: access |= GENERIC_WRITE, disposition = CREATE_ALWAYS; break;
  }
  HANDLE h = ::CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return std::make_unique<WinFile>(h);
}

std::expected<std::int64_t, FileError> WinFileAccess::last_write_unix_ms(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::unexpected(last_error());
  const auto ft = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return (ft - kEpochDiff100ns) / 10'000;  // toward zero
}

std::expected<void, FileError> WinFileAccess::rename_over(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

std::expected<DirListing, FileError> WinFileAccess::list_dir(const fs::path& p) {
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileExW((p / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    // Only a folder without even "." and ".." has no first entry.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return DirListing{};
    return std::unexpected(last_error());
  }
  DirListing out;
  // A failed step is noted once and tried again: an entry that cannot be read leaves the rest of
  // the listing, while a listing that keeps failing ends.
  constexpr int kRetries = 3;
  for (bool next = true; next;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") out.entries.push_back(p / std::wstring(name));
    next = false;
    for (int failures = 0; failures <= kRetries; ++failures) {
      if (::FindNextFileW(h, &found)) {
        next = true;
        break;
      }
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      if (failures == 0) out.unreadable.push_back(file_error(e));
    }
  }
  ::FindClose(h);
  return out;
}

}  // namespace cv::platform::win
