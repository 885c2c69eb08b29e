#include "display/vdd_settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/temp_dir_for_test.hpp"

namespace cv::display {
namespace {

std::vector<Mode> default_modes() { return parse_vdd_resolutions(default_vdd_settings_text()); }

// xmllint, an independent parser, must call the text well-formed (natively; the Windows build's
// test runs have no xmllint).
bool well_formed(const std::string& text) {
#ifdef _WIN32
  (void)text;
  return true;
#endif
  test::TempDir dir;
  const auto f = dir / "s.xml";
  std::ofstream(f, std::ios::binary) << text;
  const std::string cmd = "xmllint --noout '" + f.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(VddSettings, DefaultText) {
  const auto& t = default_vdd_settings_text();
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 55);
  EXPECT_TRUE(t.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<!--\n"));
  EXPECT_TRUE(t.ends_with("    </options>\n</vdd_settings>\n"));
  EXPECT_EQ(default_modes().size(), 7u);
  EXPECT_EQ(read_monitor_count(t), 1u) << "the <count> inside the header comment is not the element";
  EXPECT_EQ(element_text(t, "gpu", "friendlyname"), "default");
  EXPECT_TRUE(well_formed(t));
}

TEST(VddSettings, PatchedDefaultHoldsEightModes) {
  const auto& t = default_vdd_settings_text();
  const auto list = build_mode_list({2560, 1440, 144}, default_modes());
  auto patched = patch_vdd_settings(t, list, std::nullopt, 1);
  ASSERT_TRUE(patched);
  EXPECT_EQ(parse_vdd_resolutions(*patched),
            (std::vector<Mode>{{2560, 1440, 144}, {2560, 1440, 60}, {5120, 1440, 120}, {5120, 1440, 60},
                               {2560, 1440, 120}, {3413, 1440, 120}, {1707, 1440, 120}, {1920, 1080, 60}}));
  EXPECT_EQ(patched->find("Safe mode"), std::string::npos) << "comments inside resolutions go";
  // Nothing outside the list changed.
  const auto cut = [](const std::string& s) {
    return s.substr(0, s.find("<resolutions>")) + s.substr(s.find("</resolutions>"));
  };
  EXPECT_EQ(cut(*patched), cut(t));
  EXPECT_TRUE(well_formed(*patched));
}

TEST(VddSettings, EditsKeepTheRestOfTheFile) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::string> gpu;
    std::vector<std::string> contains;
  };
  const std::vector<Row> rows = {
      {"empty-element count", "<vdd_settings>\n<monitors><count/></monitors>\n</vdd_settings>\n", std::nullopt,
       {"<monitors><count>1</count></monitors>"}},
      {"no monitors block", "<vdd_settings>\n</vdd_settings>\n", std::nullopt,
       {"<vdd_settings>\n    <monitors>\n        <count>1</count>\n    </monitors>\n"}},
      {"gpu without friendlyname", "<vdd_settings>\n    <gpu>\n    </gpu>\n</vdd_settings>", std::string("A & B"),
       {"<gpu>\n        <friendlyname>A &amp; B</friendlyname>\n</gpu>"}},
      {"count in a comment first", "<vdd_settings><!-- <monitors><count>9</count></monitors> -->"
                                   "<monitors><count>4</count></monitors></vdd_settings>",
       std::nullopt, {"<!-- <monitors><count>9</count></monitors> -->", "<monitors><count>1</count></monitors>"}},
      {"no resolutions", "<vdd_settings><monitors><count>2</count></monitors></vdd_settings>", std::nullopt,
       {"    <resolutions>\n        <resolution><width>1920</width>"}},
  };
  for (const auto& r : rows) {
    auto out = patch_vdd_settings(r.in, {{1920, 1080, 60}}, r.gpu, 1);
    ASSERT_TRUE(out) << r.name;
    for (const auto& c : r.contains) EXPECT_NE(out->find(c), std::string::npos) << r.name << ":\n" << *out;
  }
  auto amp = patch_vdd_settings("<vdd_settings><gpu><friendlyname>x</friendlyname></gpu></vdd_settings>",
                                {{1920, 1080, 60}}, "A & B", 1);
  EXPECT_EQ(element_text(*amp, "gpu", "friendlyname"), "A & B");

  // CRLF survives outside the edited elements; new lines are LF.
  const std::string crlf = "<vdd_settings>\r\n<monitors><count>1</count></monitors>\r\n<resolutions></resolutions>\r\n</vdd_settings>\r\n";
  auto c = patch_vdd_settings(crlf, {{1920, 1080, 60}}, std::nullopt, 1);
  EXPECT_EQ(*c, "<vdd_settings>\r\n<monitors><count>1</count></monitors>\r\n<resolutions>\n        <resolution><width>1920</width>"
                "<height>1080</height><refresh_rate>60</refresh_rate></resolution>\n    </resolutions>\r\n</vdd_settings>\r\n");

  EXPECT_EQ(patch_vdd_settings("<settings/>", {{1920, 1080, 60}}, std::nullopt, 1).error().display(),
            "settings XML has no <vdd_settings> root element");
  EXPECT_EQ(patch_vdd_settings("<vdd_settings/>", {{50, 50, 60}}, std::nullopt, 1).error().display(),
            "settings XML has no <vdd_settings> root element");
  EXPECT_EQ(patch_vdd_settings("<vdd_settings></vdd_settings>", {{50, 50, 60}}, std::nullopt, 1).error().display(),
            "no valid mode in the requested list");
}

TEST(VddSettings, ModeListRules) {
  auto modes = parse_vdd_resolutions(
      "<resolutions><resolution><width>1920.0</width><height>1080</height><refresh_rate>59.94</refresh_rate>"
      "</resolution><resolution><width>wide</width><height>1</height><refresh_rate>1</refresh_rate></resolution>"
      "<resolution><width>1e3</width><height>-5</height><refresh_rate>nan</refresh_rate></resolution></resolutions>");
  EXPECT_EQ(modes, (std::vector<Mode>{{1920, 1080, 60}, {1000, 0, 0}}));
  std::vector<Mode> many;
  for (std::uint32_t i = 0; i < 45; ++i) many.push_back({640 + i, 480, 60});
  many.insert(many.begin(), {{50, 50, 60}, {640, 480, 60}});
  EXPECT_EQ(sanitize_modes(many).size(), 40u);
  EXPECT_EQ(build_mode_list({1920, 1080, 60}, {}), (std::vector<Mode>{{1920, 1080, 60}}));
  EXPECT_EQ(vdd_dir_from_value(std::string("  D:\\vdd  ")), "D:\\vdd");
  EXPECT_EQ(vdd_dir_from_value(std::string("   ")), "C:\\VirtualDisplayDriver");
}

TEST(VddSettings, FileReadAndGuardedWrite) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "vdd_settings.xml", "\xEF\xBB\xBF<vdd_settings><monitors><count>2</count></monitors></vdd_settings>"));
  EXPECT_EQ(read_vdd_settings_file(dir.path())->substr(0, 14), "<vdd_settings>");
  EXPECT_EQ(read_monitor_count(default_vdd_settings(dir.path())), 2u) << "a usable file is the base";
  ASSERT_TRUE(write_file_atomic(dir / "vdd_settings.xml", "\xff\xfe"));
  EXPECT_FALSE(read_vdd_settings_file(dir.path()));
  EXPECT_EQ(default_vdd_settings(dir.path()), default_vdd_settings_text());

  // The folder is never created, and one the check refuses is never written through.
  auto missing = write_vdd_settings_file(dir / "absent", "x", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("(administrator rights needed?)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  auto refused = write_vdd_settings_file(dir.path(), "new", [](const std::filesystem::path&) {
    return std::expected<void, std::string>(std::unexpected(std::string("the folder is a reparse point")));
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().ends_with(": the folder is a reparse point"));
  EXPECT_EQ(read_file(dir / "vdd_settings.xml").value(), "\xff\xfe");
  ASSERT_TRUE(write_vdd_settings_file(dir.path(), "new", [](const std::filesystem::path&) {
    return std::expected<void, std::string>();
  }));
  EXPECT_EQ(read_file(dir / "vdd_settings.xml").value(), "new");
}

}  // namespace
}  // namespace cv::display
