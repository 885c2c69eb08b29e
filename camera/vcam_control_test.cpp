#include "camera/vcam_control.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cv::camera {
namespace {

using namespace std::chrono_literals;
using platform::PictureState;

TEST(VirtualCameraControl, PicturesLiveForLessThanASecond) {
  struct Case {
    std::uint64_t pictures, last, now;
    bool live;
  };
  for (const auto& c : std::vector<Case>{{0, 5000, 5000, false},
                                         {1, 5000, 5000, true},
                                         {9, 5000, 5999, true},
                                         {9, 5000, 6000, false},
                                         {9, 7000, 5000, true},  // a stamp ahead of the reader's clock
                                         {9, 0, 2000, false}})
    EXPECT_EQ(pictures_live(c.pictures, c.last, c.now), c.live) << c.pictures << " " << c.last << " " << c.now;
}

TEST(VirtualCameraControl, PlaceholderStates) {
  struct Case {
    const char* name;
    bool session;
    std::optional<RouteSeen> route;
    std::optional<StatusSeen> status;
    PictureState want;
  };
  const std::vector<Case> cases{
      {"no session", false, RouteSeen{true, true}, std::nullopt, PictureState::Idle},
      {"no session, unusable route", false, RouteSeen{false, false}, StatusSeen{false, true}, PictureState::Idle},
      {"session, nothing heard yet", true, std::nullopt, std::nullopt, PictureState::Waiting},
      {"route usable", true, RouteSeen{true, true}, std::nullopt, PictureState::Waiting},
      {"paused on the PC", true, RouteSeen{false, true}, std::nullopt, PictureState::Unavailable},
      {"no webcam on the PC", true, RouteSeen{true, false}, std::nullopt, PictureState::Unavailable},
      {"PC streams, no pictures yet", true, RouteSeen{true, true}, StatusSeen{true, false}, PictureState::Waiting},
      {"PC webcam failed", true, RouteSeen{true, true}, StatusSeen{false, true}, PictureState::Unavailable},
      {"PC webcam failed, no route yet", true, std::nullopt, StatusSeen{false, true}, PictureState::Unavailable},
      {"status without error", true, RouteSeen{true, true}, StatusSeen{false, false}, PictureState::Waiting},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholder_state(c.session, c.route, c.status), c.want) << c.name;
}

TEST(VirtualCameraControl, StateIsHandedOnOnlyWhenItChanges) {
  PictureStateSent s;
  EXPECT_EQ(s.next(false, PictureState::Idle), PictureState::Idle) << "the first evaluation always sends";
  EXPECT_EQ(s.next(false, PictureState::Idle), std::nullopt);
  EXPECT_EQ(s.next(false, PictureState::Waiting), PictureState::Waiting);
  // Live pictures are recorded, never sent; when they stop the placeholder goes out again.
  EXPECT_EQ(s.next(true, PictureState::Waiting), std::nullopt);
  EXPECT_EQ(s.sent(), PictureState::Streaming);
  EXPECT_EQ(s.next(true, PictureState::Waiting), std::nullopt);
  EXPECT_EQ(s.next(false, PictureState::Waiting), PictureState::Waiting);
  EXPECT_EQ(s.next(false, PictureState::Unavailable), PictureState::Unavailable);
}

// One evaluation per row on a manual clock: seconds since start, on wanted, the switch made.
struct Step {
  int at_s;
  bool want_on;
  std::optional<bool> made;
};
void run_steps(const char* name, const std::vector<Step>& steps) {
  VirtualCameraSwitch sw;
  const auto t0 = VirtualCameraSwitch::clock::time_point{} + 1h;
  for (const auto& st : steps)
    EXPECT_EQ(sw.decide(st.want_on, t0 + std::chrono::seconds(st.at_s)), st.made) << name << " at " << st.at_s << " s";
}

TEST(VirtualCameraControl, SwitchTiming) {
  run_steps("start without a session: off after 30 s although never switched on",
            {{0, false, std::nullopt}, {29, false, std::nullopt}, {30, false, false}, {31, false, std::nullopt},
             {100, false, std::nullopt}});
  run_steps("usable route: on at once, once",
            {{0, true, true}, {1, true, std::nullopt}, {2, true, std::nullopt}});
  run_steps("route unusable and back within 20 s: stays on",
            {{0, true, true}, {5, false, std::nullopt}, {25, true, std::nullopt}, {40, false, std::nullopt},
             {69, false, std::nullopt}, {70, false, false}});
  run_steps("the deadline runs from the first evaluation that wanted off",
            {{0, true, true}, {10, false, std::nullopt}, {20, false, std::nullopt}, {39, false, std::nullopt},
             {40, false, false}, {41, true, true}});
  run_steps("off then on then off again: each change switches once",
            {{0, false, std::nullopt}, {30, false, false}, {31, true, true}, {32, false, std::nullopt},
             {62, false, false}, {63, false, std::nullopt}});
}

TEST(VirtualCameraControl, SwitchKeepsItsDeadlineAfterSwitchingOff) {
  VirtualCameraSwitch sw;
  const auto t0 = VirtualCameraSwitch::clock::time_point{} + 1h;
  EXPECT_EQ(sw.value(), VirtualCameraSwitch::Value::Unset);
  sw.decide(false, t0);
  EXPECT_EQ(sw.off_deadline(), t0 + 30s);
  EXPECT_EQ(sw.decide(false, t0 + 30s), false);
  EXPECT_EQ(sw.value(), VirtualCameraSwitch::Value::Off);
  EXPECT_EQ(sw.off_deadline(), t0 + 30s);
  EXPECT_EQ(sw.decide(true, t0 + 31s), true);
  EXPECT_FALSE(sw.off_deadline().has_value());
}

}  // namespace
}  // namespace cv::camera
