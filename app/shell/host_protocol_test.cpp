#include "app/shell/host_protocol.hpp"

#include <gtest/gtest.h>

namespace cv::app {
namespace {

using nlohmann::json;

TEST(HostProtocol, CallsAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"t":"call","id":1,"cmd":"ping"})", true},
      {R"({"t":"call","id":2,"cmd":"agent_request","args":{"req":{"type":"ping"}}})", true},
      {R"({"t":"call","id":-1,"cmd":"ping"})", false},
      {R"({"t":"call","id":"1","cmd":"ping"})", false},
      {R"({"t":"call","id":1.5,"cmd":"ping"})", false},
      {R"({"t":"call","id":1,"cmd":5})", false},
      {R"({"t":"call","id":1,"cmd":"x","args":[1]})", false},
      {R"({"t":"reply","id":1,"cmd":"x"})", false},
      {R"({"id":1,"cmd":"x"})", false},
      {R"([1,2])", false},
      {R"({"t":"call","id":1,)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_call(c.text).has_value(), c.ok) << c.text;
  EXPECT_FALSE(parse_host_call(std::string(R"({"t":"call","id":1,"cmd":"ping"})") + '\0' + "]"));
  auto c = parse_host_call(R"({"t":"call","id":7,"cmd":"agent_request","args":{"req":{"type":"ping"}}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7u);
  EXPECT_EQ(c->cmd, "agent_request");
  EXPECT_EQ(c->args, json::parse(R"({"req":{"type":"ping"}})"));
  EXPECT_EQ(parse_host_call(R"({"t":"call","id":1,"cmd":"x"})")->args, json::object());
}

TEST(HostProtocol, RepliesAndEventsHaveTheirShape) {
  EXPECT_EQ(json::parse(host_reply_ok(3, json{{"pong", true}})),
            json::parse(R"({"t":"reply","id":3,"ok":true,"data":{"pong":true}})"));
  EXPECT_EQ(json::parse(host_reply_ok(3, json(nullptr))), json::parse(R"({"t":"reply","id":3,"ok":true,"data":null})"));
  EXPECT_EQ(json::parse(host_reply_error(4, "timeout")),
            json::parse(R"({"t":"reply","id":4,"ok":false,"error":"timeout"})"));
  EXPECT_EQ(json::parse(host_event("agent://connection", json{{"connected", true}})),
            json::parse(R"({"t":"event","name":"agent://connection","payload":{"connected":true}})"));
}

TEST(HostProtocol, LabelComesFromTheFragment) {
  EXPECT_EQ(label_of_fragment(""), "main");
  EXPECT_EQ(label_of_fragment("#/"), "main");
  EXPECT_EQ(label_of_fragment("#/flyout"), "flyout");
  EXPECT_EQ(label_of_fragment("#/osd"), "osd");
  EXPECT_EQ(label_of_fragment("#/osd?x=1"), "osd");
  EXPECT_EQ(label_of_fragment("#/osdx"), "main");
  EXPECT_EQ(label_of_fragment("#/settings"), "main");
}

}  // namespace
}  // namespace cv::app
