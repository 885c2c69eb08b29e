#pragma once
// The little of an INF file that the setup tool reads itself: the device class and the
// hardware ids that the model sections declare.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::setup {

struct InfInfo {
  std::vector<std::string> hwids;
  std::optional<std::string> class_name, class_guid, provider, driver_ver;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0, data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

std::string decode_inf_text(std::string_view bytes);
InfInfo parse_inf(std::string_view text);
std::optional<std::pair<std::string, std::vector<std::string>>> split_inf_line(std::string_view line);
bool is_guid_text(std::string_view text);
std::optional<Guid> parse_guid_text(std::string_view text);
// The driver inspect report.
std::string inf_report_json(const InfInfo& info);

}  // namespace cv::setup
