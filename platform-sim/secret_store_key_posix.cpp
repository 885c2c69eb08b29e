#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sodium.h>

#include "platform-sim/secret_store_key.hpp"

namespace cv::platform::sim {
namespace {

std::int64_t hresult_from_errno(int e) {
  return e > 0 ? static_cast<std::int32_t>(0x80070000u | (static_cast<unsigned>(e) & 0xffff)) : e;
}

PlatformError os_error(const char* operation, int e) {
  return PlatformError::os(hresult_from_errno(e), std::string(operation) + ": " + std::strerror(e));
}

bool read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::expected<Bytes, PlatformError> scope_key_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                                                   const char* operation, bool create) {
  Bytes k(kScopeKeyBytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool ok = read_exact(fd, k.data(), k.size());
      ::close(fd);
      if (!ok) return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": key file is damaged"));
      return k;
    }
    if (errno != ENOENT) return std::unexpected(os_error(operation, errno));
    if (!create) return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": The data is invalid."));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(operation, ec.value()));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(operation, errno));
    }
    randombytes_buf(k.data(), k.size());
    bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return std::unexpected(os_error(operation, e));
    }
    return k;
  }
  return std::unexpected(PlatformError::os(kKeyInvalidData, std::string(operation) + ": key file vanished"));
}

}  // namespace cv::platform::sim
