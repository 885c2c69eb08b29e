// Events per second through the input router's decision for a 1000 Hz mouse (a Pointer and a
// RawMotion per millisecond), local and while the laptop has control, next to a trivial pass
// over the same events measured in the same run, and the ratio of the two.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "input/layout.hpp"
#include "input/router.hpp"

namespace {

using cv::input::DeviceId;
using cv::platform::LocalInput;

const DeviceId kPc{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const DeviceId kLaptop{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

// One second of a 1000 Hz mouse sweeping across two monitors, pushing at the outer edges.
std::vector<LocalInput> motion() {
  std::vector<LocalInput> out;
  std::int32_t x = 100, y = 300, dx = 7;
  for (int i = 0; i < 1000; ++i) {
    x += dx;
    if (x >= 3839 || x <= 0) dx = -dx, x = std::clamp(x, 0, 3839);
    y = 300 + (i % 200);
    out.push_back({LocalInput::Pointer{x, y}});
    out.push_back({LocalInput::RawMotion{dx, 1}});
  }
  return out;
}

cv::input::Router make_router() {
  using cv::input::Screen;
  const std::vector<Screen> pc{{0, 0, 0, 1920, 1080, 96, 60000, true, "a"}, {1, 1920, 0, 1920, 1080, 96, 60000, false, "b"}};
  const Screen laptop{0, 0, 0, 1920, 1200, 120, 60000, true, "l"};
  cv::input::Router r({}, kPc);
  r.set_screens(pc);
  // The laptop sits above the PC's monitors, so the sweep along the sides never crosses.
  r.set_layout(cv::input::layout_in_dips({{kPc, pc}, {kLaptop, {laptop}}},
                                         {{cv::input::device_id_text(kPc), 0, 0, 0},
                                          {cv::input::device_id_text(kPc), 1, 1920, 0},
                                          {cv::input::device_id_text(kLaptop), 0, 960, -960}},
                                         1));
  (void)r.set_session(true);
  return r;
}

const auto kEvents = motion();
const auto kStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

void BM_RouterLocal(benchmark::State& state) {
  auto router = make_router();
  std::size_t actions = 0;
  for (auto _ : state) {
    auto t = kStart;
    for (const auto& e : kEvents) {
      auto out = router.route_input(e, t);
      actions += out.size();
      t += std::chrono::microseconds(500);
    }
    benchmark::DoNotOptimize(actions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents.size()));
}

void BM_RouterRemote(benchmark::State& state) {
  auto router = make_router();
  (void)router.route_input({LocalInput::Hotkey{cv::input::hotkey_number(cv::input::HotkeyAction::JumpOther)}}, kStart);
  std::size_t actions = 0;
  for (auto _ : state) {
    for (const auto& e : kEvents) actions += router.route_input(e, kStart).size();
    benchmark::DoNotOptimize(actions);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents.size()));
}

// The reference: look at each event once and keep a running sum of its coordinates.
void BM_Baseline(benchmark::State& state) {
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (const auto& e : kEvents) {
      if (const auto* p = std::get_if<LocalInput::Pointer>(&e.event))
        sum += p->x + p->y;
      else if (const auto* m = std::get_if<LocalInput::RawMotion>(&e.event))
        sum += m->dx + m->dy;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents.size()));
}

BENCHMARK(BM_Baseline);
BENCHMARK(BM_RouterLocal);
BENCHMARK(BM_RouterRemote);

// Collects the items-per-second figure of each run for the summary lines.
class Collect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.rate["BM_Baseline"];
  for (const char* name : {"BM_RouterLocal", "BM_RouterRemote"}) {
    const double r = reporter.rate[name];
    if (r > 0 && base > 0)
      fmt::print("{}: {:.3g} events/s, baseline {:.3g} events/s, ratio {:.4f} ({:.0f}x the events of a 1000 Hz mouse)\n",
                 name, r, base, r / base, r / 2000.0);
  }
  benchmark::Shutdown();
  return 0;
}
