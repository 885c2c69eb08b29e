#include "ui/line.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir_for_test.hpp"
#include "ui/testdata/sample_state.hpp"

namespace cv::ui {
namespace {

using nlohmann::json;

TEST(LineFramer, CutsAtLineFeedAndDropsOneCarriageReturn) {
  LineFramer framer;
  auto lines = framer.push("{\"a\":1}\r\n\r\nab");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].text, "{\"a\":1}");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_TRUE(framer.has_partial());
  lines = framer.push("c\r\r\n");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "abc\r") << "only the carriage return right before the line feed goes";
  EXPECT_FALSE(framer.has_partial());
}

TEST(LineFramer, OversizedLineIsDiscardedUpToItsEndAndReportedOnce) {
  LineFramer framer(8);
  auto lines = framer.push("12345678\r\n123456789");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "12345678") << "the terminator does not count";
  EXPECT_FALSE(lines[0].oversized);
  lines = framer.push("abcdef");
  EXPECT_TRUE(lines.empty());
  lines = framer.push("gh\nok\n");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].oversized);
  EXPECT_TRUE(lines[0].text.empty());
  EXPECT_EQ(lines[1].text, "ok");
  lines = framer.push("123456789\n");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].oversized);
  EXPECT_EQ(oversized_line_message(8), "line longer than 8 bytes");
}

TEST(RequestLine, BlankLines) {
  EXPECT_TRUE(is_blank_line(""));
  EXPECT_TRUE(is_blank_line(" \t \r"));
  EXPECT_FALSE(is_blank_line(" {} "));
}

TEST(RequestLine, IdsAndFormsAccepted) {
  struct Case {
    const char* line;
    std::uint64_t id;
  };
  const Case cases[] = {
      {R"({"id":7,"req":{"type":"ping"}})", 7},
      {R"([7,{"type":"ping"}])", 7},
      {R"({"req":{"type":"ping"},"id":7,"extra":1})", 7},
      {"  {\"id\" : 0 , \"req\" : { \"type\" : \"ping\" } }\t\r", 0},
      {R"({"id":18446744073709551615,"req":{"type":"ping"}})", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto env = decode_request_line(c.line);
    ASSERT_TRUE(env.has_value()) << c.line << ": " << env.error().message;
    EXPECT_EQ(env->id, c.id);
    EXPECT_EQ(env->req.index(), 34U);
  }
}

struct BadLine {
  std::string line;
  std::string message_start;
  std::optional<std::uint64_t> id;  // set when the line is answered with a failure reply
};

TEST(RequestLine, MalformedLinesGiveClearErrors) {
  std::string deep = R"({"id":1,"req":{"type":"ping","x":)";
  // The envelope and the request object are two levels; 127 more make 129.
  deep += std::string(127, '[') + std::string(127, ']') + "}}";
  const BadLine cases[] = {
      // The reader stops after the id: answered with that id.
      {R"({"id":7,"req":{"type":"ping"})", "syntax error while parsing object", 7},
      {R"({"id":7,"req":{"type":"ping"}}{"id":8,"req":{"type":"ping"}})", "syntax error while parsing value", 7},
      {R"({"id":7,"req":{"type":"ping"}} x)", "syntax error while parsing value", 7},
      {R"({"id":7,"req":{"type":"rename_peer","device_id":"a","name":"\ud800"}})", "syntax error while parsing value", 7},
      {R"({"id":7,"req":{"type":"ping","x":1e999}})", "number overflow", 7},
      {R"([7,{"type":"ping","x":1e999}])", "number overflow", 7},
      // It stops before the id, or in it: nothing to answer with.
      {R"({"req":{"type":"ping","x":1e999},"id":7})", "number overflow", std::nullopt},
      {R"({"id":1e999,"req":{"type":"ping"}})", "number overflow", std::nullopt},
      {R"({"id":7,"id":8,"req":{"type":"ping"},)", "syntax error", std::nullopt},
      {R"(nonsense)", "syntax error while parsing value", std::nullopt},
      {R"({"id":7,"id":8,"req":{"type":"ping"}})", "duplicate field `id`", std::nullopt},
      {R"({"id":-1,"req":{"type":"ping"}})", "invalid value: integer `-1`, expected u64", std::nullopt},
      {R"({"id":1.5,"req":{"type":"ping"}})", "invalid type: floating point `1.5`, expected u64", std::nullopt},
      {R"({"id":"7","req":{"type":"ping"}})", "invalid type: string \"7\", expected u64", std::nullopt},
      {R"({"req":{"type":"ping"}})", "missing field `id`", std::nullopt},
      {R"("ping")", "invalid type: string \"ping\", expected struct RequestEnvelope", std::nullopt},
      {deep, "recursion limit exceeded", 1},
      // The id is readable, so these are answered.
      {R"({"id":9,"req":{"type":"teleport"}})", "unknown variant `teleport`, expected one of `get_state`", 9},
      {R"({"id":9})", "missing field `req`", 9},
      {R"({"id":9,"req":{"type":"ping"},"req":{"type":"ping"}})", "duplicate field `req`", 9},
      {R"({"id":9,"req":{"type":"unpair"}})", "missing field `device_id`", 9},
      {R"({"id":9,"req":{"type":"set_paused","paused":"yes"}})", "invalid type: string \"yes\", expected a boolean", 9},
      {R"([9])", "invalid length 1, expected struct RequestEnvelope with 2 elements", 9},
      {R"([9,{"type":"ping"},3])", "invalid length 3, expected 2 elements in sequence", 9},
  };
  for (const auto& c : cases) {
    auto env = decode_request_line(c.line);
    ASSERT_FALSE(env.has_value()) << c.line;
    const auto& e = env.error();
    EXPECT_TRUE(e.message.starts_with(c.message_start)) << c.line << "\n  gave: " << e.message;
    EXPECT_NE(e.message.find(" at line 1 column "), std::string::npos) << e.message;
    EXPECT_EQ(e.id, c.id) << c.line;
    EXPECT_FALSE(e.invalid_utf8);
    EXPECT_EQ(failure_reply(e).has_value(), c.id.has_value());
  }
}

TEST(RequestLine, NestingUpToTheLimitIsAccepted) {
  std::string line = R"({"id":1,"req":{"type":"ping","x":)";
  line += std::string(126, '[') + std::string(126, ']') + "}}";
  EXPECT_TRUE(decode_request_line(line).has_value());
}

TEST(RequestLine, NotUtf8EndsReading) {
  auto env = decode_request_line("{\"id\":1,\"req\":{\"type\":\"unpair\",\"device_id\":\"\xC3\x28\"}}");
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(env.error().invalid_utf8);
  EXPECT_FALSE(env.error().id.has_value());
}

TEST(RequestLine, UnreadableRequestIsAnsweredWithItsId) {
  auto env = decode_request_line(R"({"id":9,"req":{"type":"set_cursor_lock"}})");
  ASSERT_FALSE(env.has_value());
  const auto reply = failure_reply(env.error());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(encode_reply(*reply), R"({"id":9,"ok":false,"error":"missing field `locked` at line 1 column 40"})");
}

TEST(ReplyLine, SuccessAndFailureForms) {
  EXPECT_EQ(encode_reply(ResponseEnvelope::success(7, ok_value())), R"({"id":7,"ok":true,"data":{"ok":true}})");
  EXPECT_EQ(encode_reply(ResponseEnvelope::failure(18446744073709551615ULL, "engine stopped")),
            R"({"id":18446744073709551615,"ok":false,"error":"engine stopped"})");
  // Reply data built as a value lists its keys in byte order, whatever the insertion order.
  json log;
  log["truncated"] = false;
  log["size"] = 5;
  log["name"] = "agent.log";
  log["content"] = "hallo";
  EXPECT_EQ(encode_reply(ResponseEnvelope::success(1, log)),
            R"({"id":1,"ok":true,"data":{"content":"hallo","name":"agent.log","size":5,"truncated":false}})");
}

TEST(ReplyLine, ClientReadsReplies) {
  auto ok = decode_response_line(R"({"id":1,"ok":true,"data":{"transfer_id":3}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->id, 1U);
  EXPECT_EQ(ok->result.value()["transfer_id"], 3);
  auto no_data = decode_response_line(R"({"id":1,"ok":true})");
  ASSERT_TRUE(no_data.has_value());
  EXPECT_TRUE(no_data->result.value().is_null());
  auto failed = decode_response_line(R"({"ok":false,"id":2,"error":"Nicht verbunden"})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result.error(), "Nicht verbunden");
  EXPECT_EQ(decode_response_line(R"({"id":2,"ok":false})").value().result.error(), "error");
  EXPECT_FALSE(decode_response_line(R"({"push":{"type":"state","state":{}}})").has_value());
  EXPECT_FALSE(decode_response_line(R"({"id":-2,"ok":true})").has_value());
}

TEST(PushLine, EnvelopeForms) {
  const auto event = encode_reply(OutgoingLine{PushEnvelope{UiEvent{ev::Osd{OsdIcon::lock, "Cursor gesperrt"}}}});
  EXPECT_EQ(event, R"({"push":{"type":"event","event":{"kind":"osd","icon":"lock","text":"Cursor gesperrt"}}})");
  const auto state = encode_reply(PushEnvelope{AppState{}});
  EXPECT_TRUE(state.starts_with(R"({"push":{"type":"state","state":{"device":{"id":"",)")) << state;
}

TEST(PushLine, StringEscapes) {
  std::string text;
  for (int c = 1; c < 0x20; ++c) text.push_back(static_cast<char>(c));
  text += "\"\\/\x7f\xC3\xA4\xE2\x80\x93\xF0\x9F\x98\x80";
  const auto line = encode_reply(PushEnvelope{UiEvent{ev::Notification{NotificationLevel::info, text}}});
  EXPECT_NE(line.find(R"("text":"\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\\u001f\\\"\\\\/\x7f\xC3\xA4\xE2\x80\x93\xF0\x9F\x98\x80\""), std::string::npos) << line;
  // Bytes that are not UTF-8 never reach the pipe as such.
  const auto bad = encode_reply(PushEnvelope{UiEvent{ev::Notification{NotificationLevel::info, "a\xFF" "b\xC3"}}});
  EXPECT_NE(bad.find("\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos) << bad;
}

// Every kind of line we write, checked by Python's json module: readable, and written the way
// Python writes the same value (keys as read for pushes and requests, sorted inside reply data).
TEST(PythonOracle, ReadsEveryLineAndAgreesOnKeyOrder) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto sample = testing::sample_state();
  lines.emplace_back("insertion", encode_reply(PushEnvelope{sample}));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(1, app_state_to_value(sample))));
  lines.emplace_back("insertion", encode_reply(PushEnvelope{AppState{}}));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(2, app_state_to_value(AppState{}))));
  sample.features.mic.level = std::numeric_limits<float>::quiet_NaN();
  sample.metrics.agent_cpu_pct = std::numeric_limits<float>::infinity();
  lines.emplace_back("insertion", encode_reply(PushEnvelope{sample}));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(3, app_state_to_value(sample))));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(4, ok_value())));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(
                                  5, json{{"offered", true}, {"confirm_on_partner", false}})));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::failure(6, "Log „x“ nicht gefunden")));
  for (const auto* file : {"testdata/events.jsonl", "testdata/requests.jsonl"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // Requests are re-encoded from what was read, so the check covers our writer.
      if (auto env = decode_request_line(line)) line = encode_request_line(*env);
      lines.emplace_back("insertion", line);
    }
  }
  std::string text;
  for (int c = 1; c < 0x20; ++c) text.push_back(static_cast<char>(c));
  text += "\"\\/\x7f\xC3\xA4\xF0\x9F\x98\x80\xFF";
  lines.emplace_back("insertion", encode_reply(PushEnvelope{UiEvent{ev::Notification{NotificationLevel::info, text}}}));
  lines.emplace_back("reply", encode_reply(ResponseEnvelope::success(7, json{{"path", text}})));

  const cv::test::TempDir dir;
  const auto input = dir / "lines.txt";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& [form, line] : lines) out << form << ' ' << line << '\n';
  }
  const auto output = dir / "report.txt";
  const std::string command = "/usr/bin/python3 testdata/json_oracle.py '" + input.string() + "' > '" +
                              output.string() + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream report(output);
  const std::string details((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << details;
}

}  // namespace
}  // namespace cv::ui
