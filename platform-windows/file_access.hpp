#pragma once
// The file facility on Windows: links are reparse points that are name surrogates (symbolic
// links and junctions), files are opened with full sharing for reading, exclusive creation is
// CREATE_NEW, and the last-write time is set alone with SetFileTime.
#include "platform/file_access.hpp"

namespace cv::platform::win {

class WinFileAccess final : public FileAccess {
public:
  std::expected<bool, FileError> is_link(const std::filesystem::path& p) override;
  std::expected<std::filesystem::path, FileError> canonical(const std::filesystem::path& p) override;
  std::expected<void, FileError> create_exclusive(const std::filesystem::path& p) override;
  std::expected<std::unique_ptr<OpenFile>, FileError> open(const std::filesystem::path& p, OpenMode mode) override;
  std::expected<std::int64_t, FileError> last_write_unix_ms(const std::filesystem::path& p) override;
  std::expected<void, FileError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::expected<DirListing, FileError> list_dir(const std::filesystem::path& p) override;
};

}  // namespace cv::platform::win
