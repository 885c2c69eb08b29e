#include "service/server/helper_inject.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace cv::service {
namespace {

using namespace std::chrono_literals;

// Records the injector calls and the desktop checks in one log.
struct Log {
  std::vector<std::string> lines;
};

class FakeInjector final : public platform::InputInjector {
public:
  explicit FakeInjector(Log& l) : log_(l) {}
  void key(std::uint16_t code, bool down) override { log_.lines.push_back("key " + std::to_string(code) + (down ? " down" : " up")); }
  void move_relative(std::int32_t dx, std::int32_t dy) override {
    log_.lines.push_back("rel " + std::to_string(dx) + "," + std::to_string(dy));
  }
  void move_absolute(std::int32_t x, std::int32_t y) override {
    log_.lines.push_back("abs " + std::to_string(x) + "," + std::to_string(y));
  }
  void button(platform::MouseButton b, bool down) override {
    log_.lines.push_back("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
  }
  void wheel(std::int32_t dx, std::int32_t dy) override {
    log_.lines.push_back("wheel " + std::to_string(dx) + "," + std::to_string(dy));
  }
  void release_all() override { log_.lines.push_back("release"); }
  platform::LockKeys lock_keys() override { return {}; }

private:
  Log& log_;
};

// Each check takes the next scripted answer; the clock moves by the script's step first.
class ScriptedDesktop final : public InputDesktopAttach {
public:
  ScriptedDesktop(Log& l, ManualClock& c) : log_(l), clock_(c) {}
  std::deque<AttachResult> answers;
  AttachResult attach() override {
    log_.lines.push_back("check");
    if (answers.empty()) return {};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }

private:
  Log& log_;
  ManualClock& clock_;
};

// A clock that moves 15 ms at every reading, so three messages fit in one 40 ms window.
class SteppingClock final : public Clock {
public:
  steady::time_point now() const override {
    std::lock_guard lk(mu_);
    t_ += 15ms;
    return t_;
  }
  system::time_point wall() const override { return {}; }

private:
  mutable std::mutex mu_;
  mutable steady::time_point t_{std::chrono::hours(1)};
};

TEST(InjectionLoop, ChecksAtMostEvery40msAndReleasesBeforeTheFirstMessageOnANewDesktop) {
  Log log;
  ManualClock unused;
  FakeInjector inj(log);
  ScriptedDesktop desk(log, unused);
  desk.answers = {{AttachResult::Outcome::Changed, 0, "Default"},   // the first attach
                  {AttachResult::Outcome::Unchanged, 0, ""},        // before message 1
                  {AttachResult::Outcome::Changed, 0, "Winlogon"}}; // before message 4
  DesktopFollower follower(desk);
  InjectionQueue q;
  q.push(ServiceRequest{request::Key{4, true}});
  q.push(ServiceRequest{request::MoveRelative{1, 2}});
  q.push(ServiceRequest{request::Ping{}});  // not input: ignored
  q.push(ServiceRequest{request::Key{5, true}});
  q.push(ServiceRequest{request::Button{2, true}});
  q.push(ServiceRequest{request::Wheel{-120, 240}});
  q.push(ClientGone{});
  q.close();  // queued messages are still handled
  SteppingClock clock;
  injection_loop(q, inj, follower, clock);
  // Readings at 15, 30, 45, 60 ... ms: a check at the first message and at the first one 40 ms
  // or more after it.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"check", "check", "key 4 down", "rel 1,2", "check", "release",
                                                 "key 5 down", "button 2 down", "wheel -120,240", "check", "release"}));
}

TEST(InjectionLoop, WaitsInSlicesUntilASenderSends) {
  Log log;
  ManualClock c;
  FakeInjector inj(log);
  ScriptedDesktop desk(log, c);
  DesktopFollower f(desk);
  InjectionQueue q;
  std::thread t([&] { injection_loop(q, inj, f, c); });
  q.push(ServiceRequest{request::ReleaseAll{}});
  q.close();
  t.join();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"check", "check", "release"}));
}

}  // namespace
}  // namespace cv::service
