#pragma once
// UTF-8 rules of the wire: protobuf strings must be valid UTF-8, or the partner cannot decode
// the whole message that carries them.
#include <cstddef>
#include <string>
#include <string_view>

namespace cv::proto {

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart,
// as the Unicode standard recommends).
std::string to_valid_utf8(std::string_view bytes);

// The last at most `max_bytes` bytes of `text`, starting on a character boundary (continuation
// bytes at the cut are dropped), so a cut tail of valid text stays valid.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// The first at most `max_bytes` bytes of `text`, ending on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);

}  // namespace cv::proto
