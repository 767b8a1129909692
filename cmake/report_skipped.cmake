# report_skipped(NAME REASON): the test NAME, which reports as skipped and
# says why, in place of the tests that need what is missing.
function(report_skipped name reason)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped:")
endfunction()
