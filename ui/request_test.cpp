#include "ui/request.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/line.hpp"

namespace cv::ui {
namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

UiRequest decode_req(const std::string& req_json) {
  auto env = decode_request_line(R"({"id":1,"req":)" + req_json + "}");
  EXPECT_TRUE(env.has_value()) << req_json << ": " << (env ? "" : env.error().message);
  return env ? env->req : UiRequest{};
}

std::string decode_error(const std::string& req_json) {
  auto env = decode_request_line(R"({"id":1,"req":)" + req_json + "}");
  EXPECT_FALSE(env.has_value()) << req_json;
  if (env) return {};
  // The reader's text, without the position the line reader appends (in German after a
  // refusal of a setting, which the user reads).
  auto text = env.error().message;
  if (const auto pos = text.rfind(" at line 1 column "); pos != std::string::npos) text.resize(pos);
  if (const auto pos = text.rfind(" (Zeile 1, Spalte "); pos != std::string::npos && text.ends_with(")")) text.resize(pos);
  return text;
}

TEST(UiRequestGolden, EveryKindReadsAndWritesBackTheSameLine) {
  const auto lines = read_lines("testdata/requests.jsonl");
  ASSERT_EQ(lines.size(), kUiRequestKinds);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto env = decode_request_line(lines[i]);
    ASSERT_TRUE(env.has_value()) << lines[i] << ": " << env.error().message;
    EXPECT_EQ(env->req.index(), i) << "golden lines follow the kind order";
    EXPECT_EQ(encode_request_line(*env), lines[i]);
  }
}

TEST(UiRequestGolden, MembersHoldTheirValues) {
  const auto lines = read_lines("testdata/requests.jsonl");
  ASSERT_EQ(lines.size(), kUiRequestKinds);
  auto req = [&](std::size_t i) { return decode_request_line(lines[i]).value().req; };

  const auto pair = std::get<req::PairWith>(req(6));
  EXPECT_EQ(pair.device_id, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_FALSE(pair.address.has_value());
  EXPECT_EQ(pair.code, "012345");

  const auto layout = std::get<req::SetLayout>(req(11));
  ASSERT_EQ(layout.placements.size(), 2U);
  EXPECT_EQ(layout.placements[1], (PlacementDto{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", 2, -1920, -120}));

  EXPECT_EQ(std::get<req::SendFiles>(req(18)).paths,
            (std::vector<std::string>{"C:\\Users\\anna\\Bericht.pdf", "D:\\Fotos/2026"}));
  EXPECT_EQ(std::get<req::ShowTransferInFolder>(req(22)).transfer_id, 18446744073709551615ULL);
  EXPECT_EQ(std::get<req::SetFeature>(req(10)).feature, FeatureKind::mute_laptop_audio);
  const auto config = std::get<req::SetConfig>(req(2)).config;
  EXPECT_EQ(config["device"]["name"], "Büro-PC");
  EXPECT_EQ(config["layout"]["placement"][0]["x"], -1920);
}

TEST(UiRequest, TagsAndVariantNamesFollowKindOrder) {
  EXPECT_EQ(ui_request_type(0), "get_state");
  EXPECT_EQ(ui_request_type(34), "ping");
  EXPECT_EQ(ui_request_variant_name(6), "PairWith");
  EXPECT_EQ(ui_request_type(UiRequest{req::SetPaused{}}), "set_paused");
  EXPECT_EQ(ui_request_tag(nlohmann::ordered_json("restart_agent")).value(), 32U);
  EXPECT_EQ(kUiRequestKinds, 35U);
}

TEST(UiRequest, AcceptedForms) {
  // Further members of any kind are ignored; "type" may stand last.
  EXPECT_EQ(decode_req(R"({"type":"ping","x":[1,{"a":2}],"y":{"z":null}})").index(), 34U);
  // A repeated key that no member of the kind takes is skipped like any other.
  EXPECT_EQ(decode_req(R"({"type":"set_paused","x":1,"x":2,"paused":false})").index(), 31U);
  EXPECT_EQ(std::get<req::SetPaused>(decode_req(R"({"paused":true,"reason":"x","type":"set_paused"})")).paused, true);

  const auto pair = std::get<req::PairWith>(decode_req(R"({"code":"123456","type":"pair_with"})"));
  EXPECT_FALSE(pair.device_id || pair.address);
  EXPECT_EQ(pair.code, "123456");
  EXPECT_EQ(std::get<req::PairWith>(decode_req(R"({"device_id":null,"address":null,"code":"123456","type":"pair_with"})")),
            pair);

  EXPECT_FALSE(std::get<req::RestartAgent>(decode_req(R"({"type":"restart_agent"})")).elevated);
  EXPECT_FALSE(
      std::get<req::OfferPartnerUpdate>(decode_req(R"({"type":"offer_partner_update","path":"p","version":"1"})"))
          .install);

  // Array forms.
  EXPECT_TRUE(std::get<req::SetPaused>(decode_req(R"(["set_paused",true])")).paused);
  EXPECT_FALSE(std::get<req::RestartAgent>(decode_req(R"(["restart_agent"])")).elevated);
  EXPECT_TRUE(std::get<req::OfferPartnerUpdate>(decode_req(R"(["offer_partner_update","p","1",true])")).install);
  EXPECT_EQ(std::get<req::PairWith>(decode_req(R"(["pair_with",null,"10.0.0.2","000001"])")).address, "10.0.0.2");

  // FeatureKind as a one-member map.
  EXPECT_EQ(std::get<req::SetFeature>(decode_req(R"({"type":"set_feature","feature":{"mic":null},"enabled":true})")).feature,
            FeatureKind::mic);
  EXPECT_EQ(std::get<req::SetFeature>(decode_req(R"({"type":"set_feature","feature":{"camera":{}},"enabled":true})")).feature,
            FeatureKind::camera);

  // An empty path list reads; the handler refuses it.
  EXPECT_TRUE(std::get<req::SendFiles>(decode_req(R"({"type":"send_files","paths":[]})")).paths.empty());

  // Placement rows in array form, with extra keys in object form.
  const auto layout = std::get<req::SetLayout>(
      decode_req(R"({"type":"set_layout","placements":[["d",2,-1920,0],{"device_id":"e","screen_id":1,"x":5,"y":6,"w":9}]})"));
  EXPECT_EQ(layout.placements.at(0), (PlacementDto{"d", 2, -1920, 0}));
  EXPECT_EQ(layout.placements.at(1), (PlacementDto{"e", 1, 5, 6}));

  // The configuration may be given as an array of its members.
  EXPECT_TRUE(decode_req(R"({"type":"set_config","config":[1,{"name":"x"}]})").index() == 2U);
}

struct BadRequest {
  const char* req;
  const char* message;
};

TEST(UiRequest, RefusedWithTheReadersMessage) {
  const BadRequest cases[] = {
      {R"({})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"get_state","type":"get_state"})", "duplicate field `type`"},
      {R"({"type":"set_cursor_lock","locked":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"set_cursor_lock","locked":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"set_cursor_lock","locked":true,"locked":false})", "duplicate field `locked`"},
      {R"({"type":"show_transfer_in_folder","transfer_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"show_transfer_in_folder","transfer_id":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"type":"show_transfer_in_folder","transfer_id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"type":"rename_peer"})", "missing field `device_id`"},
      {R"({"type":"rename_peer","device_id":"x"})", "missing field `name`"},
      {R"({"type":"unpair","device_id":null})", "invalid type: null, expected a string"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum UiRequest"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum UiRequest"},
      {R"([])", "missing field `type`"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["set_paused",true,false])", "invalid length 2, expected 1 element in sequence"},
      {R"(["pair_with","x"])", "invalid length 1, expected struct variant UiRequest::PairWith with 3 elements"},
      {R"(["set_paused"])", "invalid length 0, expected struct variant UiRequest::SetPaused with 1 element"},
      {R"(["offer_partner_update","p"])",
       "invalid length 1, expected struct variant UiRequest::OfferPartnerUpdate with 3 elements"},
      {R"({"type":"send_files","paths":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"send_files","paths":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"type":"set_feature","feature":"Mic","enabled":true})",
       "unknown variant `Mic`, expected one of `input`, `laptop_audio`, `mic`, `clipboard`, `focus`, "
       "`mute_laptop_audio`, `mute_mic`, `camera`, `mute_camera`"},
      {R"({"type":"set_feature","feature":{},"enabled":true})", "invalid value: map, expected map with a single key"},
      {R"({"type":"set_feature","feature":{"mic":null,"camera":null},"enabled":true})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"set_feature","feature":3,"enabled":true})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"set_feature","feature":"mic"})", "missing field `enabled`"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","screen_id":1,"x":10.5,"y":0}]})",
       "invalid type: floating point `10.5`, expected i32"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","screen_id":1,"x":1e3,"y":0}]})",
       "invalid type: floating point `1000.0`, expected i32"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","screen_id":-1,"x":0,"y":0}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","screen_id":4294967296,"x":0,"y":0}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","screen_id":1,"x":0}]})", "missing field `y`"},
      {R"({"type":"set_layout","placements":[["d",2,-1920]]})",
       "invalid length 3, expected struct PlacementDto with 4 elements"},
      // The configuration's own reader judges the record (and names the setting); here only a
      // key given twice is refused, as its copy is taken.
      {R"({"type":"set_config","config":{"general":{"paused":true,"paused":false}}})",
       "Die Einstellung „general.paused“ ist zweimal angegeben"},
      {R"({"type":"set_config"})", "missing field `config`"},
      {R"({"type":"set_layout","placements":[{"device_id":"d","device_id":"e","screen_id":1,"x":0,"y":0}]})",
       "duplicate field `device_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.req), c.message) << c.req;
  }
}

// A configuration of any shape reaches the handler, whose refusal names the setting.
TEST(UiRequest, ConfigurationOfAnyShapeIsReadForTheHandler) {
  for (const char* line : {R"({"type":"set_config","config":null})", R"({"type":"set_config","config":"x"})",
                           R"({"type":"set_config","config":[]})", R"({"type":"set_config","config":{"files":"x"}})",
                           R"({"type":"set_config","config":{"layout":{"placement":{}}}})"}) {
    EXPECT_EQ(decode_req(line).index(), 2U) << line;
  }
}

TEST(UiRequest, UnknownTagListsAllKindsInOrder) {
  const auto text = decode_error(R"({"type":"Ping"})");
  ASSERT_TRUE(text.starts_with("unknown variant `Ping`, expected one of `get_state`, `get_config`, `set_config`, "))
      << text;
  EXPECT_TRUE(text.ends_with("`restart_agent`, `shutdown_agent`, `ping`")) << text;
  std::size_t listed = 0;
  for (std::size_t pos = text.find("one of "); (pos = text.find('`', pos + 1)) != std::string::npos;) ++listed;
  EXPECT_EQ(listed / 2, kUiRequestKinds);
}

TEST(UiRequest, WrittenObjectFormIsTypeFirstThenMembersInOrder) {
  std::string out;
  write_ui_request(out, req::PairWith{std::nullopt, "10.0.0.2", "000042"});
  EXPECT_EQ(out, R"({"type":"pair_with","device_id":null,"address":"10.0.0.2","code":"000042"})");
  out.clear();
  write_ui_request(out, req::ShutdownAgent{});
  EXPECT_EQ(out, R"({"type":"shutdown_agent"})");
}

TEST(UiRequest, OkValue) { EXPECT_EQ(ok_value().dump(), R"({"ok":true})"); }

}  // namespace
}  // namespace cv::ui
