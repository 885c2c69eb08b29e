// Fuzz entry for drivers\drivers.json: any bytes give the driver list or an error; every
// entry that loads has its paths inside the install folder and absolute targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "setup/catalogue.hpp"
#include "setup/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dir = "C:\\Program Files\\Corvane";
  auto specs = cv::setup::parse_driver_catalogue(text, dir);
  if (!specs) return 0;
  for (const auto& s : *specs) {
    if (!s.inf.starts_with(dir + "\\")) std::abort();
    if (!cv::setup::is_catalogue_relative(std::string_view(s.inf).substr(dir.size() + 1))) std::abort();
    for (const auto& f : s.files)
      if (!cv::setup::win_is_absolute(f.to) || !f.from.starts_with(dir + "\\")) std::abort();
  }
  return 0;
}
