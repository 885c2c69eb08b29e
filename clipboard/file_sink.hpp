#pragma once
// What the file transfer lends the clipboard synchronisation for a partner's copied files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace cv::clipboard {

class ClipboardFileSink {
public:
  virtual ~ClipboardFileSink() = default;
  // A source that streams the offer's files on demand; none when this sink declines.
  virtual std::shared_ptr<platform::VirtualFileSource> virtual_files(std::uint64_t offer_id,
                                                                     const std::vector<platform::FileEntry>& files) = 0;
  // Downloads the files and gives their local paths.
  virtual std::expected<std::vector<std::filesystem::path>, std::string> download_files(
      std::uint64_t offer_id, const std::vector<platform::FileEntry>& files) = 0;
};

}  // namespace cv::clipboard
