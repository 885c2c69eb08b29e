#include "display/owner_check.hpp"

#include <limits>

namespace cv::display {

bool marker_owner_alive(std::uint32_t pid, std::uint64_t started, const ProcessProbe& probe) {
  if (pid == 0 || !probe) return false;
  const ProcessFacts f = probe(pid);
  if (f.open == ProcessFacts::Open::AccessDenied) return true;  // a process we may not open exists
  if (f.open != ProcessFacts::Open::Opened || !f.still_active) return false;
  if (!f.created_ms) return true;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = started > kMax - 10'000 ? kMax : started + 10'000;
  return *f.created_ms <= limit;
}

}  // namespace cv::display
