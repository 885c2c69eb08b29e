# cv_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers are included as "folder/file.hpp" from the source root.
function(cv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY CV_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC cv_options ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# cv_test(<name> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest program registered with CTest; every test case becomes a CTest test.
function(cv_test name)
  if(NOT CV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE cv_options ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Under wine, listing the tests at every link is slow and fragile: list them when CTest runs.
  set(discovery DISCOVERY_TIMEOUT 60)
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 180)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    TEST_LIST ${name}_TESTS
    ${discovery})
  # gtest_discover_tests splits a label list into separate properties, so the labels are set
  # once the discovered tests are known.
  if(A_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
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

# cv_folder_library(<name> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...] [TEST_LABELS ...])
# The folder's library from its *.cpp files (recursively), and one test program <name>_test from
# its *_test.cpp files. Files ending in _win.cpp build only for Windows, _posix.cpp only elsewhere;
# *_main.cpp files are programs and stay out of the library.
function(cv_folder_library name)
  cmake_parse_arguments(A "" "TEST_TIMEOUT" "PUBLIC_LIBS;PRIVATE_LIBS;TEST_LIBS;TEST_LABELS;EXTRA_SOURCES" ${ARGN})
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
  if(test_sources)
    cv_test(${name}_test SOURCES ${test_sources} LIBS ${name} ${A_TEST_LIBS}
            LABELS ${A_TEST_LABELS} TIMEOUT ${A_TEST_TIMEOUT})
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
