#include "ui/state.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ui/line.hpp"
#include "ui/testdata/sample_state.hpp"

namespace cv::ui {
namespace {

using nlohmann::json;

std::string read_golden(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string push_line(const AppState& s) { return encode_reply(PushEnvelope{s}); }
std::string reply_line(const AppState& s) { return encode_reply(ResponseEnvelope::success(5, app_state_to_value(s))); }

TEST(AppStateGolden, PushLineIsWrittenInDeclarationOrder) {
  EXPECT_EQ(push_line(testing::sample_state()), read_golden("testdata/state_push.jsonl"));
}

TEST(AppStateGolden, GetStateReplyIsWrittenInByteOrder) {
  EXPECT_EQ(reply_line(testing::sample_state()), read_golden("testdata/state_reply.jsonl"));
}

TEST(AppStateGolden, BothFormsReadBackToTheSameSnapshot) {
  const auto push = json::parse(read_golden("testdata/state_push.jsonl"));
  const auto reply = json::parse(read_golden("testdata/state_reply.jsonl"));
  auto from_push = deserialize_app_state(push["push"]["state"]);
  auto from_reply = deserialize_app_state(reply["data"]);
  ASSERT_TRUE(from_push.has_value()) << from_push.error();
  ASSERT_TRUE(from_reply.has_value()) << from_reply.error();
  EXPECT_EQ(*from_push, testing::sample_state());
  EXPECT_EQ(*from_reply, testing::sample_state());
}

TEST(AppState, SinglePrecisionNumbersInBothForms) {
  AppState s;
  s.features.focus.stats = StreamStatsDto{};
  s.features.focus.stats->loss_pct = 0.1F;
  s.features.laptop_audio.buffer_ms = 20.0F;
  const auto push = push_line(s), reply = reply_line(s);
  EXPECT_NE(push.find(R"("loss_pct":0.1,)"), std::string::npos) << push;
  EXPECT_NE(reply.find(R"("loss_pct":0.10000000149011612,)"), std::string::npos) << reply;
  EXPECT_NE(push.find(R"("buffer_ms":20.0,)"), std::string::npos) << push;
  EXPECT_NE(reply.find(R"("buffer_ms":20.0,)"), std::string::npos) << reply;
}

TEST(AppState, EmptySnapshotWritesDefaultsAndReadsBack) {
  const AppState empty{};
  const auto push = push_line(empty);
  for (const char* part : {R"("state":"idle")", R"("location":"")", R"("link":"")", R"("pairing":null)",
                           R"("input":{"enabled":false,"state":"off","detail":null})", R"("peers":[])"}) {
    EXPECT_NE(push.find(part), std::string::npos) << part;
  }
  auto back = deserialize_app_state(app_state_to_value(empty));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, empty);
}

// A change to the value form of the sample snapshot, and whether it still reads.
struct Edit {
  const char* pointer;
  const char* value;  // JSON text; nullptr removes the member
  bool reads;
};

TEST(AppStateReading, Rules) {
  const Edit edits[] = {
      {"/pairing", nullptr, true},
      {"/connection/peer_logon_screen", nullptr, true},
      {"/connection/version_mismatch", nullptr, false},
      {"/device/extra", R"([1,{"a":2}])", true},
      {"/device/name", "null", false},
      {"/device/addresses", R"("a")", false},
      {"/connection/state", R"("Connected")", false},
      {"/connection/state", R"({"connected":null})", true},
      {"/connection/state", R"({"connected":{}})", false},
      {"/connection/state", R"({"connected":null,"paused":null})", false},
      {"/connection/state", R"("handshaking")", true},
      {"/connection/rtt_us", "4294967295", true},
      {"/connection/rtt_us", "4294967296", false},
      {"/connection/rtt_us", "-1", false},
      {"/connection/rtt_us", "5.5", false},
      {"/connection/rtt_us", "null", true},
      {"/connection/clock_offset_us", "-9223372036854775808", true},
      {"/connection/clock_offset_us", "9223372036854775808", false},
      {"/connection/peer", R"(["i","n",true,"f",null])", true},
      {"/connection/peer", R"(["i","n",true,"f"])", false},
      {"/peers/0/online", R"("true")", false},
      {"/features/laptop_audio/level", "null", false},
      {"/features/laptop_audio/level", nullptr, false},
      {"/features/laptop_audio/level", "1", true},
      {"/features/laptop_audio/latency_ms", nullptr, true},
      {"/features/laptop_audio/codec", nullptr, false},
      {"/features/input/state", R"("Live")", false},
      {"/features/input/state", "2", false},
      {"/features/input/state", R"({"live":null})", true},
      {"/features/input/detail", nullptr, true},
      {"/features/input/state", nullptr, false},
      {"/features/camera", R"({"enabled":true,"state":"off","muted":false})", true},
      {"/features/camera/muted", nullptr, false},
      {"/features/focus/encoder", nullptr, false},
      {"/features/focus/stats", nullptr, true},
      {"/features/focus/stats/loss_pct", "null", false},
      {"/features/focus/width", "4294967295", true},
      {"/features/focus/width", "4294967296", false},
      {"/features/focus/width", "-1", false},
      {"/features/focus/width", "1.5", false},
      {"/features/extra", "1", true},
      {"/features/focus", nullptr, false},
      {"/screens/placements/0/x", "10.5", false},
      {"/screens/placements/0/x", "-2147483648", true},
      {"/screens/placements/0/x", "2147483648", false},
      {"/screens/placements/0", R"(["d",2,-1920,0])", true},
      {"/screens/placements/0", R"(["d",2,-1920])", false},
      {"/screens/placements/0/w", "9", true},
      {"/screens/placements/0/y", nullptr, false},
      {"/screens/screens", "{}", false},
      {"/transfers/0/path", nullptr, true},
      {"/transfers/0/status", nullptr, false},
      {"/transfers/0/direction", R"("sideways")", true},
      {"/transfers", R"("x")", false},
      {"/update/checking", nullptr, false},
      {"/update/error", nullptr, true},
      {"/metrics/agent_rss_mb", "128", true},
      {"/metrics/agent_rss_mb", "1e300", true},
      {"/metrics/input_latency_p50_us", "1.5", false},
      {"/metrics/rtt_history_us", "[1,-1]", false},
      {"/metrics/rtt_history_us", "[]", true},
      {"/location", R"("")", true},
      {"/warnings/0", R"({"code":"x"})", false},
  };
  const auto base = app_state_to_value(testing::sample_state());
  for (const auto& e : edits) {
    auto value = base;
    const json::json_pointer ptr(e.pointer);
    if (e.value == nullptr) {
      value[ptr.parent_pointer()].erase(ptr.back());
    } else {
      value[ptr] = json::parse(e.value);
    }
    const auto state = deserialize_app_state(value);
    EXPECT_EQ(state.has_value(), e.reads) << e.pointer << " = " << (e.value ? e.value : "(removed)") << ": "
                                          << (state ? "" : state.error());
  }
}

TEST(AppStateReading, TakesTheValuesGiven) {
  auto value = app_state_to_value(testing::sample_state());
  value.erase("pairing");
  value["connection"].erase("peer_logon_screen");
  value["connection"]["state"] = json::parse(R"({"connected":null})");
  value["metrics"]["agent_rss_mb"] = 256;
  value["features"]["laptop_audio"].erase("latency_ms");
  const auto s = deserialize_app_state(value).value();
  EXPECT_FALSE(s.pairing.has_value());
  EXPECT_FALSE(s.connection.peer_logon_screen);
  EXPECT_EQ(s.connection.state, ConnectionState::connected);
  EXPECT_EQ(s.connection.clock_offset_us, -250);
  EXPECT_EQ(s.metrics.agent_rss_mb, 256.0F);
  EXPECT_FALSE(s.features.laptop_audio.latency_ms.has_value());
  EXPECT_EQ(s.screens.revision, 9007199254740993ULL);
  EXPECT_EQ(s.transfers.at(0).id, 18446744073709551615ULL);
}

TEST(AppStateReading, ArrayForms) {
  const auto value = app_state_to_value(testing::sample_state());
  json arr = json::array();
  for (const char* key : {"device", "connection", "peers", "discovered", "pairing", "features", "screens", "location",
                          "cursor_locked", "warnings", "transfers", "update", "metrics", "paused", "teams_running",
                          "config_revision"}) {
    arr.push_back(value[key]);
  }
  auto state = deserialize_app_state(arr);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, testing::sample_state());

  // The revision may be left off (it reads as 0); a required element may not.
  auto without_revision = arr;
  without_revision.erase(without_revision.size() - 1);
  state = deserialize_app_state(without_revision);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->config_revision, 0U);
  auto shorter = without_revision;
  shorter.erase(shorter.size() - 1);
  EXPECT_FALSE(deserialize_app_state(shorter).has_value());
  auto longer = arr;
  longer.push_back(false);
  EXPECT_FALSE(deserialize_app_state(longer).has_value());

  // ConnectionDto may leave off its tenth element.
  auto conn = arr;
  conn[1] = json::parse(R"(["connected",null,null,null,"unknown",null,null,false,null])");
  state = deserialize_app_state(conn);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(state->connection.peer_logon_screen);
  EXPECT_EQ(state->connection.state, ConnectionState::connected);
}

TEST(AppStateSanitize, NonFiniteNumbersBecomeFiniteSoTheValueReadsBack) {
  auto s = testing::sample_state();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  s.features.laptop_audio.level = nan;
  s.features.mic.level = -inf;
  s.features.focus.stats->total_ms = inf;
  s.features.laptop_audio.buffer_ms = nan;
  s.features.camera.fps = inf;
  s.metrics.agent_cpu_pct = nan;

  // Unsanitized, a required number would be written as null and could not be read back.
  EXPECT_FALSE(deserialize_app_state(app_state_to_value(s)).has_value());
  const auto raw_push = push_line(s);
  EXPECT_NE(raw_push.find(R"("level":null)"), std::string::npos);

  sanitize(s);
  EXPECT_EQ(s.features.laptop_audio.level, 0.0F);
  EXPECT_EQ(s.features.mic.level, 0.0F);
  EXPECT_EQ(s.features.focus.stats->total_ms, 0.0F);
  EXPECT_FALSE(s.features.laptop_audio.buffer_ms.has_value());
  EXPECT_FALSE(s.features.camera.fps.has_value());
  EXPECT_FALSE(s.metrics.agent_cpu_pct.has_value());
  EXPECT_EQ(s.metrics.agent_rss_mb, 128.0F) << "finite values stay";
  auto back = deserialize_app_state(app_state_to_value(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(AppStateSanitize, FirstPushIsTheBuiltSnapshot) {
  auto built = testing::sample_state();
  built.features.mic.level = std::numeric_limits<float>::quiet_NaN();
  const auto push = first_state_push(&built);
  const auto& state = std::get<AppState>(push.push);
  EXPECT_EQ(state.device, built.device) << "not the empty snapshot";
  EXPECT_EQ(state.features.mic.level, 0.0F);
  EXPECT_EQ(std::get<AppState>(first_state_push(nullptr).push), AppState{});
}

TEST(PeerRow, FingerprintShortForm) {
  const std::string hex = "0123456789abcdef" + std::string(48, '0');
  EXPECT_EQ(peer_dto_row("id", "n", hex, std::nullopt, true).fingerprint_short, "0123-4567-89ab-cdef");
  EXPECT_EQ(peer_dto_row("id", "n", "0123456789ABCDEF" + std::string(48, 'F'), std::nullopt, true).fingerprint_short,
            "0123-4567-89ab-cdef");
  EXPECT_EQ(peer_dto_row("id", "n", hex.substr(1), std::nullopt, true).fingerprint_short, "");
  EXPECT_EQ(peer_dto_row("id", "n", "g" + hex.substr(1), std::nullopt, true).fingerprint_short, "");
  const auto row = peer_dto_row("id", "Laptop", hex, "10.0.0.2", false);
  EXPECT_EQ(row, (PeerDto{"id", "Laptop", false, "0123-4567-89ab-cdef", "10.0.0.2"}));
  EXPECT_EQ(fingerprint_short({0xab, 0xcd, 0xef}), "abcd-ef");
  EXPECT_EQ(fingerprint_short({}), "");
}

}  // namespace
}  // namespace cv::ui
