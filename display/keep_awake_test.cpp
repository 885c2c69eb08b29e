#include "display/keep_awake.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace cv::display {
namespace {

constexpr std::uint32_t kAwake = 0x80000003u;    // continuous, system and display required
constexpr std::uint32_t kCleared = 0x80000000u;  // continuous alone

// Stands in for SetThreadExecutionState: every value it was given, and on which thread.
struct FakeExecutionState {
  std::mutex mu;
  std::vector<std::uint32_t> values;
  std::vector<std::thread::id> threads;
  KeepAwake::SetExecutionState call() {
    return [this](std::uint32_t v) {
      std::lock_guard lk(mu);
      values.push_back(v);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// Each run of switches gives the values in the order switched, then the clearing at the end;
// all from one thread that is not the caller's, since Windows keeps the state per thread.
TEST(KeepAwake, SwitchesApplyInOrderOnOneThreadAndTheEndClears) {
  struct Case {
    std::vector<bool> switches;
    std::vector<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{false}, {}},  // off before any on starts nothing
      {{false, true}, {kAwake, kCleared}},
      {{true}, {kAwake, kCleared}},
      {{true, false}, {kAwake, kCleared, kCleared}},
      {{true, true, false, true}, {kAwake, kAwake, kCleared, kAwake, kCleared}},
  };
  for (const auto& c : cases) {
    FakeExecutionState fake;
    {
      KeepAwake k(fake.call());
      for (bool on : c.switches) k.set(on);
    }
    EXPECT_EQ(fake.values, c.want) << "switches: " << c.switches.size();
    for (const auto& t : fake.threads) {
      EXPECT_EQ(t, fake.threads.front());
      EXPECT_NE(t, std::this_thread::get_id());
    }
  }
}

// The request holds while the facility lives; stopping clears it and a later switch-on makes a
// new thread that asks again.
TEST(KeepAwake, StopClearsAndALaterSwitchOnAsksAgain) {
  FakeExecutionState fake;
  KeepAwake k(fake.call());
  k.set(true);
  k.stop();
  EXPECT_EQ(fake.values, (std::vector<std::uint32_t>{kAwake, kCleared}));
  k.set(false);
  k.stop();
  EXPECT_EQ(fake.values.size(), 2u) << "off with no thread does nothing";
  k.set(true);
  k.stop();
  EXPECT_EQ(fake.values, (std::vector<std::uint32_t>{kAwake, kCleared, kAwake, kCleared}));
}

// A thread that cannot be started leaves nothing behind, and the next switch-on tries again.
TEST(KeepAwake, AFailedThreadStartIsTriedAgainAtTheNextSwitchOn) {
  FakeExecutionState fake;
  int starts = 0;
  KeepAwake k(fake.call(), [&](std::function<void()> body) {
    if (++starts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  k.set(true);
  k.set(false);  // still no thread: nothing to switch off
  EXPECT_EQ(starts, 1);
  k.set(true);
  k.stop();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(fake.values, (std::vector<std::uint32_t>{kAwake, kCleared}));
}

}  // namespace
}  // namespace cv::display
