#include "proto/streams.hpp"

namespace cv::proto {

const char* stream_kind_name(StreamKind k) {
  switch (k) {
    case StreamKind::ClipboardData: return "ClipboardData";
    case StreamKind::FileData: return "FileData";
    case StreamKind::FocusVideo: return "FocusVideo";
    case StreamKind::CameraVideo: return "CameraVideo";
  }
  return "?";
}

}  // namespace cv::proto
