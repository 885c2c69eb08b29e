#include "input/screen.hpp"

#include <fmt/format.h>

namespace cv::input {

std::string device_id_text(const DeviceId& id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", id[i]);
  }
  return out;
}

std::optional<DeviceId> parse_device_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  DeviceId id{};
  std::size_t n = 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return id;
}

Screen from_wire(const corvane::v1::Screen& s) {
  return Screen{s.id(), s.x(), s.y(), s.w(), s.h(), s.dpi(), s.refresh_mhz(), s.primary(), s.name()};
}

corvane::v1::Screen to_wire(const Screen& s) {
  corvane::v1::Screen w;
  w.set_id(s.id);
  w.set_x(s.x);
  w.set_y(s.y);
  w.set_w(s.w);
  w.set_h(s.h);
  w.set_dpi(s.dpi);
  w.set_refresh_mhz(s.refresh_mhz);
  w.set_primary(s.primary);
  w.set_name(s.name);
  return w;
}

Screen from_platform(const platform::ScreenInfo& s) {
  const auto dpi = static_cast<std::uint32_t>(std::lround(static_cast<double>(s.scale) * 96.0));
  return Screen{s.id, s.x, s.y, s.width, s.height, dpi, s.refresh_mhz, s.primary, s.name};
}

std::vector<Screen> from_wire(const google::protobuf::RepeatedPtrField<corvane::v1::Screen>& list) {
  std::vector<Screen> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& s : list) out.push_back(from_wire(s));
  return out;
}

std::vector<Screen> from_platform(const std::vector<platform::ScreenInfo>& list) {
  std::vector<Screen> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(from_platform(s));
  return out;
}

}  // namespace cv::input
