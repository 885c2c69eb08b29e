# Included by CTest (not by the build): registers a test program of the windows build as one
# CTest test per GoogleTest suite, each running all its cases in one wine process. Starting a
# wine process costs about a quarter of a second of CPU, more than most of our cases take; one
# process a case made up more than half of the wine stage.
#
# cv_wine_groups(PROGRAM <exe> LIST_NAME <var> LIST_FILE <file> WINE_RUN <wine-run>
#                RUNNER <run-group> PREFIX <wine prefix> WORKING_DIRECTORY <dir> TIMEOUT <s>
#                [DISPLAY])
# A group is named "<suite>.*". The program's cases are listed (under wine) when the program is
# newer than LIST_FILE, which keeps the list.
# Read from the environment when CTest runs:
#   CV_WINE_SKIP  a regular expression of whole case names: those cases are left out (the name
#                 is matched as CTest would name the case alone, and as GoogleTest names it)
#   CV_WINE_ONLY  when set, a regular expression: only the cases whose names it finds run
# With DISPLAY the groups and the listing ask wine-run for the X display of CV_WINE_DISPLAY
# (CV_WINE_USE_DISPLAY).
# Sets <var> to the groups' names, and <var>_MEMBERS to the cases of each (a list in the same
# order, each entry the names joined by "|") for the properties set per case name.
function(cv_wine_groups)
  cmake_parse_arguments(A "DISPLAY" "PROGRAM;LIST_NAME;LIST_FILE;WINE_RUN;RUNNER;PREFIX;WORKING_DIRECTORY;TIMEOUT" "" ${ARGN})
  if(NOT EXISTS "${A_LIST_FILE}" OR "${A_PROGRAM}" IS_NEWER_THAN "${A_LIST_FILE}")
    if(A_DISPLAY)
      set(ENV{CV_WINE_USE_DISPLAY} 1)
    endif()
    # Wine now and then fails to start a program without a word; the tests themselves get a
    # second try for the same reason, and so does their listing (which would otherwise fail
    # the whole stage).
    foreach(attempt 1 2 3)
      execute_process(COMMAND "${A_WINE_RUN}" "${A_PREFIX}" "${A_PROGRAM}" --gtest_list_tests
                      WORKING_DIRECTORY "${A_WORKING_DIRECTORY}" TIMEOUT 180
                      OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        break()
      endif()
      message(WARNING "listing the tests of ${A_PROGRAM} under wine failed (${rc}), try ${attempt} of 3:\n${errors}")
    endforeach()
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "listing the tests of ${A_PROGRAM} under wine failed (${rc}):\n${listed}${errors}")
    endif()
    unset(ENV{CV_WINE_USE_DISPLAY})
    file(WRITE "${A_LIST_FILE}.new" "${listed}")
    file(RENAME "${A_LIST_FILE}.new" "${A_LIST_FILE}")
  endif()
  # Parameter values (after "#") may hold ";", which would split a line of the list.
  file(READ "${A_LIST_FILE}" listed)
  string(REPLACE ";" "," listed "${listed}")
  string(REPLACE "\r" "" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")

  set(skip "$ENV{CV_WINE_SKIP}")
  set(only "$ENV{CV_WINE_ONLY}")
  set(groups "")
  set(members "")
  set(suite "")
  set(kept "")
  set(left_out "")
  # The suite seen last is finished: a group for it when any of its cases is kept.
  macro(_cv_wine_group_end)
    if(suite AND kept)
      set(group "${suite}.*")
      set(filter "${suite}.*")
      if(left_out)
        string(REPLACE ";" ":" minus "${left_out}")
        string(APPEND filter "-${minus}")
      endif()
      list(LENGTH kept n)
      # The budget of one case, and some more for each further one.
      math(EXPR timeout "${A_TIMEOUT} + 10 * (${n} - 1)")
      add_test("${group}" "${A_RUNNER}" "${A_PREFIX}" "${A_PROGRAM}" "--gtest_filter=${filter}")
      set_tests_properties("${group}" PROPERTIES WORKING_DIRECTORY "${A_WORKING_DIRECTORY}"
                           TIMEOUT ${timeout} SKIP_RETURN_CODE 77)
      if(A_DISPLAY)
        set_tests_properties("${group}" PROPERTIES ENVIRONMENT CV_WINE_USE_DISPLAY=1)
      endif()
      list(APPEND groups "${group}")
      string(REPLACE ";" "|" joined "${kept}")
      list(APPEND members "${joined}")
    endif()
    set(kept "")
    set(left_out "")
  endmacro()

  foreach(line IN LISTS lines)
    if(line MATCHES "^  +([^ ]+)( +# GetParam\\(\\) = (.*))?$")
      set(test "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_3}")
      set(name "${suite}.${test}")
      # The name gtest_discover_tests would give the case alone (the skip list's names).
      set(pretty_test "${test}")
      if(NOT value STREQUAL "")
        string(REGEX REPLACE "/[0-9]+$" "/${value}" pretty_test "${test}")
      endif()
      set(pretty "${pretty_suite}.${pretty_test}${type_suffix}")
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      set(out FALSE)
      if(skip AND (name MATCHES "${skip}" OR pretty MATCHES "${skip}"))
        set(out TRUE)
      endif()
      if(only AND NOT (name MATCHES "${only}" OR pretty MATCHES "${only}"))
        set(out TRUE)
      endif()
      if(out)
        list(APPEND left_out "${name}")
      else()
        list(APPEND kept "${pretty}")
      endif()
    elseif(line MATCHES "^([^ ]+)\\.( +# TypeParam = (.*))?$")
      set(next_suite "${CMAKE_MATCH_1}")
      set(type "${CMAKE_MATCH_3}")
      _cv_wine_group_end()
      set(suite "${next_suite}")
      set(pretty_suite "${suite}")
      set(type_suffix "")
      if(type)
        string(REGEX REPLACE "/.*" "" pretty_suite "${suite}")
        set(type_suffix "<${type}>")
      endif()
    endif()
  endforeach()
  _cv_wine_group_end()
  set(${A_LIST_NAME} "${groups}" PARENT_SCOPE)
  set(${A_LIST_NAME}_MEMBERS "${members}" PARENT_SCOPE)
endfunction()
