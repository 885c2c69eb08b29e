#include "input/hotkeys.hpp"

#include <gtest/gtest.h>

#include "platform/hotkey_matcher.hpp"

namespace cv::input {
namespace {
using B = config::HotkeyBinding;
using platform::HotkeyVerdict;

TEST(Hotkeys, DefaultsWithAnEmptyTable) {
  const auto r = resolve_hotkeys({});
  EXPECT_EQ(r.bindings, (std::vector<B>{{1, 9, 7}, {2, 7, 7}, {3, 71, 0}, {4, 44, 7}, {5, 16, 7}, {6, 22, 7},
                                        {7, 12, 7}, {8, 77, 5}, {9, 42, 7}}));
  EXPECT_TRUE(r.conflicts.empty());
}

TEST(Hotkeys, ParseCombinations) {
  struct Case {
    const char* text;
    std::optional<B> expected;
  };
  for (const auto& c : std::vector<Case>{
           {" ctrl + alt + shift + space ", B{4, 44, 7}},
           {"Strg+Alt+Entf", B{4, 76, 5}},
           {"F+Shift+Ctrl", B{4, 9, 3}},
           {"Win+F05", B{4, 62, 8}},
           {"Ctrl+Ctrl+0", B{4, 39, 1}},
           {"Rücktaste", B{4, 42, 0}},
           {"RÜCKTASTE", std::nullopt},
           {"Ctrl+Alt", std::nullopt},
           {"Ctrl+Q+W", std::nullopt},
           {"Ctrl++M", std::nullopt},
           {"+M", std::nullopt},
           {"M+", std::nullopt},
           {"", std::nullopt},
           {"Ctrl+F13", std::nullopt},
           {"F0", std::nullopt},
           {"page up", std::nullopt},
           {"Meta+Pos1", B{4, 74, 8}},
       }) {
    EXPECT_EQ(parse_hotkey(4, c.text), c.expected) << c.text;
  }
}

TEST(Hotkeys, KeyNames) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> usage;
  };
  for (const auto& c : std::vector<Case>{{"a", 4}, {"Z", 29}, {"1", 30}, {"9", 38}, {"0", 39}, {"F1", 58},
                                         {"f12", 69}, {"f012", 69}, {"Esc", 41}, {"Return", 40}, {"Leertaste", 44},
                                         {"druck", 70}, {"rollen", 71}, {"NumLock", 83}, {"up", 82},
                                         {"bildab", 78}, {"-", std::nullopt}, {"f", 9}, {"ff", std::nullopt}}) {
    EXPECT_EQ(key_from_name(c.name), c.usage) << c.name;
  }
}

TEST(Hotkeys, InvalidEntriesFallBackAndConflictsAreReported) {
  for (const char* bad : {"Ctrl+Alt", "Ctrl+Q+W", "Ctrl++M", "", "Ctrl+F13"}) {
    const auto r = resolve_hotkeys({{"mic_mute", bad}});
    EXPECT_EQ(r.bindings.at(4), (B{5, 16, 7})) << bad;
  }
  const auto r = resolve_hotkeys({{"mic_mute", "Ctrl+Alt+Shift+F"}, {"unknown", "Ctrl+A"}});
  EXPECT_EQ(r.conflicts, (std::vector<config::HotkeyConflict>{{0, 4}}));
  EXPECT_EQ(r.bindings.size(), 8u);
  for (const auto& b : r.bindings) EXPECT_NE(b.action, 5u);
}

struct Matcher {
  Matcher() { m.set_bindings(to_capture_bindings(resolve_hotkeys({}).bindings)); }
  platform::HotkeyMatch operator()(std::uint16_t usage, bool down) { return m.match(usage, down); }
  platform::HotkeyMatcher m;
};

TEST(HotkeyMatcher, FiresOncePerPress) {
  Matcher m;
  for (std::uint16_t u : {224, 226, 225}) EXPECT_EQ(m(u, true).verdict, HotkeyVerdict::Pass);
  EXPECT_EQ(m(9, true), (platform::HotkeyMatch{HotkeyVerdict::Fire, 1}));
  EXPECT_EQ(m(9, true), (platform::HotkeyMatch{HotkeyVerdict::Swallow, 1}));  // auto-repeat
  EXPECT_EQ(m(9, false).verdict, HotkeyVerdict::Swallow);
  EXPECT_EQ(m(9, false).verdict, HotkeyVerdict::Pass);
  for (std::uint16_t u : {224, 226, 225}) EXPECT_EQ(m(u, false).verdict, HotkeyVerdict::Pass);
}

TEST(HotkeyMatcher, ModifiersMustMatchExactly) {
  Matcher m;
  EXPECT_EQ(m(71, true).verdict, HotkeyVerdict::Fire);  // Scroll Lock alone
  EXPECT_EQ(m(71, false).verdict, HotkeyVerdict::Swallow);
  (void)m(228, true);
  EXPECT_EQ(m(71, true).verdict, HotkeyVerdict::Pass);  // with Ctrl
  (void)m(228, false);
  for (std::uint16_t u : {224, 226, 225, 227}) (void)m(u, true);
  EXPECT_EQ(m(9, true).verdict, HotkeyVerdict::Pass);  // Win held too
}

TEST(HotkeyMatcher, KeyHeldPastItsModifiersPasses) {
  Matcher m;
  for (std::uint16_t u : {224, 226, 225}) (void)m(u, true);
  EXPECT_EQ(m(9, true).verdict, HotkeyVerdict::Fire);
  for (std::uint16_t u : {224, 226, 225}) (void)m(u, false);
  EXPECT_EQ(m(9, true).verdict, HotkeyVerdict::Pass);
}

TEST(HotkeyMatcher, OneReleasedAltClearsTheBit) {
  Matcher m;
  (void)m(230, true);
  (void)m(226, true);
  (void)m(226, false);
  EXPECT_EQ(m.m.mods(), 0);
}

}  // namespace
}  // namespace cv::input
