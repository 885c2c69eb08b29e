#pragma once
// The OLE data object that offers a partner's files as virtual files ("FileGroupDescriptorW"
// and one "FileContents" stream per file), and the stream that pulls a file's bytes from the
// partner through the offer's VirtualFileSource as a program reads it.
#include <windows.h>
#include <objidl.h>

#include <memory>
#include <vector>

#include "clipboard/formats.hpp"
#include "platform/clipboard.hpp"

namespace cv::platform::win {

struct ClipFormatIds {
  UINT group_descriptor = 0, contents = 0, preferred_drop = 0, performed_drop = 0, logical_drop = 0, paste_succeeded = 0,
       origin = 0;
};

// A new data object with one reference, owned by the caller.
IDataObject* make_clip_data_object(ClipBytes descriptor, std::vector<clipboard::VirtualFileEntry> entries, ClipBytes marker,
                                   std::shared_ptr<VirtualFileSource> source, ClipFormatIds ids);

// A new stream over entry `index` (position 0, no reader yet), with one reference.
IStream* make_virtual_file_stream(std::shared_ptr<VirtualFileSource> source, std::size_t index, const clipboard::VirtualFileEntry& entry);

}  // namespace cv::platform::win
