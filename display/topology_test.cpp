#include "display/topology.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::display {
namespace {

SavedTopology sample() {
  SavedTopology t;
  t.virtual_aware = true;
  SavedPath p;
  p.source.adapter = {-1, 91734};
  p.source.id = 0;
  p.source.mode_idx = 0;
  p.source.clone_group = std::nullopt;
  p.target.adapter = {-1, 91734};
  p.target.id = 4352;
  p.target.mode_idx = 1;
  p.target.desktop_idx = 2;
  p.target.output_technology = kTechInternal;
  p.target.refresh_num = 60000;
  p.target.refresh_den = 1001;
  p.target.target_available = true;
  p.target.identity = {"\\\\?\\PCI#VEN", "\\\\?\\DISPLAY#\"LVDS\"\n", "Built-in \xc3\xa9\x01", 65535, 7, 9};
  p.flags = 1;
  t.paths.push_back(p);
  t.modes.push_back({kModeSource, 0, {-1, 91734}, SourceMode{1920, 1080, 1, -1920, -5}});
  t.modes.push_back({kModeTarget, 4352, {-1, 91734}, TargetMode{5'000'000'000ull, {1, 2}, {3, 4}, {1920, 1080}, {2000, 1100}, 7, 1}});
  t.modes.push_back({kModeDesktop, 4352, {-1, 91734}, DesktopImage{{1920, 1080}, {-1, -2, 3, 4}, {0, 0, 1920, 1080}}});
  return t;
}

TEST(SavedTopology, RoundTripsByteForByte) {
  const auto t = sample();
  const auto text = serialize_saved_topology(t);
  EXPECT_EQ(text.find_first_of(" \n\t"), text.find("Built-in ") + 8) << "only the space inside the name";
  auto back = deserialize_saved_topology(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(serialize_saved_topology(*back), text);
  // An independent reader sees the same fields: order, null for absent indices, big numbers.
  auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(j["paths"][0]["source"]["clone_group"].is_null());
  EXPECT_EQ(j["modes"][1]["body"]["Target"]["pixel_rate"].get<std::uint64_t>(), 5'000'000'000ull);
  EXPECT_EQ(j["modes"][0]["body"]["Source"]["x"].get<int>(), -1920);
  EXPECT_EQ(j["paths"][0]["target"]["identity"]["friendly_name"].get<std::string>(), "Built-in \xc3\xa9\x01");
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_EQ(text.substr(0, 40), R"({"version":1,"virtual_aware":true,"paths)");
}

TEST(SavedTopology, MissingOptionalKeyReadsAsNull) {
  auto text = serialize_saved_topology(sample());
  const std::string key = "\"clone_group\":null,";
  text.erase(text.find(key), key.size());
  auto back = deserialize_saved_topology(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(SavedTopology, ReaderVerdicts) {
  const auto good = serialize_saved_topology(sample());
  struct Row {
    const char* name;
    std::string text;
    TopologyError::Kind kind;
    std::string display;  // the whole text, or empty when only the kind is fixed
    std::string contains = {};
  };
  const std::vector<Row> rows = {
      {"empty", "", TopologyError::Kind::Json, "", "end of input"},
      {"version 2", replace_once(good, "\"version\":1", "\"version\":2"), TopologyError::Kind::UnsupportedVersion,
       "unsupported topology format version 2"},
      {"version 1.0", replace_once(good, "\"version\":1", "\"version\":1.0"), TopologyError::Kind::Json, ""},
      {"no paths", R"({"version":1,"virtual_aware":false,"paths":[],"modes":[]})", TopologyError::Kind::Invalid,
       "invalid topology: no paths"},
      {"source index past modes", replace_once(good, "\"mode_idx\":0", "\"mode_idx\":3"), TopologyError::Kind::Invalid,
       "invalid topology: path 0: source mode index 3 out of range or of wrong type"},
      {"target index on a source mode", replace_once(good, "\"mode_idx\":1", "\"mode_idx\":0"),
       TopologyError::Kind::Invalid, "invalid topology: path 0: target mode index 0 out of range or of wrong type"},
      {"edid 65536", replace_once(good, "65535", "65536"), TopologyError::Kind::Json, ""},
      {"duplicate key", replace_once(good, "\"flags\":1", "\"flags\":1,\"flags\":1"), TopologyError::Kind::Json, "",
       "duplicate field `flags`"},
      {"second value", good + " {}", TopologyError::Kind::Json, ""},
      {"text after a NUL", good + std::string(1, '\0') + "{}", TopologyError::Kind::Json, "", "a NUL byte at line 1"},
      {"negative unsigned", replace_once(good, "\"status_flags\":0", "\"status_flags\":-1"), TopologyError::Kind::Json, ""},
      {"missing field", replace_once(good, "\"flags\":1", "\"flagz\":1"), TopologyError::Kind::Json, "",
       "missing field `flags`"},
      {"unknown variant", replace_once(good, "\"Source\":", "\"Sauce\":"), TopologyError::Kind::Json, "", "Sauce"},
      {"bare variant string", replace_once(good, R"("body":{"Source":{"width":1920,"height":1080,"pixel_format":1,"x":-1920,"y":-5}})",
                                           R"("body":"Source")"),
       TopologyError::Kind::Json, ""},
      {"short tuple", replace_once(good, "\"h_sync\":[1,2]", "\"h_sync\":[1]"), TopologyError::Kind::Json, "",
       "a tuple of size 2"},
      {"not UTF-8", replace_once(good, "Built-in", "Built\xff-in"), TopologyError::Kind::Json, ""},
  };
  for (const auto& r : rows) {
    auto got = deserialize_saved_topology(r.text);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().kind, r.kind) << r.name << ": " << got.error().display();
    if (!r.display.empty()) {
      EXPECT_EQ(got.error().display(), r.display) << r.name;
    }
    if (!r.contains.empty()) {
      EXPECT_NE(got.error().display().find(r.contains), std::string::npos) << got.error().display();
    }
  }
}

TEST(SavedTopology, ReaderAccepts) {
  const auto good = serialize_saved_topology(sample());
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"trailing whitespace", good + " \r\n\t"},
      {"extra key at every level", replace_once(replace_once(good, "\"flags\":1", "\"flags\":1,\"x\":{\"a\":[1,null]}"),
                                                "{\"version\":1", "{\"extra\":\"y\",\"version\":1")},
      {"edid 65535", good},
  };
  for (const auto& [name, text] : rows) EXPECT_TRUE(deserialize_saved_topology(text)) << name;
  // A body that contradicts its kind is not the reader's business.
  auto t = sample();
  t.modes[0].body = TargetMode{};
  EXPECT_FALSE(validate_saved_topology(t));
}

LiveTarget live(std::string device, Luid adapter, std::uint32_t id, bool available = true) {
  LiveTarget l;
  l.identity.device_path = std::move(device);
  l.adapter = adapter;
  l.id = id;
  l.available = available;
  return l;
}

SavedTopology two_monitor_topology() {
  SavedTopology t;
  for (std::uint32_t i = 0; i < 2; ++i) {
    SavedPath p;
    p.source.adapter = {0, 1};
    p.source.id = i;
    p.source.mode_idx = 2 * i;
    p.target.adapter = {0, 1};
    p.target.id = 10 + i;
    p.target.mode_idx = 2 * i + 1;
    p.target.identity.device_path = "MON" + std::to_string(i);
    t.paths.push_back(p);
    t.modes.push_back({kModeSource, i, {0, 1}, SourceMode{1920, 1080, 1, int(i) * 1920, 0}});
    t.modes.push_back({kModeTarget, 10 + i, {0, 1}, TargetMode{}});
  }
  return t;
}

TEST(Remap, ScoresAndAssignment) {
  const auto saved = two_monitor_topology();
  struct Row {
    const char* name;
    std::vector<LiveTarget> live;
    std::vector<std::size_t> missing;
  };
  const std::vector<Row> rows = {
      {"nothing live", {}, {0, 1}},
      {"unavailable never matches", {live("MON0", {0, 1}, 10, false), live("MON1", {0, 1}, 11, false)}, {0, 1}},
      {"case of ASCII letters folded", {live("mon0", {0, 9}, 70), live("MoN1", {0, 9}, 71)}, {}},
      {"one gone", {live("MON1", {0, 9}, 71)}, {0}},
      {"non-ASCII case differs", {live("MON0\xc3\x89", {0, 9}, 70)}, {0, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(remap_saved_adapters(saved, r.live).missing, r.missing) << r.name;

  // Same adapter, id and technology without any name: only the lowest score matches.
  SavedTopology anon = saved;
  for (auto& p : anon.paths) p.target.identity = {};
  auto r = remap_saved_adapters(anon, {live("", {0, 1}, 11), live("", {0, 1}, 10)});
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ((r.targets.at(TargetKey{{0, 1}, 10})), (TargetKey{{0, 1}, 10}));

  // Two saved paths naming one monitor: the lower index wins it.
  SavedTopology twice = saved;
  twice.paths[1].target.identity.device_path = "MON0";
  EXPECT_EQ(remap_saved_adapters(twice, {live("MON0", {0, 5}, 3)}).missing, std::vector<std::size_t>{1});

  // Equal scores against two live targets: the lower live index wins.
  auto tie = remap_saved_adapters(saved, {live("MON0", {0, 5}, 3), live("MON0", {0, 6}, 4)});
  EXPECT_EQ((tie.targets.at(TargetKey{{0, 1}, 10})), (TargetKey{{0, 5}, 3}));

  // EDID with a zero manufacturer never scores; with one, the connector decides 60 against 50.
  SavedTopology edid = saved;
  edid.paths[0].target.identity = {"", "", "", 0, 5, 1};
  LiveTarget l = live("", {0, 9}, 10);
  l.identity = {"", "", "", 0, 5, 1};
  EXPECT_EQ(remap_saved_adapters(edid, {l}).missing.size(), 2u);
}

// The pairing rules ranked: a live target that meets a higher rule takes the saved path from
// one that meets a lower rule, whichever comes first in the live list; each rule alone pairs.
TEST(Remap, ScoreRulesRankTheirCandidates) {
  SavedTopology saved = two_monitor_topology();
  saved.paths.resize(1);
  auto& st = saved.paths[0].target;  // adapter {0,1}, target 10
  st.identity = {"ADAPTER", "DEVICE", "Dell", 0x10AC, 0xA0B1, 1};
  st.output_technology = 10;
  struct Rule {
    const char* name;
    std::uint32_t score;
    LiveTarget target;
  };
  auto target = [](TargetIdentity id, Luid adapter, std::uint32_t tid, std::int32_t tech = 0) {
    LiveTarget l;
    l.identity = std::move(id);
    l.adapter = adapter;
    l.id = tid;
    l.output_technology = tech;
    l.available = true;
    return l;
  };
  // Each live target sits on an adapter of its own, so the pairing names the rule that won.
  const std::vector<Rule> rules = {
      {"device path, folded, other target id", 100, target({"", "device", "", 0, 0, 0}, {0, 100}, 99)},
      {"adapter path and target id", 80, target({"adapter", "", "", 0, 0, 0}, {0, 80}, 10)},
      {"EDID, target id and connector", 60, target({"", "", "", 0x10AC, 0xA0B1, 1}, {0, 60}, 10)},
      {"EDID and target id, other connector", 50, target({"", "", "", 0x10AC, 0xA0B1, 2}, {0, 50}, 10)},
      {"adapter LUID, target id and technology", 30, target({}, {0, 1}, 10, 10)},
  };
  const TargetKey key{{0, 1}, 10};
  for (const auto& r : rules) {
    auto got = remap_saved_adapters(saved, {r.target});
    EXPECT_TRUE(got.missing.empty()) << r.name;
    EXPECT_EQ(got.targets.at(key), (TargetKey{r.target.adapter, r.target.id})) << r.name;
  }
  for (std::size_t hi = 0; hi < rules.size(); ++hi) {
    for (std::size_t lo = hi + 1; lo < rules.size(); ++lo) {
      auto got = remap_saved_adapters(saved, {rules[lo].target, rules[hi].target});
      EXPECT_EQ(got.targets.at(key).adapter, rules[hi].target.adapter)
          << rules[hi].score << " against " << rules[lo].score;
    }
  }
  // Near misses pair with nothing: each rule but the first wants the same target id.
  const std::vector<std::pair<const char*, LiveTarget>> misses = {
      {"adapter path, other target id", target({"ADAPTER", "", "", 0, 0, 0}, {0, 80}, 11)},
      {"EDID, other product", target({"", "", "", 0x10AC, 0xA0B2, 1}, {0, 60}, 10)},
      {"EDID, other target id", target({"", "", "", 0x10AC, 0xA0B1, 1}, {0, 60}, 11)},
      {"same LUID and id, other technology", target({}, {0, 1}, 10, 11)},
      {"device path one letter longer", target({"", "DEVICE2", "", 0, 0, 0}, {0, 100}, 10)},
  };
  for (const auto& [name, l] : misses) {
    EXPECT_EQ(remap_saved_adapters(saved, {l}).missing, std::vector<std::size_t>{0}) << name;
  }
}

// Two saved monitors of one adapter now on two adapters: each target follows its own pairing,
// the adapter map (for sources and modes) keeps the first.
TEST(Remap, OneSavedAdapterOnTwoAdaptersKeepsTheFirstMapping) {
  const auto saved = two_monitor_topology();
  auto r = remap_saved_adapters(saved, {live("MON1", {0, 8}, 71), live("MON0", {0, 7}, 70)});
  ASSERT_TRUE(r.missing.empty());
  EXPECT_EQ((r.targets.at(TargetKey{{0, 1}, 10})), (TargetKey{{0, 7}, 70}));
  EXPECT_EQ((r.targets.at(TargetKey{{0, 1}, 11})), (TargetKey{{0, 8}, 71}));
  EXPECT_EQ(r.adapters.at(Luid{0, 1}), (Luid{0, 7})) << "path 0 is assigned first (equal scores, lower index)";
  auto m = match_saved_targets(saved, r);
  ASSERT_EQ(m.paths.size(), 2u);
  EXPECT_EQ(m.paths[1].target.adapter, (Luid{0, 8}));
  EXPECT_EQ(m.paths[1].source.adapter, (Luid{0, 7}));
}

TEST(Remap, MatchKeepsUsedModesRenumbered) {
  auto saved = two_monitor_topology();
  saved.paths[1].target.desktop_idx = 9;  // past the modes: comes out absent
  TopologyRemap r = remap_saved_adapters(saved, {live("MON1", {0, 7}, 77)});
  ASSERT_EQ(r.missing, std::vector<std::size_t>{0});
  auto m = match_saved_targets(saved, r);
  ASSERT_EQ(m.paths.size(), 1u);
  ASSERT_EQ(m.modes.size(), 2u);
  EXPECT_EQ(m.paths[0].source.mode_idx, 0u);
  EXPECT_EQ(m.paths[0].target.mode_idx, 1u);
  EXPECT_EQ(m.paths[0].target.desktop_idx, std::nullopt);
  EXPECT_EQ(m.paths[0].target.adapter, (Luid{0, 7}));
  EXPECT_EQ(m.paths[0].target.id, 77u);
  EXPECT_EQ(m.paths[0].source.adapter, (Luid{0, 7}));
  EXPECT_EQ(m.paths[0].source.id, 1u) << "source ids stay";
  EXPECT_EQ(m.modes[0].adapter, (Luid{0, 7}));
  EXPECT_EQ(std::get<SourceMode>(m.modes[0].body).x, 1920);
}

}  // namespace
}  // namespace cv::display
