# self_test_status_facts(NAME STATUS ...): sets self_test_status_NAME for
# each status, the highest as self_test_last_status, for the templates; the
# same as NAME=STATUS,... in self_test_status_list, for the check; and the
# C++ lines that declare them in self_test_status_lines, for the program.
function(self_test_status_facts)
  set(list "")
  set(lines "")
  set(last "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name status)
    set(self_test_status_${name} ${status} PARENT_SCOPE)
    if(last STREQUAL "" OR status GREATER last)
      set(last ${status})
    endif()
    list(APPEND list ${name}=${status})
    string(APPEND lines "constexpr int self_test_${name} = ${status};\n")
  endwhile()
  list(JOIN list "," list)
  set(self_test_last_status ${last} PARENT_SCOPE)
  set(self_test_status_list ${list} PARENT_SCOPE)
  set(self_test_status_lines "${lines}" PARENT_SCOPE)
endfunction()
