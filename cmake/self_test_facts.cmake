# What the self-test's program, its launcher run-tests.cmd, its README and
# its check all rely on, stated here once.
#
# run-tests.cmd's exit statuses, by name. A self-test run of the test program
# ends with one of them plus self_test_verdict_offset, so that run-tests.cmd
# can tell its verdict from the status of a program that was ended from
# outside (1 on Windows, 0 under Wine) or that crashed.
set(self_test_statuses
    passed 0 failed 1 no_relay 2 name_held 3 incomplete 4 not_started 5 relay_refused 6
    no_verdict 7)
set(self_test_verdict_offset 100)

# self_test_status_NAME for each, and the highest, self_test_last_status,
# for the templates; the same as NAME=STATUS,... for the check; and the
# header self_test_statuses.h, of the target self_test_statuses, for the
# program.
set(header "// run-tests.cmd's exit statuses, made by cmake/self_test_facts.cmake.\n#pragma once\n\n")
set(self_test_status_list "")
set(pairs ${self_test_statuses})
while(pairs)
  list(POP_FRONT pairs name status)
  set(self_test_status_${name} ${status})
  set(self_test_last_status ${status})
  list(APPEND self_test_status_list ${name}=${status})
  string(APPEND header "constexpr int self_test_${name} = ${status};\n")
endwhile()
list(JOIN self_test_status_list "," self_test_status_list)
string(APPEND header "constexpr int self_test_verdict_offset = ${self_test_verdict_offset};\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/self_test_facts/self_test_statuses.h
     CONTENT "${header}")
add_library(self_test_statuses INTERFACE)
target_include_directories(self_test_statuses INTERFACE ${PROJECT_BINARY_DIR}/self_test_facts)
unset(header)
unset(pairs)
unset(name)
unset(status)
