#pragma once
// The local files and folders a user selected, expanded into the flat list the partner is
// offered: each folder before its contents, names made safe, links skipped with a note.
#include <atomic>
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

// Fails when a selected path's own metadata cannot be read (that error's text), and when `stop`
// is set while it runs: a selection of many paths or a deep folder can take long, and the agent
// that ends must not wait for it.
std::expected<SourceSelection, std::string> collect_source_files(platform::FileAccess& fa,
                                                                 const std::vector<std::filesystem::path>& paths,
                                                                 const std::atomic<bool>* stop = nullptr);

std::string transfer_display_name(const std::vector<corvane::v1::FileEntry>& entries);

}  // namespace cv::files
