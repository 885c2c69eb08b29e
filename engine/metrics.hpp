#pragma once
// The agent's own processor load and memory use, as the metrics panel shows them.
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/engine.hpp"

namespace cv::engine {

// This process's accumulated processor time (kernel plus user) in 100-ns units; none when the
// system refuses the query.
std::optional<std::uint64_t> process_cpu_time_100ns();
// This process's working set (resident memory) in bytes; none when the query fails.
std::optional<std::uint64_t> process_working_set_bytes();

CpuSample sample_process_cpu(SteadyTime now);

// Processor percent (relative to one processor) since the sample, and the working set in MiB;
// the sample is moved to `now`.
std::pair<float, float> process_usage(CpuSample& sample, SteadyTime now, std::optional<std::uint64_t> cpu_100ns,
                                      std::optional<std::uint64_t> working_set_bytes);

}  // namespace cv::engine
