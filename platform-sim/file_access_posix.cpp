#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform-sim/file_access_sim.hpp"

namespace cv::platform::sim {
namespace {

namespace fs = std::filesystem;

FileError from_errno(int e) {
  FileError err;
  err.text = std::strerror(e);
  switch (e) {
    case ENOENT: case ENOTDIR: err.kind = FileError::Kind::NotFound; break;
    case EEXIST: err.kind = FileError::Kind::Exists; break;
    case EACCES: case EPERM: err.kind = FileError::Kind::AccessDenied; break;
    default: err.kind = FileError::Kind::Other; break;
  }
  return err;
}

// FILETIME scale: 100 ns since 1601; the Unix epoch lies 11,644,473,600 s later.
constexpr std::int64_t kEpochDiff100ns = 116'444'736'000'000'000LL;

class PosixFile final : public OpenFile {
public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<std::size_t, FileError> read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(from_errno(errno));
    }
  }
  std::expected<void, FileError> write(std::span<const std::byte> buf) override {
    while (!buf.empty()) {
      const ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(from_errno(errno));
      }
      if (n == 0) return std::unexpected(FileError::other("write zero"));
      buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, FileError> seek(std::uint64_t pos) override {
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return std::unexpected(from_errno(errno));
    return {};
  }
  std::expected<void, FileError> set_length(std::uint64_t len) override {
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return std::unexpected(from_errno(errno));
    return {};
  }
  std::expected<void, FileError> set_last_write_time(std::int64_t filetime) override {
    const std::int64_t since_unix = filetime - kEpochDiff100ns;
    std::int64_t secs = since_unix / 10'000'000;
    std::int64_t rest = since_unix % 10'000'000;
    if (rest < 0) rest += 10'000'000, --secs;
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[1].tv_sec = static_cast<time_t>(secs);
    times[1].tv_nsec = static_cast<long>(rest * 100);
    if (::futimens(fd_, times) != 0) return std::unexpected(from_errno(errno));
    return {};
  }
  std::expected<void, FileError> close() override {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(from_errno(errno));
    return {};
  }

private:
  int fd_;
};

class HostFileAccess final : public FileAccess {
public:
  std::expected<bool, FileError> is_link(const fs::path& p) override {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
    return S_ISLNK(st.st_mode);
  }
  std::expected<fs::path, FileError> canonical(const fs::path& p) override {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected(from_errno(errno));
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
  std::expected<void, FileError> create_exclusive(const fs::path& p) override {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(from_errno(errno));
    ::close(fd);
    return {};
  }
  std::expected<std::unique_ptr<OpenFile>, FileError> open(const fs::path& p, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      // Not waiting for a writer, should the name be a named pipe.
      case OpenMode::ReadShared: flags |= O_RDONLY | O_NONBLOCK; break;
      case OpenMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::ReadWriteEmpty: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    const int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return std::unexpected(from_errno(errno));
    if (mode == OpenMode::ReadShared) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(from_errno(e));
      }
      // Only files are read: a pipe, a socket or a device has no content to send as a file has
      // on Windows, where a folder holds nothing else. A socket already fails to open so.
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(from_errno(S_ISDIR(st.st_mode) ? EISDIR : ENXIO));
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return std::make_unique<PosixFile>(fd);
  }
  std::expected<std::int64_t, FileError> last_write_unix_ms(const fs::path& p) override {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(from_errno(errno));
    // Toward zero, as the whole milliseconds of a signed count.
    const auto ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return static_cast<std::int64_t>(ns / 1'000'000);
  }
  std::expected<void, FileError> rename_over(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(from_errno(errno));
    return {};
  }
  std::expected<DirListing, FileError> list_dir(const fs::path& p) override {
    DIR* dir = ::opendir(p.c_str());
    if (!dir) return std::unexpected(from_errno(errno));
    DirListing out;
    // A failed read is noted once and tried again: an entry that cannot be read leaves the rest
    // of the listing, while a stream that keeps failing ends it.
    for (int failures = 0; failures <= kListRetries;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        if (errno == 0) break;
        if (failures++ == 0) out.unreadable.push_back(from_errno(errno));
        continue;
      }
      failures = 0;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      out.entries.push_back(p / name);
    }
    ::closedir(dir);
    return out;
  }

private:
  static constexpr int kListRetries = 3;
};

}  // namespace

std::shared_ptr<FileAccess> make_host_file_access() { return std::make_shared<HostFileAccess>(); }

}  // namespace cv::platform::sim
