#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/test_support.hpp"

namespace cv::engine {
namespace {

// Two modules installed one after the other: each takes only its own kinds, the later one is
// asked first, and what neither takes reaches the hook that was there before them.
TEST(Hooks, FeatureEventsReachTheModuleThatTakesThem) {
  std::vector<std::string> seen;
  EngineHooks hooks;
  hooks.feature_event = [&](Engine&, EngineEvent& ev) {
    seen.push_back(fmt::format("base {}", event_kind_name(ev)));
    return false;
  };
  chain_feature_event(hooks, [&](Engine&, EngineEvent& ev) {
    if (!std::holds_alternative<ev::SessionUp>(ev)) return false;
    seen.push_back("session");
    return true;
  });
  chain_feature_event(hooks, [&](Engine&, EngineEvent& ev) {
    if (!std::holds_alternative<ev::Paired>(ev)) return false;
    seen.push_back("pairing");
    return true;
  });
  Engine e;
  auto paired = EngineEvent(ev::Paired{});
  auto up = EngineEvent(ev::SessionUp{});
  auto tick = EngineEvent(ev::Tick{});
  EXPECT_TRUE(hooks.feature_event(e, paired));
  EXPECT_TRUE(hooks.feature_event(e, up));
  EXPECT_FALSE(hooks.feature_event(e, tick));
  EXPECT_EQ(seen, (std::vector<std::string>{"pairing", "session", "base Tick"}));
}

TEST(Hooks, UiRequestsFallBackToNotSupported) {
  EngineHooks hooks;
  chain_ui_request(hooks, [](Engine&, const ui::UiRequest& r) -> std::optional<UiReply> {
    if (!std::holds_alternative<ui::req::Ping>(r)) return std::nullopt;
    return UiReply(nlohmann::json("pong"));
  });
  Engine e;
  auto pong = hooks.ui_request(e, ui::UiRequest(ui::req::Ping{}));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, "pong");
  auto other = hooks.ui_request(e, ui::UiRequest(ui::req::GetState{}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), kRequestNotSupported);
}

TEST(Hooks, StepsRunInInstallOrder) {
  std::vector<int> order;
  EngineHooks hooks;
  chain_step(hooks.session_started, [&](Engine&) { order.push_back(1); });
  chain_step(hooks.session_started, [&](Engine&) { order.push_back(2); });
  chain_disconnected(hooks, [&](Engine&, std::string_view r) { order.push_back(static_cast<int>(r.size())); });
  Engine e;
  hooks.session_started(e);
  hooks.on_disconnected(e, "abc");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace cv::engine
