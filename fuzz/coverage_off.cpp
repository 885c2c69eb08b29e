// The coverage call of g++'s -fsanitize-coverage=trace-pc for the programs of the fuzz build
// that afl-fuzz does not run (the sanitizer tests): it does nothing. It is compiled without the
// instrumentation, and a fuzz program's own definition (afl_coverage.cpp) takes its place.
extern "C" __attribute__((weak, no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {}
