# Lists the tests of a GoogleTest program, in all and by each filter, and
# fails unless every test is in exactly one group: a filter that no longer
# matches what it was written for would drop tests from the suite silently.
# Run as: cmake -DPROGRAM=exe [-DEMULATOR=command] -DGROUPS=filter|filter... -P this
cmake_minimum_required(VERSION 3.25)

function(list_tests filter result)
  # A listing takes moments; one that does not end is a fault of its own.
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests --gtest_filter=${filter}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed TIMEOUT 60)
  if(failed)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (or did not end in 60 s): ${failed}")
  endif()
  string(REPLACE "\r" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*\\.)$")
      set(suite ${CMAKE_MATCH_1})
    elseif(line MATCHES "^  ([^ ]+)")
      list(APPEND names "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" groups "${GROUPS}")
list_tests("*" all)
set(grouped "")
foreach(group IN LISTS groups)
  list_tests("${group}" members)
  if(NOT members)
    message(FATAL_ERROR "the filter ${group} matches no test of ${PROGRAM}")
  endif()
  list(APPEND grouped ${members})
endforeach()
list(SORT all)
list(SORT grouped)
if(NOT all STREQUAL grouped)
  message(FATAL_ERROR "the filters ${GROUPS} do not hold each test exactly once:\n"
          "all tests: ${all}\nin the groups: ${grouped}")
endif()
list(LENGTH all count)
message(STATUS "${count} tests, each in one of: ${GROUPS}")
