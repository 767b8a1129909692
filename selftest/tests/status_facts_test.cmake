# The statuses' facts, from a list in another order than facts.cmake's:
# the highest status is the last that run-tests.cmd takes for a verdict,
# wherever it stands.
# Run as: cmake -P this
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../status_facts.cmake)
self_test_status_facts(passed 0 name_held 8 failed 1 no_verdict 7)
set(wanted "8|passed=0,name_held=8,failed=1,no_verdict=7|8|constexpr int self_test_failed = 1;")
string(REGEX MATCH "constexpr int self_test_failed = [^\n]*" failed_line "${self_test_status_lines}")
set(got "${self_test_last_status}|${self_test_status_list}|${self_test_status_name_held}|${failed_line}")
if(NOT got STREQUAL wanted)
  message(FATAL_ERROR "the statuses' facts are \"${got}\", not \"${wanted}\"")
endif()
