// Fuzz entry for the choice of the app that uses the webcam: key names and times from this
// user's privacy records, which any program of the user can write. Each line is one entry:
// "P" (packaged) or "N" (program), the key name, then its start and stop after tabs, either
// left out or not a number for a missing value. Whatever the records hold, the choice is one of
// the entries' labels, of an entry in use.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform-windows/camera/consent_logic.hpp"

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cv::platform::win::camera;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ConsentEntry> packaged, programs;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const bool is_program = line.front() == 'N';
    line.remove_prefix(1);
    std::string_view fields[3];
    for (auto& f : fields) {
      const auto tab = line.find('\t');
      f = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    (is_program ? programs : packaged).push_back({std::string(fields[0]), number(fields[1]), number(fields[2])});
  }
  const auto app = camera_consumer(packaged, programs);
  if (!app) return 0;
  for (const auto& e : packaged) {
    if (e.name != kNonPackagedKey && packaged_app_label(e.name) == *app && e.last_used_start.value_or(0) != 0 &&
        e.last_used_stop == 0u)
      return 0;
  }
  for (const auto& e : programs) {
    if (program_label(e.name) == *app && e.last_used_start.value_or(0) != 0 && e.last_used_stop == 0u) return 0;
  }
  std::abort();  // named an app that no entry in use has
}
