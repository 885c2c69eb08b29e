// Engine loop costs: one event from post to the publish decision, and one snapshot build, each
// next to a baseline measured in the same run (the same channel round trip with an empty
// handler), so the ratio can be read on a busy machine.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "engine/engine.hpp"
#include "engine/loop.hpp"

namespace {

using namespace cv::engine;

std::unique_ptr<Engine> make_engine(cv::ManualClock& clock) {
  auto e = std::make_unique<Engine>();
  e->clock = &clock;
  e->device_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  e->config.device.name = "Büro-PC";
  e->last_publish = clock.now();
  // A state as big as a busy day makes it: warnings, a full round-trip history.
  for (int i = 0; i < 6; ++i) e->add_warning(fmt::format("code_{}", i), std::string(160, 'x'));
  for (int i = 0; i < 60; ++i) e->rtt_ring.push_back(900 + i);
  return e;
}

void BM_EventBaselineEmptyHandler(benchmark::State& state) {
  auto [tx, rx] = EventChannel::create();
  std::uint64_t n = 0;
  for (auto _ : state) {
    tx.send(EngineEvent(ev::Warning{"vpn_route", "x"}));
    auto ev = rx.try_recv();
    benchmark::DoNotOptimize(ev);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_EventPostHandlePublishDecision(benchmark::State& state) {
  cv::ManualClock clock;
  auto e = make_engine(clock);
  auto [tx, rx] = EventChannel::create();
  e->dirty = false;
  std::uint64_t n = 0;
  for (auto _ : state) {
    tx.send(EngineEvent(ev::Warning{"code_1", "x"}));  // a present code: handled, changes nothing
    auto ev = rx.try_recv();
    handle_engine_event(*e, std::move(*ev));
    benchmark::DoNotOptimize(loop_publish_due(*e));
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_SnapshotBuild(benchmark::State& state) {
  cv::ManualClock clock;
  auto e = make_engine(clock);
  for (auto _ : state) {
    auto s = build_core_snapshot(*e);
    benchmark::DoNotOptimize(s);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = ns_["BM_EventBaselineEmptyHandler"];
    if (base <= 0) return;
    fmt::print("\nevent post->handle->publish decision: {:.1f} ns ({:.2f}x the empty-handler round trip of {:.1f} ns)\n",
               ns_["BM_EventPostHandlePublishDecision"], ns_["BM_EventPostHandlePublishDecision"] / base, base);
    fmt::print("one snapshot build: {:.1f} ns ({:.2f}x the empty-handler round trip)\n", ns_["BM_SnapshotBuild"],
               ns_["BM_SnapshotBuild"] / base);
  }

private:
  std::map<std::string, double> ns_;
};

}  // namespace

BENCHMARK(BM_EventBaselineEmptyHandler);
BENCHMARK(BM_EventPostHandlePublishDecision);
BENCHMARK(BM_SnapshotBuild);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
