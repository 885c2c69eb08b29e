#include "config/bounds.hpp"

#include "config/config_file.hpp"
#include "config/hotkeys.hpp"
#include "config/json_form.hpp"
#include "config/toml_form.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace cv::config {
namespace {

const std::string kMiB(1 << 20, 'x');
const char* kId = "0190a6e2-7b3c-7def-8123-456789abcdef";

// Each bounded setting at its bound is taken; one past it is refused under its own name.
struct Case {
  const char* setting;
  BoundBreach::Kind kind;
  std::function<void(Config&, std::size_t extra)> fill;  // extra: 0 at the bound, 1 past it
};

std::vector<Case> cases() {
  using K = BoundBreach::Kind;
  const auto text = [](std::size_t n) { return std::string(n, 'a'); };
  return {
      {"general.language", K::TooLong, [=](Config& c, std::size_t x) { c.general.language = text(kMaxChoiceBytes + x); }},
      {"general.log_level", K::TooLong, [=](Config& c, std::size_t x) { c.general.log_level = text(kMaxChoiceBytes + x); }},
      {"network.manual_hosts", K::TooMany,
       [](Config& c, std::size_t x) {
         for (std::size_t i = 0; i < kMaxManualHosts + x; ++i) c.network.manual_hosts.push_back("10.0.0." + std::to_string(i));
       }},
      {"network.manual_hosts", K::EntryTooLong,
       [=](Config& c, std::size_t x) { c.network.manual_hosts = {"10.0.0.1", text(kMaxHostBytes + x)}; }},
      {"network.bind_address", K::TooLong, [=](Config& c, std::size_t x) { c.network.bind_address = text(kMaxAddressBytes + x); }},
      {"network.advertise_addresses", K::TooMany,
       [](Config& c, std::size_t x) { c.network.advertise_addresses.assign(kMaxAdvertiseAddresses + x, "10.0.0.1"); }},
      // Actions of a newer version count like the known ones.
      {"hotkeys", K::TooMany,
       [](Config& c, std::size_t x) {
         for (const auto& a : kHotkeyActions) c.hotkeys[std::string(a.name)] = "Ctrl+Alt+K";
         for (std::size_t i = kHotkeyActions.size(); i < kMaxHotkeyEntries + x; ++i)
           c.hotkeys["action_" + std::to_string(i)] = "Ctrl+Alt+K";
       }},
      {"hotkeys", K::EntryTooLong,
       [=](Config& c, std::size_t x) { c.hotkeys[text(kMaxHotkeyNameBytes + x)] = "Ctrl+Alt+K"; }},
      {"hotkeys", K::BadEntryName,
       [](Config& c, std::size_t x) { c.hotkeys[x ? std::string("mic\nmute") : std::string("mic_mute")] = "Ctrl+Alt+K"; }},
      {"hotkeys.mic_mute", K::TooLong, [=](Config& c, std::size_t x) { c.hotkeys["mic_mute"] = text(kMaxHotkeyBytes + x); }},
      {"hotkeys.mic_mute", K::ControlChar,
       [](Config& c, std::size_t x) { c.hotkeys["mic_mute"] = x ? std::string("Ctrl+\x7f") : std::string("Ctrl+M"); }},
      // No path, address or name holds a control character: a NUL cuts a Windows path short.
      {"files.target_dir", K::ControlChar,
       [](Config& c, std::size_t x) { c.files.target_dir = x ? std::string("C:\\a\0b", 6) : std::string("C:\\a"); }},
      {"camera.input_device", K::ControlChar,
       [](Config& c, std::size_t x) { c.camera.input_device = x ? std::string("cam\x1b[2J") : std::string("cam"); }},
      {"device.name", K::ControlChar,
       [](Config& c, std::size_t x) { c.device.name = x ? std::string("PC\xC2\x85") : std::string("PC"); }},
      {"network.manual_hosts", K::EntryControlChar,
       [](Config& c, std::size_t x) { c.network.manual_hosts = {x ? std::string("host\r\n") : std::string("host")}; }},
      // A path is counted as Windows counts it: a character beyond the BMP takes two units.
      {"files.target_dir", K::TooLong,
       [](Config& c, std::size_t x) {
         std::string p = "C:\\";
         while (text_length(p, TextUnit::Utf16) + 2 <= kMaxPathUnits) p += "\xF0\x9F\x8E\x89";  // U+1F389
         while (text_length(p, TextUnit::Utf16) < kMaxPathUnits) p += "\xC3\xBC";                // ü
         if (x) p += "\xF0\x9F\x8E\x89";
         c.files.target_dir = p;
       }},
      {"audio.laptop_to_pc.output_device", K::TooLong,
       [=](Config& c, std::size_t x) { c.audio.laptop_to_pc.output_device = text(kMaxEndpointIdBytes + x); }},
      {"audio.mic_to_laptop.input_device", K::TooLong,
       [=](Config& c, std::size_t x) { c.audio.mic_to_laptop.input_device = text(kMaxEndpointIdBytes + x); }},
      {"camera.input_device", K::TooLong, [=](Config& c, std::size_t x) { c.camera.input_device = text(kMaxEndpointIdBytes + x); }},
      {"focus.mode", K::TooLong, [=](Config& c, std::size_t x) { c.focus.mode = text(kMaxChoiceBytes + x); }},
      {"layout.placement", K::TooMany,
       [](Config& c, std::size_t x) {
         for (std::uint32_t i = 0; i < kMaxPlacements + x; ++i) c.layout.placement.push_back({kId, i, 0, 0});
       }},
      {"layout.placement.device_id", K::TooLong,
       [=](Config& c, std::size_t x) { c.layout.placement = {{kId, 1, 0, 0}, {text(kMaxPlacementDeviceIdBytes + x), 2, 0, 0}}; }},
      {"layout.default_side", K::TooLong, [=](Config& c, std::size_t x) { c.layout.default_side = text(kMaxChoiceBytes + x); }},
  };
}

TEST(ConfigBounds, EachSettingIsRefusedJustPastItsBoundUnderItsName) {
  for (const auto& k : cases()) {
    SCOPED_TRACE(k.setting);
    Config at;
    k.fill(at, 0);
    EXPECT_EQ(first_bound_breach(at), std::nullopt);
    EXPECT_TRUE(enforce_bounds(at).empty());

    Config past;
    k.fill(past, 1);
    const auto breach = first_bound_breach(past);
    ASSERT_TRUE(breach);
    EXPECT_EQ(breach->setting, k.setting);
    EXPECT_EQ(breach->kind, k.kind);
    EXPECT_NE(breach->message().find(std::string("„") + k.setting + "“"), std::string::npos) << breach->message();
    // Cut, the record is within every bound, and cutting again changes nothing.
    EXPECT_FALSE(enforce_bounds(past).empty());
    EXPECT_EQ(first_bound_breach(past), std::nullopt);
    const Config once = past;
    EXPECT_TRUE(enforce_bounds(past).empty());
    EXPECT_EQ(past, once);
  }
}

TEST(ConfigBounds, MessagesAreTheUsersGermanTexts) {
  Config c;
  c.files.target_dir = kMiB;
  EXPECT_EQ(first_bound_breach(c)->message(), "Die Einstellung „files.target_dir“ ist zu lang (höchstens 259 Zeichen)");
  c = {};
  for (std::uint32_t i = 0; i < 100; ++i) c.layout.placement.push_back({kId, i, 0, 0});
  EXPECT_EQ(first_bound_breach(c)->message(), "Die Einstellung „layout.placement“ hat zu viele Einträge (höchstens 64)");
  c = {};
  c.network.manual_hosts = {kMiB};
  EXPECT_EQ(first_bound_breach(c)->message(),
            "Ein Eintrag der Einstellung „network.manual_hosts“ ist zu lang (höchstens 259 Zeichen)");
  c = {};
  c.hotkeys["launch_rockets"] = "F1";  // a newer version's action is kept
  EXPECT_EQ(first_bound_breach(c), std::nullopt);
  for (int i = 0; i < 40; ++i) c.hotkeys["a" + std::to_string(i)] = "F1";
  EXPECT_EQ(first_bound_breach(c)->message(), "Die Einstellung „hotkeys“ hat zu viele Einträge (höchstens 32)");
  c = {};
  c.files.target_dir = std::string("C:\\x\0y", 6);
  EXPECT_EQ(first_bound_breach(c)->message(), "Die Einstellung „files.target_dir“ enthält ein Steuerzeichen");
  c = {};
  c.network.manual_hosts = {"a\tb"};
  EXPECT_EQ(first_bound_breach(c)->message(), "Ein Eintrag der Einstellung „network.manual_hosts“ enthält ein Steuerzeichen");
  // A megabyte of name is not echoed back whole.
  c.hotkeys = {{kMiB, "F1"}};
  EXPECT_LT(first_bound_breach(c)->message().size(), 200u);
}

// What the cut keeps: the entries within bounds, in their order, the first ones up to the
// count; a text over its bound goes back to the default rather than to a shortened other
// value (a cut path would name another folder).
TEST(ConfigBounds, CuttingKeepsTheEntriesWithinBoundsInOrder) {
  Config c;
  for (int i = 0; i < 40; ++i) c.network.manual_hosts.push_back(i % 3 == 0 ? kMiB : "host-" + std::to_string(i));
  for (std::uint32_t i = 0; i < 1000; ++i) c.layout.placement.push_back({i == 0 ? kMiB : kId, i, 0, 0});
  c.hotkeys = {{"focus_cycle", "Ctrl+Alt+F"}, {"zz", "x"}, {"mic_mute", kMiB}};
  c.files.target_dir = kMiB;
  c.general.theme = kMiB;
  const auto cuts = enforce_bounds(c);
  ASSERT_EQ(c.network.manual_hosts.size(), kMaxManualHosts);
  EXPECT_EQ(c.network.manual_hosts.front(), "host-1");
  EXPECT_EQ(c.network.manual_hosts[1], "host-2");
  EXPECT_EQ(c.network.manual_hosts[2], "host-4");
  ASSERT_EQ(c.layout.placement.size(), kMaxPlacements);
  EXPECT_EQ(c.layout.placement.front().screen_id, 1u);
  EXPECT_EQ(c.hotkeys, (HotkeyMap{{"focus_cycle", "Ctrl+Alt+F"}, {"zz", "x"}}));
  EXPECT_EQ(c.files.target_dir, "");
  EXPECT_EQ(c.general.theme, "system");
  std::set<std::string> named;
  for (const auto& cut : cuts) named.insert(cut.setting);
  EXPECT_EQ(named, (std::set<std::string>{"network.manual_hosts", "layout.placement", "hotkeys", "files.target_dir",
                                          "general.theme"}));
}

// Every text, list and map is bounded, also those without a bound of their own: a record with
// a megabyte in each of them is cut to a file of a few tens of kilobytes.
TEST(ConfigBounds, NoTextListOrMapIsUnbounded) {
  Config c;
  for (std::string* s : {&c.device.name, &c.general.language, &c.general.theme, &c.general.log_level,
                         &c.network.bind_address, &c.input.require_modifier, &c.files.target_dir,
                         &c.audio.laptop_to_pc.output_device, &c.audio.laptop_to_pc.codec,
                         &c.audio.mic_to_laptop.input_device, &c.camera.input_device, &c.focus.mode,
                         &c.focus.split_side, &c.focus.codec, &c.layout.default_side})
    *s = kMiB;
  for (int i = 0; i < 1000; ++i) {
    c.network.manual_hosts.push_back(std::string(kMaxHostBytes, 'h'));
    c.network.advertise_addresses.push_back(std::string(kMaxAddressBytes, 'a'));
    c.hotkeys["action_" + std::to_string(i)] = "Ctrl+K";
    c.layout.placement.push_back({kId, static_cast<std::uint32_t>(i), 0, 0});
  }
  for (const auto& a : kHotkeyActions) c.hotkeys[std::string(a.name)] = std::string(kMaxHotkeyBytes, 'k');
  (void)enforce_bounds(c);
  correct_config(c, CorrectionPoint::Start, "machine");
  EXPECT_EQ(first_bound_breach(c), std::nullopt);
  const auto text = serialize_config_toml(c);
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 64u * 1024) << "a setting kept more than its bound";
}

// config.toml is cut as it is read, and says what it cut; a file within bounds reads as before.
TEST(ConfigBounds, ReadingAnOversizedFileCutsItAndSaysWhat) {
  std::string text = "[network]\nmanual_hosts = [";
  for (int i = 0; i < 5000; ++i) text += "\"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\",";
  text += "]\n\n[hotkeys]\n";
  for (int i = 0; i < 10000; ++i) text += "a" + std::to_string(i) + " = \"Ctrl+" + std::to_string(i) + "\"\n";
  text += "jump_other = \"Ctrl+Alt+J\"\n";
  for (int i = 0; i < 2000; ++i)
    text += "\n[[layout.placement]]\ndevice_id = \"" + std::string(kId) + "\"\nscreen_id = " + std::to_string(i) + "\nx = 0\ny = 0\n";
  std::vector<BoundCut> cuts;
  auto c = parse_config_text(text, "config.toml", &cuts);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->network.manual_hosts.size(), kMaxManualHosts);
  EXPECT_EQ(c->network.manual_hosts.front(), "10.0.0.0");
  // The known action first, then the others in byte order of their names up to the bound.
  ASSERT_EQ(c->hotkeys.size(), kMaxHotkeyEntries);
  EXPECT_EQ(c->hotkeys.at("jump_other"), "Ctrl+Alt+J");
  EXPECT_EQ(c->hotkeys.begin()->first, "a0");
  EXPECT_EQ(c->hotkeys.count("a9999"), 0u);
  EXPECT_EQ(c->layout.placement.size(), kMaxPlacements);
  EXPECT_EQ(cuts.size(), 3u);

  cuts.clear();
  auto written = serialize_config_toml(*c);
  ASSERT_TRUE(written);
  auto again = parse_config_text(*written, "config.toml", &cuts);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_TRUE(cuts.empty());
}

// What a hand edit or another version left in the file: a name too long for the Hello, texts
// with control characters (TOML escapes them), a byte order mark in front.
TEST(ConfigBounds, ReadingCutsTheNameAndTextsWithControlCharacters) {
  const std::string text = "\xEF\xBB\xBF[device]\nname = \"" + std::string(100000, 'n') +
                           "\"\n[files]\ntarget_dir = \"C:\\\\x\\u0000y\"\n[camera]\ninput_device = \"cam\\u0007\"\n"
                           "[hotkeys]\nfuture_action = \"Ctrl+Alt+Q\"\n";
  std::vector<BoundCut> cuts;
  auto c = parse_config_text(text, "config.toml", &cuts);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->device.name, std::string(kMaxDeviceNameChars, 'n'));
  EXPECT_EQ(c->files.target_dir, "");
  EXPECT_EQ(c->camera.input_device, "");
  EXPECT_EQ(c->hotkeys, (HotkeyMap{{"future_action", "Ctrl+Alt+Q"}}));
  std::set<std::string> named;
  for (const auto& cut : cuts) named.insert(cut.setting);
  EXPECT_EQ(named, (std::set<std::string>{"device.name", "files.target_dir", "camera.input_device"}));
  // Written back, nothing is cut again and no byte order mark is written.
  auto written = serialize_config_toml(*c);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->starts_with("\xEF\xBB\xBF"));
  cuts.clear();
  ASSERT_TRUE(parse_config_text(*written, "config.toml", &cuts));
  EXPECT_TRUE(cuts.empty());
}

TEST(ConfigBounds, Utf16LengthCountsAsWindowsDoes) {
  EXPECT_EQ(text_length("", TextUnit::Utf16), 0u);
  EXPECT_EQ(text_length("abc", TextUnit::Utf16), 3u);
  EXPECT_EQ(text_length("\xC3\xBC", TextUnit::Utf16), 1u);          // ü
  EXPECT_EQ(text_length("\xE6\x97\xA5", TextUnit::Utf16), 1u);      // 日
  EXPECT_EQ(text_length("\xF0\x9F\x8E\x89", TextUnit::Utf16), 2u);  // U+1F389, a surrogate pair
  EXPECT_EQ(text_length("a\xFF" "b", TextUnit::Utf16), 3u);         // a stray byte counts one
  EXPECT_EQ(text_length("\xF0\x9F\x8E\x89", TextUnit::Bytes), 4u);
}

TEST(ConfigBounds, PlacementsOfALayoutRequestMeetTheSameBounds) {
  std::vector<PlacementConfig> p(kMaxPlacements, PlacementConfig{kId, 1, 0, 0});
  EXPECT_EQ(placements_breach(p), std::nullopt);
  p.push_back({kId, 2, 0, 0});
  EXPECT_EQ(placements_breach(p)->setting, "layout.placement");
  EXPECT_EQ(placements_breach({{kMiB, 1, 0, 0}})->setting, "layout.placement.device_id");
}

}  // namespace
}  // namespace cv::config
