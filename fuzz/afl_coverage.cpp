// Coverage for afl-fuzz from g++'s own instrumentation. The fuzz build compiles everything
// with -fsanitize-coverage=trace-pc, which calls this at the start of every basic block; it
// counts the edge from the block before into afl-fuzz's shared map, as afl's own
// instrumentation does. afl's runtime (afl-compiler-rt.o, linked beside) maps the table and
// runs the fork server and the persistent loop.
#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;
extern char __executable_start;  // from the linker: block addresses do not move between runs

namespace {
constexpr std::uint32_t kMapMask = (1u << 16) - 1;  // afl-fuzz's default map of 64 KiB
thread_local std::uint32_t previous_block;
}  // namespace

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize("undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto at = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__executable_start);
  const auto block = static_cast<std::uint32_t>((at * 0x9E3779B97F4A7C15ull) >> 48);
  __afl_area_ptr[(block ^ previous_block) & kMapMask]++;
  previous_block = block >> 1;
}
}
