#pragma once
// The few file-system operations that file transfer needs to behave alike on every machine:
// whether an object is a link (a symbolic link or a junction), a resolved path, exclusive
// creation, opening a file while other programs keep it open, its last-write time, a rename
// that replaces the target, and a folder listing that goes on past an entry it cannot read. Everything else goes through std::filesystem. Every call
// blocks and is made from blocking jobs only; implementations are usable from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cv::platform {

struct FileError {
  enum class Kind { NotFound, Exists, AccessDenied, Other };
  Kind kind = Kind::Other;
  std::string text;  // the system's own text
  static FileError other(std::string t) { return {Kind::Other, std::move(t)}; }
};

// One open file; it is closed when dropped. One thread uses it at a time.
class OpenFile {
public:
  virtual ~OpenFile() = default;
  // At the current position; fewer bytes than asked only at the end of the file (0 there).
  virtual std::expected<std::size_t, FileError> read(std::span<std::byte> buf) = 0;
  // At the current position; all of `buf` or an error.
  virtual std::expected<void, FileError> write(std::span<const std::byte> buf) = 0;
  virtual std::expected<void, FileError> seek(std::uint64_t pos) = 0;
  virtual std::expected<void, FileError> set_length(std::uint64_t len) = 0;
  // In 100-nanosecond steps since 1601-01-01 UTC; creation and access times are kept.
  virtual std::expected<void, FileError> set_last_write_time(std::int64_t filetime) = 0;
  virtual std::expected<void, FileError> close() = 0;
};

enum class OpenMode {
  ReadShared,       // reading; others may go on reading, writing and deleting it
  ReadWrite,        // reading and writing, created when missing, content kept
  ReadWriteEmpty,   // reading and writing, created when missing, cut to length 0
};

// One folder's listing: the full path of every entry but "." and "..", in the system's order,
// and the reason for each entry that could not be read and is left out.
struct DirListing {
  std::vector<std::filesystem::path> entries;
  std::vector<FileError> unreadable;
};

class FileAccess {
public:
  virtual ~FileAccess() = default;
  // A link of either kind, looked at without following it; NotFound when there is nothing.
  virtual std::expected<bool, FileError> is_link(const std::filesystem::path& p) = 0;
  // The absolute path with every link and junction resolved; the object must exist.
  virtual std::expected<std::filesystem::path, FileError> canonical(const std::filesystem::path& p) = 0;
  // A new empty file; Exists when the name is taken by anything, AccessDenied as the system says.
  virtual std::expected<void, FileError> create_exclusive(const std::filesystem::path& p) = 0;
  virtual std::expected<std::unique_ptr<OpenFile>, FileError> open(const std::filesystem::path& p, OpenMode mode) = 0;
  // Milliseconds since 1970-01-01 UTC (negative before), the fraction dropped toward zero; of
  // the object itself, not of a link's target.
  virtual std::expected<std::int64_t, FileError> last_write_unix_ms(const std::filesystem::path& p) = 0;
  // Moves `from` onto `to`, replacing a file there.
  virtual std::expected<void, FileError> rename_over(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) = 0;
  // An error only when the folder cannot be listed at all.
  virtual std::expected<DirListing, FileError> list_dir(const std::filesystem::path& p) = 0;
};

}  // namespace cv::platform
