#include "config/field_table.hpp"

#include "base/utf8.hpp"
#include "config/json_form.hpp"

#include <gtest/gtest.h>

namespace cv::config {

// A record of the kind a feature would bring in its own folder: its table lives beside it.
namespace {
struct Sample {
  bool on = true;
  std::uint32_t level = 3;
  std::string label = "x";
  bool operator==(const Sample&) const = default;
};
struct SampleRoot {
  std::uint32_t version = 1;
  Sample first;
  Sample second;
};
}  // namespace

template <>
const RecordTable& record_table<Sample>() {
  static const FieldDesc f[] = {
      CV_CONFIG_FIELD(Sample, on).off_on_logon_screen(),
      CV_CONFIG_FIELD(Sample, level).clamp(2, 9),
      CV_CONFIG_FIELD(Sample, label),
  };
  static const RecordTable t{"struct Sample", f};
  return t;
}

namespace {

TEST(SectionRegistry, KeepsRankOrderWhoeverRegistersFirstAndIsFixedByItsFirstUse) {
  SectionRegistry reg;
  EXPECT_TRUE(reg.add(300, CV_CONFIG_FIELD(SampleRoot, second)));
  EXPECT_TRUE(reg.add(100, CV_CONFIG_FIELD(SampleRoot, version)));
  EXPECT_TRUE(reg.add(200, CV_CONFIG_FIELD(SampleRoot, first)));
  EXPECT_FALSE(reg.add(400, field<&SampleRoot::first>("first"))) << "a key is registered once";

  const RecordTable root{"struct SampleRoot", reg.rows()};
  EXPECT_FALSE(reg.add(500, field<&SampleRoot::version>("late"))) << "the list is fixed once it is in use";

  SampleRoot r;
  r.second.level = 7;
  TomlWriter w;
  write_record_toml(w, "", root, &r);
  EXPECT_EQ(std::move(w).take().value(),
            "version = 1\n"
            "\n[first]\non = true\nlevel = 3\nlabel = \"x\"\n"
            "\n[second]\non = true\nlevel = 7\nlabel = \"x\"\n");

  // The same table reads both forms, corrects and gives the logon-screen copy.
  auto tree = parse_json_strict(R"({"second":{"level":12,"on":true},"first":[false]})");
  ASSERT_TRUE(tree);
  SampleRoot back;
  ASSERT_TRUE(read_record_into(*tree, root, &back));
  EXPECT_EQ(back.first, (Sample{false, 3, "x"}));
  EXPECT_EQ(back.second.level, 12u);
  correct_record(root, &back, {});
  EXPECT_EQ(back.second.level, 9u);
  EXPECT_EQ(back.first.level, 3u);
  logon_off_record(root, &back);
  EXPECT_FALSE(back.second.on);
  EXPECT_EQ(record_to_json(root, &back).dump(),
            R"({"first":{"label":"x","level":3,"on":false},"second":{"label":"x","level":9,"on":false},"version":1})");
}

TEST(DeviceName, IsCutToWhatTheAnnouncementCarriesAtACharacterBoundary) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case cases[] = {
      {"", ""},
      {"Büro-PC", "Büro-PC"},
      {repeat("a", 54), repeat("a", 54)},
      {repeat("a", 55), repeat("a", 54)},
      {repeat("ü", 60), repeat("ü", 54)},
      {repeat("日", 54) + "x", repeat("日", 54)},
      {repeat("🎉", 100), repeat("🎉", 54)},
      {repeat("a", 53) + "ü" + "tail", repeat("a", 53) + "ü"},
      // A byte that starts no character counts as one.
      {repeat("\xff", 60), repeat("\xff", 54)},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(bounded_device_name(k.name), k.kept) << k.name;
    EXPECT_EQ(device_name_fits(k.name), k.name == k.kept) << k.name;
  }
  EXPECT_TRUE(is_valid_utf8(bounded_device_name(repeat("ü", 60))));
}

TEST(DeviceName, IsBoundAtBothCorrectionPointsAndTheMachineNameToo) {
  Config c;
  c.device.name = std::string(50'000'000, 'n');
  EXPECT_EQ(corrected(c, CorrectionPoint::Start, "HOST").device.name, std::string(kMaxDeviceNameChars, 'n'));
  EXPECT_EQ(corrected(c, CorrectionPoint::SetConfig, "HOST").device.name, std::string(kMaxDeviceNameChars, 'n'));
  c.device.name.clear();
  EXPECT_EQ(corrected(c, CorrectionPoint::Start, std::string(70, 'm')).device.name, std::string(54, 'm'));
}

}  // namespace
}  // namespace cv::config
