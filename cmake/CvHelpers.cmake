# Compile time. Most of it goes on the outside headers (asio, nlohmann-json, protobuf, spdlog,
# GoogleTest) that every source parses again, and on the templates of those headers and of
# our own (coroutines, the engine's types) that every source instantiates again. Precompiled
# headers parse the first once per target; unity sources, which compile several of a target's
# files as one, instantiate the second once per batch.
option(CV_PCH "Precompiled headers of the outside libraries" ON)
option(CV_UNITY "Compile each target's sources in batches (off: every file alone, which also finds a missing include)" ON)
# Each batch parses our own headers and instantiates the shared templates once: going from 4 to 8
# files a batch took an eighth off the compile time, and 16 takes off more. A file that defines a
# name another file of its folder defines too must be renamed (or kept apart, NO_UNITY).
set(CV_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

# Headers to precompile. One precompiled header serves all the libraries and one all the test
# programs (GCC takes a header compiled for -fPIC only in -fPIC code): at some 200 MB each, one
# per target filled gigabytes of every build folder.
set(CV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <deque> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <variant> <vector>
  <fmt/format.h> <spdlog/spdlog.h>
  <nlohmann/json.hpp>)
# The generated wire messages, found through the generated/ include folder.
file(GLOB _cv_protos RELATIVE ${PROJECT_SOURCE_DIR}/proto/corvane/v1 ${PROJECT_SOURCE_DIR}/proto/corvane/v1/*.proto)
foreach(_p IN LISTS _cv_protos)
  string(REGEX REPLACE "\\.proto$" ".pb.h" _p ${_p})
  list(APPEND CV_PCH_HEADERS <corvane/v1/${_p}>)
endforeach()
set(CV_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# asio comes after every other header: in the Windows build it brings <windows.h>, which maps
# function-like names to their wide forms, and a library header parsed after it would declare its
# members under the mapped names (protobuf's Reflection::GetMessage as GetMessageW, which
# libprotobuf does not have).
set(CV_PCH_ASIO_HEADERS
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/io_context.hpp> <asio/ip/address.hpp> <asio/ip/udp.hpp> <asio/post.hpp>
  <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <asio/experimental/awaitable_operators.hpp>)

# The names of <windows.h> that a library we use has as names of its own (protobuf's
# Reflection::GetMessage): every file of the Windows build starts without them, as if it had not
# seen <windows.h> yet, whether a precompiled header or an earlier file of its unity batch brought
# it. Our Windows code calls the W forms by name.
set(CV_WINDOWS_TAKEN_BACK GetMessage)
set(CV_WINDOWS_TAKE_BACK "")
if(WIN32)
  foreach(_name IN LISTS CV_WINDOWS_TAKEN_BACK)
    string(APPEND CV_WINDOWS_TAKE_BACK "#ifdef ${_name}\n#undef ${_name}\n#endif\n")
  endforeach()
endif()

# _cv_write_changed(<file> <content>): a generated source, rewritten only when it changes, so that
# a new configure run recompiles nothing.
function(_cv_write_changed file content)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
endfunction()

function(_cv_pch_headers out)
  set(headers)
  foreach(h IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# cv_test_optimization(<target>): test programs compile unoptimized in the optimized build. Their
# own code is assertions and set-up, and at -O1 it took a quarter longer to compile (at -O2 40 %
# more again); the libraries they test, and the benchmarks, keep the build's level
# (cmake/CvOptions.cmake). The Windows build keeps -O1: unoptimized, the largest test units pass
# the section limit of a COFF object.
# The test precompiled header is made the same way, or GCC would not take it for them.
# In the sanitizer build that holds the fuzz programs (its libraries at -Og, for afl-fuzz), they
# compile unoptimized, as in the other sanitizer build, and without afl-fuzz's coverage calls:
# with AddressSanitizer and UBSan, -O1 made the largest test unit take minutes.
function(cv_test_optimization target)
  if(CV_FUZZ_BUILD)
    target_compile_options(${target} PRIVATE -O0 -fno-sanitize-coverage=trace-pc)
  elseif(WIN32)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# cv_pch_holders(<generated-target>): the two targets that build the shared precompiled headers,
# once the wire messages' headers are generated. They compile with the flags every library or
# test program has; a target whose own definitions change one of these headers gets a
# -Winvalid-pch warning and parses the headers itself.
function(cv_pch_holders generated)
  if(NOT CV_PCH)
    return()
  endif()
  set(libs cv_options cv_asio_headers fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json protobuf::libprotobuf)
  # In the Windows build the last header takes back what <windows.h> should not leave to the
  # files (CV_WINDOWS_TAKEN_BACK). Named from the include folder, as the others are, so that the
  # precompiled header is the same in every clone and ccache answers one from another's.
  set(end)
  if(WIN32)
    set(end <cv_pch_end.hpp>)
    _cv_write_changed(${PROJECT_BINARY_DIR}/generated/cv_pch_end.hpp "${CV_WINDOWS_TAKE_BACK}")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cv_pch_library.cpp "")
  add_library(cv_pch_library STATIC ${CMAKE_CURRENT_BINARY_DIR}/cv_pch_library.cpp)
  target_include_directories(cv_pch_library PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(cv_pch_library PRIVATE ${libs})
  _cv_pch_headers(headers ${CV_PCH_HEADERS} ${CV_PCH_ASIO_HEADERS} ${end})
  target_precompile_headers(cv_pch_library PRIVATE ${headers})
  add_dependencies(cv_pch_library ${generated})
  if(CV_BUILD_TESTS)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cv_pch_test.cpp "int main() { return 0; }\n")
    add_executable(cv_pch_test ${CMAKE_CURRENT_BINARY_DIR}/cv_pch_test.cpp)
    target_include_directories(cv_pch_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    # cv_base holds the compiled part of asio, which the headers' static objects refer to.
    target_link_libraries(cv_pch_test PRIVATE ${libs} cv_base GTest::gtest GTest::gmock)
    cv_test_optimization(cv_pch_test)
    _cv_pch_headers(headers ${CV_PCH_HEADERS} ${CV_PCH_TEST_HEADERS} ${CV_PCH_ASIO_HEADERS} ${end})
    target_precompile_headers(cv_pch_test PRIVATE ${headers})
    add_dependencies(cv_pch_test ${generated})
  endif()
endfunction()

# cv_precompile(<target>): the target takes the shared precompiled headers of its kind. 
function(cv_precompile target)
  if(NOT CV_PCH OR (CV_FUZZ_BUILD AND target IN_LIST CV_FUZZ_TEST_ONLY))
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM cv_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM cv_pch_library)
  endif()
endfunction()

# cv_unity(<target>): compiles the target's C++ files of the source tree in batches. The batch
# files include the sources by their path from the source root (not an absolute path, as
# CMake's own UNITY_BUILD does), so that ccache finds the same batch in another clone of the
# tree. Windows-only files (*_win.cpp) go in batches of their own, so the <windows.h> they
# include reaches no portable file that does not include it itself (in the Windows build, one
# that includes asio does); a file with the CV_NO_UNITY source property, or with compile flags
# of its own, is compiled alone.
function(cv_unity target)
  if(NOT CV_UNITY)
    return()
  endif()
  # On Windows asio brings <windows.h>: a later file of the batch that first meets a library's
  # header would declare the library's member under the mapped name, where alone it would have
  # seen the header before <windows.h> (CV_WINDOWS_TAKEN_BACK).
  get_target_property(sources ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(portable)
  set(windows)
  foreach(s IN LISTS sources)
    if(NOT s MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${src_dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    file(RELATIVE_PATH in_build ${PROJECT_BINARY_DIR} ${abs})
    get_source_file_property(alone ${abs} CV_NO_UNITY)
    # A file with flags of its own must be compiled with them, alone.
    foreach(own COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${abs} ${own})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(rel MATCHES "^\\.\\./" OR NOT in_build MATCHES "^\\.\\./" OR alone)
      continue()  # generated (in the build folder), or kept apart
    endif()
    if(rel MATCHES "_win(_test)?\\.cpp$")
      list(APPEND windows ${rel})
    else()
      list(APPEND portable ${rel})
    endif()
  endforeach()
  set(n 0)
  foreach(kind portable windows)
    list(LENGTH ${kind} count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT ${kind})
    set(content "")
    set(in_batch 0)
    foreach(rel IN LISTS ${kind})
      if(in_batch GREATER 0)
        string(APPEND content "${CV_WINDOWS_TAKE_BACK}")
      endif()
      string(APPEND content "#include \"${rel}\"\n")
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${rel} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL CV_UNITY_BATCH)
        _cv_unity_batch(${target} ${n} "${content}")
        math(EXPR n "${n} + 1")
        set(content "")
        set(in_batch 0)
      endif()
    endforeach()
    if(in_batch GREATER 0)
      _cv_unity_batch(${target} ${n} "${content}")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  # Batches of an earlier configuration that had more of them.
  file(GLOB made ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_*.cpp)
  foreach(f IN LISTS made)
    if(f MATCHES "batch_([0-9]+)\\.cpp$" AND NOT CMAKE_MATCH_1 LESS n)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()

function(_cv_unity_batch target n content)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${n}.cpp)
  _cv_write_changed(${file} "${content}")
  target_sources(${target} PRIVATE ${file})
  # GCC takes the included sources for headers, and warns of every type of theirs that uses
  # their own anonymous namespace.
  set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()

# cv_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers are included as "folder/file.hpp" from the source root.
function(cv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY CV_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC cv_options ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(CV_FUZZ_BUILD AND name IN_LIST CV_FUZZ_TEST_ONLY)
    cv_test_optimization(${name})
  endif()
endfunction()

# cv_test(<name> SOURCES ... LIBS ... [LABELS ...] [OWN_PROCESS] [DISPLAY])
# A GoogleTest program registered with CTest; every test case becomes a CTest test (under wine,
# every suite, but with OWN_PROCESS: for cases that leave state in the process that the next
# case must not find, such as a DLL they load). DISPLAY: under wine the program runs on the test
# stage's X display when there is one (a D3D11 device and windows to draw in need it), in a wine
# prefix of its own ("wine-display"): wine's desktop takes its display driver from the first
# program of its prefix, so the headless programs and these cannot share one.
function(cv_test name)
  if(NOT CV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "OWN_PROCESS;DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE cv_options ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  cv_test_optimization(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(CMAKE_CROSSCOMPILING AND NOT A_OWN_PROCESS)
    # Under wine, one test a suite (cmake/CvWineGroups.cmake), listed when CTest runs: listing
    # them at every link is slow and fragile there.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake)
    set(display "")
    set(prefix ${CMAKE_BINARY_DIR}/wine)
    if(A_DISPLAY)
      set(display "\n  DISPLAY")
      set(prefix ${CMAKE_BINARY_DIR}/wine-display)
    endif()
    file(GENERATE OUTPUT ${include_file} CONTENT "include([==[${PROJECT_SOURCE_DIR}/cmake/CvWineGroups.cmake]==])
cv_wine_groups(PROGRAM [==[$<TARGET_FILE:${name}>]==] LIST_NAME ${name}_TESTS
  LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_list.txt]==]
  WINE_RUN [==[${PROJECT_SOURCE_DIR}/tests/wine/wine-run]==] RUNNER [==[${PROJECT_SOURCE_DIR}/tests/wine/run-group]==]
  PREFIX [==[${prefix}]==] WORKING_DIRECTORY [==[${CMAKE_CURRENT_SOURCE_DIR}]==]
  TIMEOUT ${A_TIMEOUT}${display})
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    set(discovery DISCOVERY_TIMEOUT 60)
    if(CMAKE_CROSSCOMPILING)
      set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180)
    endif()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT ${A_TIMEOUT}
      TEST_LIST ${name}_TESTS
      ${discovery})
  endif()
  # gtest_discover_tests splits a label list into separate properties, so the labels are set
  # once the discovered tests are known.
  if(A_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# cv_test_paths(<test program> <NAME> <path> [<NAME> <path> ...])
# Paths of this clone and build (test data, programs the tests start) as string constants: the
# program's sources include "<program>_paths.hpp", where each NAME names one. The paths sit in
# a generated source file of their own rather than on the compiler's command line, so every
# other object of the program is the same in each clone and ccache answers it from another's.
# Paths may be generator expressions ($<TARGET_FILE:...>).
function(cv_test_paths name)
  if(NOT TARGET ${name})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_paths)
  set(hpp "// Made by the build: the paths of this clone that the tests of ${name} use.\n#pragma once\n")
  set(cpp "#include \"${name}_paths.hpp\"\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args var path)
    string(APPEND hpp "extern const char cv_path_${var}[];\n#define ${var} cv_path_${var}\n")
    string(APPEND cpp "extern const char cv_path_${var}[] = \"${path}\";\n")
  endwhile()
  file(GENERATE OUTPUT ${dir}/${name}_paths.hpp CONTENT "${hpp}")
  file(GENERATE OUTPUT ${dir}/${name}_paths.cpp CONTENT "${cpp}")
  target_sources(${name} PRIVATE ${dir}/${name}_paths.cpp)
  set_source_files_properties(${dir}/${name}_paths.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${name} PRIVATE ${dir})
endfunction()

# _cv_discovered_tests_property(<test program> <tag> <regex> <property> <value>)
# Sets a property on those of the program's tests whose names match, once they are discovered.
function(_cv_discovered_tests_property name tag regex property value)
  if(NOT TARGET ${name})
    return()  # a program this build leaves out
  endif()
  string(REPLACE "\\" "\\\\" regex "${regex}")
  string(REPLACE "\"" "\\\"" regex "${regex}")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_${tag}.cmake)
  # Under wine a test is a group of cases (cmake/CvWineGroups.cmake): it takes the property when
  # one of its cases would.
  file(WRITE ${file} "set(i 0)
foreach(t IN LISTS ${name}_TESTS)
  set(names \"\${t}\")
  if(DEFINED ${name}_TESTS_MEMBERS)
    list(GET ${name}_TESTS_MEMBERS \${i} names)
    string(REPLACE \"|\" \";\" names \"\${names}\")
  endif()
  math(EXPR i \"\${i} + 1\")
  foreach(n IN LISTS names)
    if(n MATCHES \"${regex}\")
      set_tests_properties(\${t} PROPERTIES ${property} ${value})
      break()
    endif()
  endforeach()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# cv_long_test(<test> [<seconds>])
# A test that runs for seconds (a cross-process run, where a unit case takes milliseconds) starts
# before the short ones, the longest first, so that its waits pass beside them instead of after
# them. CTest orders by the times it has measured; a new build folder (every CI run) has none and
# would otherwise run the tests in the order they were added, these last.
function(cv_long_test name)
  set(seconds 10)
  if(ARGC GREATER 1)
    set(seconds ${ARGV1})
  endif()
  set_tests_properties(${name} PROPERTIES COST ${seconds})
endfunction()

# cv_long_cases(<test program> <seconds> MATCHING <regex>)
# The program's cases whose names match run for seconds: like cv_long_test, they start first.
function(cv_long_cases name seconds)
  if(NOT CV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "MATCHING" "" ${ARGN})
  _cv_discovered_tests_property(${name} cost_${seconds} "${A_MATCHING}" COST ${seconds})
endfunction()

# cv_lock_tests(<test program> <lock> [MATCHING <regex>])
# The program's tests (all, or those whose names match) take turns on <lock> with every other
# test that holds it; the rest run beside them. Set once the discovered tests are known.
function(cv_lock_tests name lock)
  if(NOT CV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "MATCHING" "" ${ARGN})
  if(NOT DEFINED A_MATCHING)
    set(A_MATCHING ".")
  endif()
  _cv_discovered_tests_property(${name} lock_${lock} "${A_MATCHING}" RESOURCE_LOCK ${lock})
endfunction()

# cv_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program (not run by CTest).
function(cv_bench name)
  if(NOT CV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE cv_options ${A_LIBS} benchmark::benchmark)
endfunction()

# cv_folder_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...] [TEST_LABELS ...]
#                   [PCH] [NO_UNITY <file>...] [TEST_OWN_PROCESS])
# The folder's library from its *.cpp files (recursively), and one test program <name>_test from
# its *_test.cpp files. Files ending in _win.cpp build only for Windows, _posix.cpp only elsewhere;
# *_main.cpp files are programs and stay out of the library. PCH: the library's sources use
# the outside headers enough to take the shared precompiled ones; its test program does too
# (as does any test program of more than two files). Both compile in unity batches, but for the
# NO_UNITY files (ones that define a name another file of the batch defines too).
# TEST_OWN_PROCESS: the test program's cases keep a process each under wine (cv_test).
# PORTABLE_TESTS: the folder's tests drive logic that meets no difference between the systems
# (no files, sockets, clocks or system calls of its own); the native and sanitizer builds run
# them, and the Windows build builds only its *_win_test.cpp files and those named after
# WINDOWS_TESTS. Compiling and running them again under wine took about an eighth of a new
# machine's Windows stages (3.5 of 27 CPU-minutes) and showed nothing the native run does not.
function(cv_folder_library name)
  cmake_parse_arguments(A "PCH;TEST_OWN_PROCESS;PORTABLE_TESTS" "TEST_TIMEOUT" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS;TEST_LABELS;EXTRA_SOURCES;NO_UNITY;WINDOWS_TESTS" ${ARGN})
  set(own_process "")
  if(A_TEST_OWN_PROCESS)
    set(own_process OWN_PROCESS)
  endif()
  if(A_NO_UNITY)
    set_source_files_properties(${A_NO_UNITY} PROPERTIES CV_NO_UNITY ON)
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A subfolder with a CMakeLists.txt of its own is a target of its own.
  file(GLOB_RECURSE own_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS own_lists)
    get_filename_component(sub ${list_file} DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${sub}/")
  endforeach()
  set(lib_sources ${A_EXTRA_SOURCES})
  set(test_sources)
  foreach(f IN LISTS all)
    if(WIN32 AND f MATCHES "_posix(_test)?\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_win(_test)?\\.cpp$")
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      get_filename_component(base ${f} NAME)
      if(WIN32 AND A_PORTABLE_TESTS AND NOT f MATCHES "_win_test\\.cpp$" AND NOT base IN_LIST A_WINDOWS_TESTS)
        continue()
      endif()
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_main\\.cpp$" OR f MATCHES "/testdata/" OR f MATCHES "_fuzz\\.cpp$")
      continue()
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(NOT lib_sources)
    # A folder whose library has no code yet still gives a target to link.
    set(lib_sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${lib_sources} "")
  endif()
  cv_library(${name} SOURCES ${lib_sources} PUBLIC_LIBS ${A_PUBLIC_LIBS} PRIVATE_LIBS ${A_PRIVATE_LIBS})
  if(A_PCH)
    cv_precompile(${name})
  endif()
  cv_unity(${name})
  if(test_sources)
    cv_test(${name}_test SOURCES ${test_sources} LIBS ${name} ${A_TEST_LIBS}
            LABELS ${A_TEST_LABELS} TIMEOUT ${A_TEST_TIMEOUT} ${own_process})
    list(LENGTH test_sources n_tests)
    if(TARGET ${name}_test AND (A_PCH OR n_tests GREATER 2))
      cv_precompile(${name}_test)
    endif()
    if(TARGET ${name}_test)
      cv_unity(${name}_test)
    endif()
  endif()
endfunction()

# Writes each library's direct links, one "name: links..." line each, for the layer check.
function(cv_write_link_graph file)
  get_property(libs GLOBAL PROPERTY CV_LIBRARIES)
  set(text "")
  foreach(lib IN LISTS libs)
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    list(JOIN links " " joined)
    string(APPEND text "${lib}: ${joined}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
include(CvWindowsResources)
