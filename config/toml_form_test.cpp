#include "config/toml_form.hpp"

#include "config/test_support.hpp"
#include "cv_config_test_paths.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>

namespace cv::config {
namespace {
using testing::slurp;
using testing::spit;

const std::string kTestdata = CV_CONFIG_TESTDATA;

ReadResult<Config> read_text(const std::string& text) {
  toml::table t = toml::parse(text);
  return deserialize_config_toml(t);
}

Config placements_config() {
  Config c;
  c.device.name = "Büro-PC";
  c.device.onboarding_done = true;
  c.network.manual_hosts = {"fe80::1%eth0\\x"};
  c.network.advertise_addresses = {"192.168.1.5", "10.0.0.2"};
  c.hotkeys = {{"mic_mute", "Ctrl+Alt+Shift+M"}, {"focus cycle", "Ctrl+Alt+F"}};
  c.files.target_dir = "C:\\Users\\O'Neil\\Downloads";
  c.audio.laptop_to_pc.volume = 0.8f;
  c.layout.revision = 7;
  c.layout.default_side = "left";
  c.layout.placement = {{"0190b6f2-7c3e-7a41-9d2e-5f8a1b2c3d4e", 0, 0, 0},
                        {"0190b6f2-7c3e-7a41-9d2e-000000000001", 2, -1920, 120}};
  return c;
}

TEST(TomlForm, DefaultRecordIsWrittenExactlyAsTheGoldenFile) {
  auto text = serialize_config_toml(default_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, slurp(kTestdata + "/config.toml"));
  auto again = serialize_config_toml(default_config());
  EXPECT_EQ(*again, *text);
  auto back = read_text(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, default_config());
}

TEST(TomlForm, ListsQuotedKeysFloatsAndPlacementsFollowTheLayout) {
  auto text = serialize_config_toml(placements_config());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, slurp(kTestdata + "/placements.toml"));
  auto back = read_text(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, placements_config());
}

TEST(TomlForm, StringForms) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"C:\\Users\\me", "'C:\\Users\\me'"},
      {"C:\\it's", "'''C:\\it's'''"},
      {"ends with \\'", "\"ends with \\\\'\""},
      {"a\\'''b", "\"a\\\\'''b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"del\x7f", "\"del\\u007F\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"two\nlines\\", "'''\ntwo\nlines\\'''"},
      {"Grüße 日本", "\"Grüße 日本\""},
  };
  for (const auto& k : cases) EXPECT_EQ(toml_string_literal(k.text), k.written) << k.text;
  EXPECT_EQ(toml_key("mic_mute"), "mic_mute");
  EXPECT_EQ(toml_key("focus cycle"), "\"focus cycle\"");
  EXPECT_EQ(toml_key(""), "\"\"");
  EXPECT_EQ(toml_key("a.b"), "\"a.b\"");
}

TEST(TomlForm, FloatsAreWrittenInFullWithoutExponent) {
  EXPECT_EQ(toml_float(1.0), "1.0");
  EXPECT_EQ(toml_float(static_cast<double>(0.8f)), "0.800000011920929");
  EXPECT_EQ(toml_float(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(toml_float(1e22), "10000000000000000000000.0");
  EXPECT_EQ(toml_float(-2.5), "-2.5");
  EXPECT_EQ(toml_float(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(toml_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TomlForm, RevisionBeyondTheTomlIntegerRangeIsNotWritten) {
  Config c;
  c.layout.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto text = serialize_config_toml(c);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("layout.revision"), std::string::npos);
}

TEST(TomlForm, ReaderRefusesWrongKindsWithTheStandardTexts) {
  struct Case {
    const char* toml;
    const char* error;
  };
  const Case cases[] = {
      {"[general]\nautostart = 1", "invalid type: integer `1`, expected a boolean\nin `general.autostart`\n"},
      {"[general]\nautostart = \"true\"",
       "invalid type: string \"true\", expected a boolean\nin `general.autostart`\n"},
      {"general = 5", "invalid type: integer `5`, expected struct GeneralConfig\nin `general`\n"},
      {"[network]\nport = 70000", "invalid value: integer `70000`, expected u16\nin `network.port`\n"},
      {"[network]\nport = -1", "invalid value: integer `-1`, expected u16\nin `network.port`\n"},
      {"[network]\nport = \"80\"", "invalid type: string \"80\", expected u16\nin `network.port`\n"},
      {"[network]\nmanual_hosts = \"10.0.0.1\"",
       "invalid type: string \"10.0.0.1\", expected a sequence\nin `network.manual_hosts`\n"},
      {"[network]\nmanual_hosts = [\"a\", 2]",
       "invalid type: integer `2`, expected a string\nin `network.manual_hosts`\n"},
      {"[input]\nswitch_delay_ms = 4294967296",
       "invalid value: integer `4294967296`, expected u32\nin `input.switch_delay_ms`\n"},
      {"[input]\nswitch_delay_ms = -1", "invalid value: integer `-1`, expected u32\nin `input.switch_delay_ms`\n"},
      {"[input]\ncorner_margin_px = 2147483648",
       "invalid value: integer `2147483648`, expected i32\nin `input.corner_margin_px`\n"},
      {"[input]\nenabled = 1", "invalid type: integer `1`, expected a boolean\nin `input.enabled`\n"},
      {"input = \"on\"", "invalid type: string \"on\", expected struct InputConfig\nin `input`\n"},
      {"input = [true, 0, \"none\", 8, false, false, false, true]",
       "invalid length 8, expected fewer elements in array\nin `input`\n"},
      {"[focus]\nsplit_percent = 50.0",
       "invalid type: floating point `50.0`, expected u32\nin `focus.split_percent`\n"},
      {"[focus]\nfps = 1979-05-27", "invalid type: string \"1979-05-27\", expected u32\nin `focus.fps`\n"},
      {"[audio.laptop_to_pc]\nvolume = \"loud\"",
       "invalid type: string \"loud\", expected f32\nin `audio.laptop_to_pc.volume`\n"},
      {"audio = 3", "invalid type: integer `3`, expected struct AudioConfig\nin `audio`\n"},
      {"[audio]\nmic_to_laptop = true",
       "invalid type: boolean `true`, expected struct MicAudio\nin `audio.mic_to_laptop`\n"},
      {"[layout]\nrevision = -1", "invalid value: integer `-1`, expected u64\nin `layout.revision`\n"},
      {"[layout.placement]\nx = 1", "invalid type: map, expected a sequence\nin `layout.placement`\n"},
      {"[[layout.placement]]\ndevice_id = \"a\"\nscreen_id = 1\nx = 0",
       "missing field `y`\nin `layout.placement.y`\n"},
      {"[[layout.placement]]\nscreen_id = 1\nx = 0\ny = 0", "missing field `device_id`\nin `layout.placement.device_id`\n"},
      {"[[layout.placement]]\ndevice_id = \"a\"\nscreen_id = -1\nx = 0\ny = 0",
       "invalid value: integer `-1`, expected u32\nin `layout.placement.screen_id`\n"},
      {"[layout]\nplacement = [[\"a\", 1, 2]]",
       "invalid length 3, expected struct PlacementConfig with 4 elements\nin `layout.placement`\n"},
      {"[layout]\nplacement = [[\"a\", 1, 2, 3, 4]]",
       "invalid length 5, expected fewer elements in array\nin `layout.placement`\n"},
      {"[layout]\nplacement = [5]", "invalid type: integer `5`, expected struct PlacementConfig\nin `layout.placement`\n"},
      {"[hotkeys]\nmic_mute = 5", "invalid type: integer `5`, expected a string\nin `hotkeys.mic_mute`\n"},
      {"hotkeys = [\"a\"]", "invalid type: sequence, expected a map\nin `hotkeys`\n"},
      // The entry whose key sorts first is the one reported.
      {"[clipboard]\nsend = 1\nmax_size_mb = true",
       "invalid type: boolean `true`, expected u32\nin `clipboard.max_size_mb`\n"},
  };
  for (const auto& k : cases) {
    auto r = read_text(k.toml);
    ASSERT_FALSE(r) << k.toml;
    EXPECT_EQ(r.error().display(), k.error) << k.toml;
  }
}

TEST(TomlForm, ReaderAcceptsAnyFormOfTheSameTree) {
  struct Case {
    const char* toml;
    bool (*check)(const Config&);
  };
  const Case cases[] = {
      {"", [](const Config& c) { return c == default_config(); }},
      {"[input]\n[focus]\n[layout]\n[audio]", [](const Config& c) { return c == default_config(); }},
      {"[network]\nbind_address = \"10.0.0.1\"",
       [](const Config& c) { return c.network.port == 47820 && c.network.bind_address == "10.0.0.1"; }},
      {"[network]\nport = 80", [](const Config& c) { return c.network.port == 80; }},
      {"[network]\nmanual_hosts = []", [](const Config& c) { return c.network.manual_hosts.empty(); }},
      {"[audio.laptop_to_pc]\nvolume = 1", [](const Config& c) { return c.audio.laptop_to_pc.volume == 1.0f; }},
      {"[audio.laptop_to_pc]\nvolume = nan",
       [](const Config& c) { return std::isnan(c.audio.laptop_to_pc.volume); }},
      {"[audio.mic_to_laptop]\nmute = true",
       [](const Config& c) { return c.audio.mic_to_laptop.mute && c.audio.laptop_to_pc == LaptopAudio{}; }},
      {"[focus]\nmode = 1979-05-27", [](const Config& c) { return c.focus.mode == "1979-05-27"; }},
      {"[focus]\ncolour = [1, 2]\n[focus.nested]\nx = 1", [](const Config& c) { return c.focus == FocusConfig{}; }},
      {"focus = [\"window\"]",
       [](const Config& c) { return c.focus.mode == "window" && c.focus.split_percent == 50; }},
      {"device = [\"pc\", false]",
       [](const Config& c) { return c.device.name == "pc" && !c.device.input_source && c.device.headset_sink; }},
      {"input.enabled = false\ninput.corner_margin_px = -5",
       [](const Config& c) { return !c.input.enabled && c.input.corner_margin_px == -5; }},
      {"general = { language = 'fr' }", [](const Config& c) { return c.general.language == "fr"; }},
      {"[general]\nColor = 3\nLanguage = 3", [](const Config& c) { return c.general == GeneralConfig{}; }},
      {"unknown = { deep = [[1], { a = 2 }] }", [](const Config& c) { return c == default_config(); }},
      {"[hotkeys]\nnot_an_action = \"Ctrl+Q\"\nfocus_cycle = \"Ctrl++F\"",
       [](const Config& c) { return c.hotkeys.at("not_an_action") == "Ctrl+Q" && c.hotkeys.at("focus_cycle") == "Ctrl++F"; }},
      {"[[layout.placement]]\ndevice_id = \"a\"\nscreen_id = 1\nx = -5\ny = 7\nextra = true",
       [](const Config& c) {
         return c.layout.placement == std::vector<PlacementConfig>{{"a", 1, -5, 7}};
       }},
      {"[layout]\nplacement = [[\"b\", 2, 3, 4]]",
       [](const Config& c) { return c.layout.placement == std::vector<PlacementConfig>{{"b", 2, 3, 4}}; }},
      {"[input]\nswitch_delay_ms = 4294967295",
       [](const Config& c) { return c.input.switch_delay_ms == 4294967295u; }},
  };
  for (const auto& k : cases) {
    auto r = read_text(k.toml);
    ASSERT_TRUE(r) << k.toml << "\n" << r.error().display();
    EXPECT_TRUE(k.check(*r)) << k.toml;
  }
}

}  // namespace
}  // namespace cv::config
