#include "engine/metrics.hpp"

#include <algorithm>

#include "engine/ops.hpp"

namespace cv::engine {

CpuSample sample_process_cpu(SteadyTime now) { return CpuSample{process_cpu_time_100ns().value_or(0), now}; }

std::pair<float, float> process_usage(CpuSample& sample, SteadyTime now, std::optional<std::uint64_t> cpu_100ns,
                                      std::optional<std::uint64_t> working_set_bytes) {
  const std::uint64_t cpu = cpu_100ns.value_or(0);
  const double elapsed = now > sample.at ? std::chrono::duration<double>(now - sample.at).count() : 0.0;
  const std::uint64_t used = cpu > sample.cpu_100ns ? cpu - sample.cpu_100ns : 0;
  sample = CpuSample{cpu, now};
  const double rss_mb = static_cast<double>(working_set_bytes.value_or(0)) / (1024.0 * 1024.0);
  const double pct = static_cast<double>(used) / 10'000'000.0 / std::max(elapsed, 0.001) * 100.0;
  return {static_cast<float>(pct), static_cast<float>(rss_mb)};
}

void process_usage_step(Engine& e) {
  // Two reads of this process's own counters: cheap, so they stay on the loop.
  auto [cpu, rss] = process_usage(e.cpu_sample, e.now(), process_cpu_time_100ns(), process_working_set_bytes());
  e.agent_cpu_pct = cpu;
  e.agent_rss_mb = rss;
}

}  // namespace cv::engine
