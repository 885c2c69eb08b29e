#pragma once
// The local files and folders a user selected, expanded into the flat list the partner is
// offered: each folder before its contents, names made safe, links skipped with a note.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/v1/files.pb.h"
#include "platform/file_access.hpp"

namespace cv::files {

struct SourceFile {
  std::filesystem::path path;
  corvane::v1::FileEntry entry;
};

struct SourceSelection {
  std::vector<SourceFile> files;
  std::vector<std::string> notes;  // skipped objects, one text each
};

// Fails only when a selected path's own metadata cannot be read (that error's text).
std::expected<SourceSelection, std::string> collect_source_files(platform::FileAccess& fa,
                                                                 const std::vector<std::filesystem::path>& paths);

std::string transfer_display_name(const std::vector<corvane::v1::FileEntry>& entries);

}  // namespace cv::files
