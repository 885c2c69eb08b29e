#include "base/atomic_file.hpp"

#include <cerrno>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace cv {
namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  if (tmp == target) tmp += ".tmp";  // a target already named "*.tmp"
  return tmp;
}

namespace {
std::error_code last_error() {
#ifdef _WIN32
  return {static_cast<int>(::GetLastError()), std::system_category()};
#else
  return {errno, std::generic_category()};
#endif
}

#ifdef _WIN32
std::expected<void, std::error_code> write_and_flush(const fs::path& path, std::string_view bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::error_code ec;
  while (!bytes.empty() && !ec) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) ec = last_error();
    bytes.remove_prefix(written);
  }
  if (!ec && !::FlushFileBuffers(h)) ec = last_error();
  ::CloseHandle(h);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}
#else
std::expected<void, std::error_code> write_and_flush(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  // Make the rename itself durable.
  fs::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
#endif
}  // namespace

std::expected<void, std::error_code> write_file_flushed(const fs::path& path, std::string_view bytes) {
  auto written = write_and_flush(path, bytes);
  if (!written) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return written;
}

std::expected<void, std::error_code> rename_over(const fs::path& from, const fs::path& to) { return replace(from, to); }

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, atomic_temp_path(target), bytes);
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, const fs::path& temp, std::string_view bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  if (auto r = write_file_flushed(temp, bytes); !r) return r;
  if (auto r = replace(temp, target); !r) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return r;
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::error_code st_ec;
  auto st = fs::status(path, st_ec);
  if (st.type() == fs::file_type::not_found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (st_ec) return std::unexpected(st_ec);  // e.g. permission denied on the folder: not "absent"
  // A folder or a pipe in place of the file must not be read: one throws, the other blocks.
  if (st.type() == fs::file_type::directory) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!st_ec && st.type() != fs::file_type::regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : EACCES, std::generic_category()));
  std::string out;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(out.data(), size);
    if (!in) return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  return out;
}

std::expected<std::string, std::error_code> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (text && text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
  return text;
}

}  // namespace cv
