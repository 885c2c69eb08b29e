// InputEvent frames per second through encode + frame + decode, next to a plain memcpy of the
// same frame bytes measured in the same run, and the ratio of the two.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "proto/frame.hpp"
#include "proto/wire.hpp"

namespace {

namespace pb = ::corvane::v1;

// A mix like real input: mostly relative motion, some keys, buttons, wheel and absolute moves.
std::vector<pb::InputEvent> sample_events() {
  std::vector<pb::InputEvent> out;
  for (int i = 0; i < 64; ++i) {
    pb::InputEvent e;
    e.set_ts_us(1'000'000 + 977ull * i);
    switch (i % 8) {
      case 0: e.mutable_key()->set_hid(0x04 + i % 26), e.mutable_key()->set_down(i % 16 == 0); break;
      case 1: e.mutable_mouse_button()->set_button(1), e.mutable_mouse_button()->set_down(true); break;
      case 2: e.mutable_wheel()->set_dy(-120); break;
      case 3: {
        auto* a = e.mutable_mouse_abs();
        a->set_x(0.25f + i / 256.0f);
        a->set_y(0.5f);
        a->set_screen_id(2);
        break;
      }
      default: e.mutable_mouse_rel()->set_dx(i % 5 - 2), e.mutable_mouse_rel()->set_dy(-(i % 3)); break;
    }
    out.push_back(e);
  }
  return out;
}

const std::vector<pb::InputEvent>& events() {
  static const auto e = sample_events();
  return e;
}

std::vector<cv::proto::Bytes> frames() {
  std::vector<cv::proto::Bytes> out;
  for (const auto& e : events()) out.push_back(*cv::proto::encode_frame(e));
  return out;
}

void BM_InputEventEncodeFrameDecode(benchmark::State& state) {
  const auto& evs = events();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& ev = evs[i++ % evs.size()];
    auto frame = cv::proto::encode_frame(ev);
    cv::proto::FrameDecoder dec;
    dec.feed(*frame);
    auto back = dec.next<pb::InputEvent>();
    benchmark::DoNotOptimize(back);
    bytes += frame->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_MemcpyOfTheSameFrames(benchmark::State& state) {
  const auto fs = frames();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& f = fs[i++ % fs.size()];
    cv::proto::Bytes copy(f.size());
    std::memcpy(copy.data(), f.data(), f.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    bytes += f.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_InputEventEncodeFrameDecode);
BENCHMARK(BM_MemcpyOfTheSameFrames);

// Keeps the console output and remembers each benchmark's messages per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) {
        rate[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double codec = reporter.rate["BM_InputEventEncodeFrameDecode"];
  const double copy = reporter.rate["BM_MemcpyOfTheSameFrames"];
  if (codec > 0 && copy > 0) {
    fmt::print("\nInputEvent encode+frame+decode: {:.0f} msg/s\n", codec);
    fmt::print("memcpy of the same frame bytes: {:.0f} msg/s\n", copy);
    fmt::print("ratio codec/memcpy: {:.3f}\n", codec / copy);
  }
  benchmark::Shutdown();
  return 0;
}
