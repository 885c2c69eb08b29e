#include "config/json_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cv::config {
namespace {

std::vector<std::string> member_names(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members) out.push_back(k);
  return out;
}

using Names = std::vector<std::string>;

TEST(JsonForm, MembersAreWrittenInByteOrderOfTheirNames) {
  Config c;
  c.layout.placement = {{"d", 1, 2, 3}};
  const std::string text = config_to_json(c).dump();
  // Read back with our own reader, which keeps the document's member order.
  auto tree = parse_json_strict(text);
  ASSERT_TRUE(tree);
  EXPECT_EQ(member_names(*tree), (Names{"audio", "camera", "clipboard", "device", "files", "focus", "general",
                                        "hotkeys", "input", "layout", "network", "schema_version", "update"}));
  EXPECT_EQ(member_names(*tree->find("device")),
            (Names{"headset_sink", "input_source", "name", "onboarding_done", "stream_source"}));
  EXPECT_EQ(member_names(*tree->find("clipboard")),
            (Names{"eager_limit_kb", "files_on_arrival", "max_size_mb", "receive", "respect_sensitive", "send",
                   "sync_files", "sync_images", "sync_rich_text"}));
  EXPECT_EQ(member_names(*tree->find("audio")->find("laptop_to_pc")),
            (Names{"buffer_ms", "codec", "enabled", "mute", "mute_local_output", "opus_bitrate_kbps", "output_device",
                   "volume"}));
  EXPECT_EQ(member_names(*tree->find("focus")),
            (Names{"bitrate_auto", "bitrate_kbps", "codec", "disable_internal_display", "fps", "lid_auto",
                   "lid_do_nothing", "mode", "split_percent", "split_side", "target_monitor", "yuv444"}));
  EXPECT_EQ(member_names(*tree->find("layout")), (Names{"default_side", "placement", "revision"}));
  EXPECT_EQ(member_names(tree->find("layout")->find("placement")->items[0]), (Names{"device_id", "screen_id", "x", "y"}));
  EXPECT_NE(text.find("\"hotkeys\":{}"), std::string::npos);
  EXPECT_NE(text.find("\"target_monitor\":-1"), std::string::npos);
  EXPECT_NE(text.find("\"bitrate_kbps\":120000"), std::string::npos);
}

TEST(JsonForm, VolumeIsTheShortestTextOfTheWidenedValueAndNeverNull) {
  struct Case {
    float volume;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "\"volume\":1.0"},
      {0.5f, "\"volume\":0.5"},
      {0.7f, "\"volume\":0.699999988079071"},
      {0.8f, "\"volume\":0.800000011920929"},
      {std::numeric_limits<float>::quiet_NaN(), "\"volume\":1.0"},
      {std::numeric_limits<float>::infinity(), "\"volume\":1.0"},
  };
  for (const auto& k : cases) {
    Config c;
    c.audio.laptop_to_pc.volume = k.volume;
    const std::string text = config_to_json(c).dump();
    EXPECT_NE(text.find(k.text), std::string::npos) << text;
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_TRUE(deserialize_config_json_text(text)) << "our own output must read back";
  }
}

TEST(JsonForm, WrittenFormReadsBackToTheSameRecord) {
  Config c;
  c.device.name = "Laptop \"7\"\n";
  c.network.manual_hosts = {"[::1]:47820", "10.0.0.9"};
  c.hotkeys = {{"focus_cycle", "Ctrl+Alt+F"}, {"zz", "x"}};
  c.input.corner_margin_px = -40;
  c.audio.laptop_to_pc.volume = 0.1f;
  c.layout.placement = {{"a", 4294967295u, -2147483647 - 1, 2147483647}};
  c.layout.revision = 9223372036854775807ull;
  auto back = deserialize_config_json_text(config_to_json(c).dump());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, c);
}

TEST(JsonForm, StrictReaderRefusesBadDocuments) {
  struct Case {
    std::string json;
    std::string error;  // the whole display text, or a prefix ending in '*'
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string deep_obj = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 70; ++i) s += "}";
    return s;
  }();
  const Case cases[] = {
      {"{\"input\":{},\"input\":{}}", "duplicate field `input`"},
      {"{\"input\":{\"enabled\":true,\"enabled\":true}}", "duplicate field `enabled`\nin `input`\n"},
      {"{\"network\":{\"port\":70000}}", "invalid value: integer `70000`, expected u16\nin `network.port`\n"},
      {"{\"network\":{\"port\":-1}}", "invalid value: integer `-1`, expected u16\nin `network.port`\n"},
      {"{\"focus\":{\"split_percent\":50.0}}",
       "invalid type: floating point `50.0`, expected u32\nin `focus.split_percent`\n"},
      {"{\"focus\":{\"split_percent\":5e1}}",
       "invalid type: floating point `50.0`, expected u32\nin `focus.split_percent`\n"},
      {"{\"focus\":{\"fps\":-1}}", "invalid value: integer `-1`, expected u32\nin `focus.fps`\n"},
      {"{\"input\":{\"corner_margin_px\":99999999999999999999}}",
       "invalid value: integer `99999999999999999999`, expected i32\nin `input.corner_margin_px`\n"},
      {"{\"layout\":{\"revision\":18446744073709551615}}",
       "invalid value: integer `18446744073709551615`, expected u64\nin `layout.revision`\n"},
      {"{\"layout\":{\"revision\":9223372036854775808}}",
       "invalid value: integer `9223372036854775808`, expected u64\nin `layout.revision`\n"},
      {"{\"layout\":{\"placement\":[{\"device_id\":\"a\",\"screen_id\":1,\"x\":2}]}}",
       "missing field `y`\nin `layout.placement.y`\n"},
      {"{\"layout\":{\"placement\":{}}}", "invalid type: map, expected a sequence\nin `layout.placement`\n"},
      {"{\"general\":{\"autostart\":1}}", "invalid type: integer `1`, expected a boolean\nin `general.autostart`\n"},
      {"{\"audio\":{\"laptop_to_pc\":{\"volume\":null}}}",
       "invalid type: null, expected f32\nin `audio.laptop_to_pc.volume`\n"},
      {"{\"hotkeys\":{\"a\":1}}", "invalid type: integer `1`, expected a string\nin `hotkeys.a`\n"},
      {"{\"hotkeys\":[]}", "invalid type: sequence, expected a map\nin `hotkeys`\n"},
      // The UI's form has objects only: an array in a record's place would reset what it stands for.
      {"{\"device\":[\"a\",true,true,true,true,true]}", "invalid type: sequence, expected struct DeviceConfig\nin `device`\n"},
      {"{\"device\":[\"pc\",false]}", "invalid type: sequence, expected struct DeviceConfig\nin `device`\n"},
      {"[]", "invalid type: sequence, expected struct Config"},
      {"[1]", "invalid type: sequence, expected struct Config"},
      {"{\"audio\":{\"mic_to_laptop\":[true]}}",
       "invalid type: sequence, expected struct MicAudio\nin `audio.mic_to_laptop`\n"},
      {"{\"layout\":{\"placement\":[[\"a\",1,2,3]]}}",
       "invalid type: sequence, expected struct PlacementConfig\nin `layout.placement`\n"},
      {"null", "invalid type: null, expected struct Config"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config"},
      {deep, "JSON nesting deeper than 64 levels"},
      {deep_obj, "JSON nesting deeper than 64 levels"},
      {"{\"device\":{} x", "[json.exception.parse_error.101]*"},
      {"{\"device\":{}", "[json.exception.parse_error.101]*"},
      {"", "[json.exception.parse_error.101]*"},
      {std::string("{}\0{\"network\":{\"port\":70000}}", 29), "a NUL byte at line 1 column 3"},
  };
  for (const auto& k : cases) {
    auto r = deserialize_config_json_text(k.json);
    ASSERT_FALSE(r) << k.json;
    if (!k.error.empty() && k.error.back() == '*')
      EXPECT_EQ(r.error().display().rfind(k.error.substr(0, k.error.size() - 1), 0), 0u) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), k.error) << k.json;
  }
}

TEST(JsonForm, ReaderFollowsTheSharedRules) {
  struct Case {
    const char* json;
    bool (*check)(const Config&);
  };
  const Case cases[] = {
      {"{}", [](const Config& c) { return c == default_config(); }},
      {"{\"input\":{\"enabled\":false}}",
       [](const Config& c) {
         Config d;
         d.input.enabled = false;
         return c == d;
       }},
      {"{\"Input\":{\"enabled\":false},\"INPUT\":5,\"x\":{\"x\":1,\"x\":2}}",
       [](const Config& c) { return c == default_config(); }},
      {"{\"focus\":{\"split_percent\":50}}", [](const Config& c) { return c.focus.split_percent == 50; }},
      {"{\"network\":{\"port\":80}}", [](const Config& c) { return c.network.port == 80; }},
      {"{\"audio\":{\"laptop_to_pc\":{\"volume\":2}}}",
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 2.0f; }},
      {"{\"audio\":{\"laptop_to_pc\":{\"volume\":7e-1}}}",
       [](const Config& c) { return c.audio.laptop_to_pc.volume == 0.7f; }},
      {"{\"hotkeys\":{\"mic_mute\":\"Ctrl+M\",\"mic_mute\":\"Ctrl+N\"}}",
       [](const Config& c) { return c.hotkeys.size() == 1 && c.hotkeys.at("mic_mute") == "Ctrl+N"; }},
      {"{\"layout\":{\"placement\":[{\"y\":4,\"x\":3,\"screen_id\":2,\"device_id\":\"a\",\"more\":[1]}]}}",
       [](const Config& c) { return c.layout.placement == std::vector<PlacementConfig>{{"a", 2, 3, 4}}; }},
      {"{\"layout\":{\"revision\":9223372036854775807}}",
       [](const Config& c) { return c.layout.revision == 9223372036854775807ull; }},
      {"{\"schema_version\":4294967295}", [](const Config& c) { return c.schema_version == 4294967295u; }},
      // An empty object is the whole record with every key at its default, as any key left out.
      {"{}", [](const Config& c) { return c == Config{}; }},
  };
  for (const auto& k : cases) {
    auto r = deserialize_config_json_text(k.json);
    ASSERT_TRUE(r) << k.json << "\n" << r.error().display();
    EXPECT_TRUE(k.check(*r)) << k.json;
  }
}

TEST(JsonForm, TreeConvertsToAndFromNlohmann) {
  auto tree = parse_json_strict(R"({"id":7,"kind":"set_config","config":{"network":{"port":80}},"big":18446744073709551615})");
  ASSERT_TRUE(tree);
  const nlohmann::json j = to_nlohmann(*tree);
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["big"].get<std::uint64_t>(), 18446744073709551615ull);
  auto from_tree = deserialize_config_json(*tree->find("config"));
  auto from_json = deserialize_config_json(j["config"]);
  ASSERT_TRUE(from_tree && from_json);
  EXPECT_EQ(*from_tree, *from_json);
  EXPECT_EQ(from_json->network.port, 80);
  // The same refusals hold for an already parsed value.
  EXPECT_FALSE(deserialize_config_json(nlohmann::json::parse(R"({"focus":{"fps":5.0}})")));
  EXPECT_FALSE(deserialize_config_json(nlohmann::json::parse(R"({"layout":{"revision":18446744073709551615}})")));
}

TEST(JsonForm, SetConfigRoundTripShowsCorrectedValues) {
  auto r = deserialize_config_json_text(
      "{\"network\":{\"port\":80},\"audio\":{\"laptop_to_pc\":{\"volume\":0.7}},\"device\":{\"name\":\"  \"}}");
  ASSERT_TRUE(r);
  const auto reply = config_to_json(corrected(*r, CorrectionPoint::SetConfig, "HOST")).dump();
  EXPECT_NE(reply.find("\"port\":47820"), std::string::npos);
  EXPECT_NE(reply.find("\"volume\":0.699999988079071"), std::string::npos);
  EXPECT_NE(reply.find("\"name\":\"HOST\""), std::string::npos);
}

// set_config answers a record it cannot read with a German text naming the setting.
TEST(JsonForm, RefusalsNameTheSettingInGerman) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "Die Einstellungen müssen ein Objekt sein"},
      {"{\"files\":\"x\"}", "Die Einstellung „files“ muss ein Objekt sein"},
      {"{\"files\":null}", "Die Einstellung „files“ muss ein Objekt sein"},
      {"{\"layout\":{\"placement\":{}}}", "Die Einstellung „layout.placement“ muss eine Liste sein"},
      {"{\"files\":{\"target_dir\":5}}", "Die Einstellung „files.target_dir“ muss ein Text sein"},
      {"{\"general\":{\"autostart\":\"yes\"}}", "Die Einstellung „general.autostart“ muss true oder false sein"},
      {"{\"network\":{\"port\":70000}}",
       "Die Einstellung „network.port“ hat einen ungültigen Wert (erlaubt ist eine ganze Zahl von 0 bis 65535)"},
      {"{\"hotkeys\":{\"mic_mute\":1}}", "Die Einstellung „hotkeys.mic_mute“ muss ein Text sein"},
      {"{\"layout\":{\"placement\":[{\"device_id\":\"a\",\"screen_id\":1,\"x\":2}]}}",
       "Die Einstellung „layout.placement.y“ fehlt"},
      {"{\"input\":{\"enabled\":true,\"enabled\":false}}", "Die Einstellung „input.enabled“ ist zweimal angegeben"},
  };
  for (const auto& [json, text] : cases) {
    auto r = deserialize_config_json_text(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().refusal_text(), text) << json;
  }
}

}  // namespace
}  // namespace cv::config
