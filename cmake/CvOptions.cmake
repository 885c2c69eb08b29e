# Compiler options shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Without the benchmarks, the native build's code is only what its tests and the demo run, and
# it compiles at -O1: a quarter less CPU than -O2 (a large unit of the engine: 18 s against
# 25 s). With them it keeps -O2, the level the Windows programs ship at, so that what they
# measure is what a user runs. Set here, for every folder, as the build type's own flags.
if(NOT CMAKE_CROSSCOMPILING AND NOT CV_SANITIZE AND NOT CV_BUILD_BENCH)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-O2( |$)" "\\1-O1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

add_library(cv_options INTERFACE)
target_compile_options(cv_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# g++ collects its garbage once its heap passes 128 MB and then each time it doubles: a unit of
# ours grows to 1-2 GB, and most of what it holds stays live. With the first collection at 1 GB,
# a compilation takes about a tenth less CPU, for about 500 MB more at its peak.
target_compile_options(cv_options INTERFACE
  "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=1048576>")
if(WIN32)
  target_compile_definitions(cv_options INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00
    NGTCP2_STATICLIB SODIUM_STATIC)
endif()
# Debug information as line tables only (-g1): backtraces, sanitizer reports and gdb's source
# lines keep what they show. Full -g made an optimized compilation a third slower, and PE linking
# does not fold it across objects: each Windows program carried 200 to 440 MB of it. The debug
# preset keeps full -g for stepping through a native program. This comes after CMake's own -g of
# the build type on the command line, so it is the one that counts.
# The Windows build makes none: its programs are linked without DWARF (below), and even line
# tables took 6 % of its compile time.
if(WIN32)
  target_compile_options(cv_options INTERFACE -g0)
elseif(CV_SANITIZE)
  target_compile_options(cv_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
else()
  target_compile_options(cv_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# The Windows programs carry no DWARF: nothing on Windows reads it, and it was most of each
# program (110 of the agent's 141 MB), which every link wrote out again and the installer packed.
# The symbol table stays, so wine's backtraces still name the functions.
if(WIN32)
  target_link_options(cv_options INTERFACE -Wl,--strip-debug)
endif()

# Natively, mold links a test program in a third of GNU ld's time; with ccache warm, linking is
# most of what a build does.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(CV_MOLD mold)
  if(CV_MOLD)
    target_link_options(cv_options INTERFACE -fuse-ld=mold)
  endif()
endif()

if(CV_SANITIZE)
  string(REPLACE ";" "," _cv_san "${CV_SANITIZE}")
  target_compile_options(cv_options INTERFACE -fsanitize=${_cv_san} -fno-omit-frame-pointer)
  target_link_options(cv_options INTERFACE -fsanitize=${_cv_san})
endif()

# The fuzz build (preset "asan"): every block reports its coverage to afl-fuzz (fuzz/). The
# sanitizer tests of the readers are built there too, so that the libraries they share with the
# fuzz programs are compiled once: their programs take the coverage calls into a stub that does
# nothing, the fuzz programs into afl-fuzz's map (fuzz/afl_coverage.cpp, which wins over it).
option(CV_FUZZ_BUILD "Build the fuzz programs for afl-fuzz" OFF)
if(CV_FUZZ_BUILD)
  target_compile_options(cv_options INTERFACE -fsanitize-coverage=trace-pc)
  add_library(cv_coverage_off STATIC ${PROJECT_SOURCE_DIR}/fuzz/coverage_off.cpp)
  target_link_libraries(cv_options INTERFACE cv_coverage_off)
  # Only the sanitizer tests link these here (the fuzz programs take their readers' own files):
  # they compile as the test programs do, without the libraries' precompiled header, which is
  # made with other flags (cmake/CvHelpers.cmake). Optimized with the coverage they took a
  # seventh of the build, two and a half times what they take so.
  set(CV_FUZZ_TEST_ONLY cv_platform_sim cv_display cv_net_testing)
endif()
