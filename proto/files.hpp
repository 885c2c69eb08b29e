#pragma once
// The frames around a file stream's data. (The rule for announced relative paths lives with
// file transfer: cv::files::check_relative_path.)
#include <expected>
#include <string>
#include <string_view>

#include "corvane/v1/clipboard.pb.h"
#include "corvane/v1/files.pb.h"
#include "proto/frame.hpp"

namespace cv::proto {

// The largest data block of a file stream; resumed downloads start at a multiple of it.
inline constexpr std::size_t FILE_BLOCK_LEN = 262'144;

template <AsyncWriteStream S>
asio::awaitable<std::expected<void, FrameError>> write_file_header(S& s, const v1::FileHeader& m) {
  co_return co_await write_typed_frame(s, m);
}
template <AsyncWriteStream S>
asio::awaitable<std::expected<void, FrameError>> write_file_trailer(S& s, const v1::FileTrailer& m) {
  co_return co_await write_typed_frame(s, m);
}
template <AsyncReadStream S>
asio::awaitable<std::expected<v1::FileHeader, FrameError>> read_file_header(S& s) {
  co_return co_await read_typed_frame<v1::FileHeader>(s);
}
template <AsyncReadStream S>
asio::awaitable<std::expected<v1::FileTrailer, FrameError>> read_file_trailer(S& s) {
  co_return co_await read_typed_frame<v1::FileTrailer>(s);
}

}  // namespace cv::proto
