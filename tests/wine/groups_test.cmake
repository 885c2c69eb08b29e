# cmake/CvWineGroups.cmake on a made-up listing of a test program's cases: which groups it makes,
# which cases each leaves out, and the names the per-case properties are matched against.
# usage: cmake -DWORK=<scratch folder> -P groups_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/CvWineGroups.cmake)

function(add_test name)
  set_property(GLOBAL APPEND_STRING PROPERTY made "${name} ${ARGN}\n")
endfunction()
function(set_tests_properties)
  set_property(GLOBAL APPEND_STRING PROPERTY props "${ARGN}\n")
endfunction()

file(MAKE_DIRECTORY "${WORK}")
# The program is older than its listing, so the listing is read and wine is never run.
set(program "${CMAKE_CURRENT_LIST_FILE}")
set(listing "${WORK}/listing.txt")
file(WRITE "${listing}" "Running main() from gtest_main.cc\r
Plain.\r
  A\r
  B\r
  DISABLED_C\r
Typed/quic.  # TypeParam = cv::Quic\r
  T1\r
  T2\r
Param/Suite.\r
  Case/0  # GetParam() = 6-byte\r
  Case/1  # GetParam() = 7;8.\r
Gone.\r
  Only\r
DISABLED_Off.\r
  X\r
")

function(expect what got want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}:\n got:\n${got}\n want:\n${want}")
  endif()
endfunction()

function(run skip only)
  set(ENV{CV_WINE_SKIP} "${skip}")
  set(ENV{CV_WINE_ONLY} "${only}")
  set_property(GLOBAL PROPERTY made "")
  set_property(GLOBAL PROPERTY props "")
  cv_wine_groups(PROGRAM "${program}" LIST_NAME tests LIST_FILE "${listing}" WINE_RUN /nonexistent/wine-run
                 RUNNER run-group PREFIX pfx WORKING_DIRECTORY /w TIMEOUT 120 ${ARGN})
  get_property(made GLOBAL PROPERTY made)
  get_property(props GLOBAL PROPERTY props)
  set(made "${made}" PARENT_SCOPE)
  set(props "${props}" PARENT_SCOPE)
  set(tests "${tests}" PARENT_SCOPE)
  set(tests_MEMBERS "${tests_MEMBERS}" PARENT_SCOPE)
endfunction()

# Everything: one group a suite, none for disabled cases or suites.
run("" "")
expect("groups" "${made}" "Plain.* run-group;pfx;${program};--gtest_filter=Plain.*
Typed/quic.* run-group;pfx;${program};--gtest_filter=Typed/quic.*
Param/Suite.* run-group;pfx;${program};--gtest_filter=Param/Suite.*
Gone.* run-group;pfx;${program};--gtest_filter=Gone.*
")
expect("names" "${tests}" "Plain.*;Typed/quic.*;Param/Suite.*;Gone.*")
expect("members" "${tests_MEMBERS}"
       "Plain.A|Plain.B;Typed.T1<cv::Quic>|Typed.T2<cv::Quic>;Param/Suite.Case/6-byte|Param/Suite.Case/7,8.;Gone.Only")

# Left out by the names a case alone would have in CTest, or by its own name; a suite left
# without cases makes no group.
run("^(Plain\\.B|Typed\\.T1<cv::Quic>|Param/Suite\\.Case/1|Gone\\..*)$" "")
expect("skipped" "${made}" "Plain.* run-group;pfx;${program};--gtest_filter=Plain.*-Plain.B
Typed/quic.* run-group;pfx;${program};--gtest_filter=Typed/quic.*-Typed/quic.T1
Param/Suite.* run-group;pfx;${program};--gtest_filter=Param/Suite.*-Param/Suite.Case/1
")
expect("skipped members" "${tests_MEMBERS}" "Plain.A;Typed.T2<cv::Quic>;Param/Suite.Case/6-byte")

# Narrowed to the cases a name finds.
run("" "Case/6")
expect("only" "${made}" "Param/Suite.* run-group;pfx;${program};--gtest_filter=Param/Suite.*-Param/Suite.Case/1
")

# A program that needs the display asks wine-run for it in each of its groups; others do not.
foreach(display "" DISPLAY)
  run("" "Plain" ${display})
  set(want "Plain.*;PROPERTIES;WORKING_DIRECTORY;/w;TIMEOUT;130;SKIP_RETURN_CODE;77\n")
  if(display)
    string(APPEND want "Plain.*;PROPERTIES;ENVIRONMENT;CV_WINE_USE_DISPLAY=1\n")
  endif()
  expect("properties ${display}" "${props}" "${want}")
endforeach()
