#include "platform/audio_support.hpp"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

using namespace std::chrono;

TEST(MicQueue, DoublesKeepsTheNewestAndNeverWaits) {
  MicQueue q;
  std::vector<float> out(8, 1.0f);
  q.fill(out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  std::vector<float> mono(480);
  for (std::size_t i = 0; i < 480; ++i) mono[i] = static_cast<float>(i);
  q.push_mono(mono);
  EXPECT_EQ(q.size(), 960u);
  for (int k = 0; k < 30; ++k) q.push_mono(mono);
  EXPECT_EQ(q.size(), 19200u);
  std::vector<float> all(19200);
  q.fill(all);
  EXPECT_EQ(all.back(), 479.0f);
  EXPECT_EQ(all[all.size() - 2], 479.0f);
}

TEST(WarnThrottle, FirstThenOneAMinuteWithTheCount) {
  WarnThrottle w;
  steady_clock::time_point t{seconds(5)};
  std::vector<std::uint64_t> lines;  // the count each logged line carries
  for (int i = 0; i < 6100; ++i) {   // a failure every 10 ms for 61 s
    if (auto v = w.hit(t); v.log) lines.push_back(v.count);
    t += milliseconds(10);
  }
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 6000}));
}

TEST(SilenceEndpoints, GoesOnPastAFailingEndpointAndReportsIt) {
  std::map<std::string, EndpointLevel> eps{{"a", {"a", 0.6f, true}}, {"b", {"b", 0.3f, true}}};
  auto set = [&](const std::string& id, auto apply) -> std::expected<void, PlatformError> {
    if (id == "a") return std::unexpected(PlatformError::os(-5, "SetMasterVolumeLevelScalar"));
    apply(eps.at(id));
    return {};
  };
  EndpointControl ctl{[&](const std::string& id, float v) { return set(id, [v](EndpointLevel& l) { l.volume = v; }); },
                      [&](const std::string& id, bool m) { return set(id, [m](EndpointLevel& l) { l.muted = m; }); }};
  auto r = silence_endpoints({"a", "b"}, ctl);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, -5);
  EXPECT_EQ(eps["b"], (EndpointLevel{"b", 0.0f, false}));
  EXPECT_EQ(eps["a"], (EndpointLevel{"a", 0.6f, true}));
  EXPECT_TRUE(silence_endpoints({"b"}, ctl).has_value());
}

}  // namespace
}  // namespace cv::platform
