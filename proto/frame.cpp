#include "proto/frame.hpp"

#include <cstring>

namespace cv::proto {

IoError early_eof() { return IoError::of(IoError::Kind::UnexpectedEof, "early eof"); }
IoError write_zero() { return IoError::of(IoError::Kind::WriteZero, "write zero"); }

std::expected<Bytes, FrameError> encode_frame(const google::protobuf::Message& msg, std::size_t max_len) {
  const std::size_t n = message_encoded_len(msg);
  if (n > max_len) return std::unexpected(FrameError::too_large(n));
  Bytes out;
  out.reserve(n + FRAME_PREFIX_LEN);
  out.resize(FRAME_PREFIX_LEN);
  put_u32_le(out.data(), static_cast<std::uint32_t>(n));
  encode_message(msg, out);
  return out;
}

void FrameDecoder::feed(std::span<const std::byte> bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop what was consumed before growing, so the buffer holds at most one frame's worth.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= FRAME_READ_CHUNK)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Bytes>, FrameError> FrameDecoder::next_body() {
  const std::size_t avail = buf_.size() - pos_;
  if (avail < FRAME_PREFIX_LEN) return std::optional<Bytes>{};
  const std::uint32_t len = get_u32_le(buf_.data() + pos_);
  if (len > max_len_) {
    failed_ = true;
    return std::unexpected(FrameError::too_large(len));
  }
  if (avail - FRAME_PREFIX_LEN < len) return std::optional<Bytes>{};
  const auto* begin = buf_.data() + pos_ + FRAME_PREFIX_LEN;
  Bytes body(begin, begin + len);
  pos_ += FRAME_PREFIX_LEN + len;
  return std::optional<Bytes>(std::move(body));
}

std::expected<void, FrameError> FrameDecoder::finish() const {
  const std::size_t avail = buf_.size() - pos_;
  if (avail == 0) return {};
  if (avail < FRAME_PREFIX_LEN) return std::unexpected(FrameError::closed());
  return std::unexpected(FrameError::io_failed(early_eof()));
}

}  // namespace cv::proto
