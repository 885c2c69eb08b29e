// Fuzz entry for the release check's reader of latest.json: any body gives exactly one of
// error, nothing newer or a release, and a release always carries a secure page address and a
// version that reads as newer than the own one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/release_check.hpp"
#include "updates/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOwn = "1.4.2-a1b2c3d";
  constexpr std::string_view kPage = "https://www.example.test/apps/corvane.php#download";
  const auto r = cv::updates::read_release_answer(200, body, kOwn, kPage);
  if (r.error && r.release) std::abort();
  if (r.error && r.error->empty()) std::abort();
  if (r.release) {
    if (!r.release->url.starts_with("https://")) std::abort();
    if (!cv::updates::is_newer(r.release->version, kOwn)) std::abort();
    if (!r.release->version.empty() && (r.release->version.front() == 'v' || r.release->version.front() == 'V'))
      std::abort();
  }
  return 0;
}
