#pragma once
// What the clipboard uses of file transfer: the session's clipboard file service as the sink
// through which a partner's copied files reach the local clipboard as virtual files (each read
// on demand from the partner's file stream), the expansion of a local file copy into the
// entries the partner is offered, and the one rule every received relative path must pass.
#include <cstdint>
#include <memory>
#include <vector>

#include "clipboard/file_sink.hpp"
#include "clipboard/sync.hpp"
#include "files/clipboard_file_service.hpp"
#include "platform/file_access.hpp"

namespace cv::clipboard {

// Virtual files always come from the service; its download is the fallback a sink offers.
std::shared_ptr<ClipboardFileSink> make_file_transfer_sink(std::shared_ptr<files::ClipboardFileService> service);

// Local paths expanded as a file transfer sends them: names made safe for Windows, top-level
// names unique, links skipped with a note.
FileCollector file_transfer_collector(std::shared_ptr<platform::FileAccess> fa);

// The file transfer's path rule, the relative path joined under a root of one character.
std::expected<void, std::string> check_received_path(const std::string& rel_path);

// The files of a local clipboard offer as the file transfer serves them.
std::vector<files::SourceFile> to_transfer_files(const std::vector<SourceFile>& files);

}  // namespace cv::clipboard
