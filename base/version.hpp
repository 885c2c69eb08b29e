#pragma once
#include <string_view>

namespace cv {
// The build's version, a hyphen and the short revision, e.g. "0.2.1-4450c34".
std::string_view version_text();
}  // namespace cv
