// Fuzz entry for the partner's PNG bytes rendered as CF_DIBV5: a result is exactly its header
// and width x height pixels.
#include <cstdlib>

#include "clipboard/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dib = cv::clipboard::png_to_dibv5({data, size});
  if (!dib) return dib.error().empty() ? (std::abort(), 0) : 0;
  if (dib->size() < 124) std::abort();
  const std::uint64_t w = (*dib)[4] | ((*dib)[5] << 8) | ((*dib)[6] << 16) | (std::uint64_t((*dib)[7]) << 24);
  const std::uint64_t h = (*dib)[8] | ((*dib)[9] << 8) | ((*dib)[10] << 16) | (std::uint64_t((*dib)[11]) << 24);
  if (dib->size() != 124 + w * h * 4) std::abort();
  return 0;
}
