#include "config/hotkeys.hpp"

#include <gtest/gtest.h>

#include <map>

namespace cv::config {
namespace {

// A stand-in for the input feature's parser, knowing only the keys these tests use.
std::optional<HotkeyBinding> parse(std::uint32_t action, std::string_view text) {
  static const std::map<std::string, std::uint16_t> keys = {
      {"f", 9},  {"d", 7},  {"m", 16}, {"s", 22},        {"i", 12},        {"q", 20},
      {"g", 10}, {"end", 77}, {"space", 44}, {"scrolllock", 71}, {"backspace", 42}};
  HotkeyBinding b{action, 0, 0};
  bool have_key = false;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    std::string tok(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    while (!tok.empty() && tok.front() == ' ') tok.erase(0, 1);
    while (!tok.empty() && tok.back() == ' ') tok.pop_back();
    for (char& ch : tok)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (tok.empty()) return std::nullopt;
    if (tok == "ctrl") b.mods |= 1;
    else if (tok == "shift") b.mods |= 2;
    else if (tok == "alt") b.mods |= 4;
    else if (tok == "win") b.mods |= 8;
    else if (auto it = keys.find(tok); it != keys.end() && !have_key) {
      b.usage = it->second;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return b;
}

const std::vector<HotkeyBinding> kDefaults = {{1, 9, 7},  {2, 7, 7},  {3, 71, 0}, {4, 44, 7}, {5, 16, 7},
                                              {6, 22, 7}, {7, 12, 7}, {8, 77, 5}, {9, 42, 7}};

TEST(Hotkeys, EmptyMapGivesTheNineBuiltInBindings) {
  const auto r = resolve_hotkeys({}, parse);
  EXPECT_EQ(r.bindings, kDefaults);
  EXPECT_TRUE(r.conflicts.empty());
}

TEST(Hotkeys, EntriesOverrideFallBackOrConflict) {
  struct Case {
    HotkeyMap map;
    std::vector<HotkeyBinding> bindings;
    std::vector<HotkeyConflict> conflicts;
  };
  auto with = [](size_t index, HotkeyBinding b) {
    auto v = kDefaults;
    v[index] = b;
    return v;
  };
  auto without = [](size_t index) {
    auto v = kDefaults;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(index));
    return v;
  };
  const Case cases[] = {
      {{{"focus_cycle", " ctrl + alt + q "}}, with(0, {1, 20, 5}), {}},
      {{{"focus_cycle", "Ctrl+Alt"}}, kDefaults, {}},
      {{{"focus_cycle", "Ctrl+F+G"}}, kDefaults, {}},
      {{{"focus_cycle", "Ctrl++F"}}, kDefaults, {}},
      {{{"not_an_action", "Ctrl+Q"}}, kDefaults, {}},
      {{{"mic_mute", "Ctrl+Alt+Shift+F"}}, without(4), {{0, 4}}},
      // focus_cycle comes first and takes focus_split's combination; focus_split gets nothing.
      {{{"focus_cycle", "Ctrl+Alt+Shift+D"}}, [&] {
         auto v = with(0, {1, 7, 7});
         v.erase(v.begin() + 1);
         return v;
       }(),
       {{0, 1}}},
  };
  for (const auto& k : cases) {
    const auto r = resolve_hotkeys(k.map, parse);
    EXPECT_EQ(r.bindings, k.bindings) << k.map.begin()->first << "=" << k.map.begin()->second;
    EXPECT_EQ(r.conflicts, k.conflicts);
  }
}

}  // namespace
}  // namespace cv::config
