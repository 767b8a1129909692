# The self-test ZIP, for proving the relay on a real Windows machine: the
# end-to-end test program, run-tests.cmd and a README of its own.
configure_file(selftest-README.txt.in selftest/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(run-tests.cmd.in selftest/run-tests.cmd @ONLY NEWLINE_STYLE CRLF)
# The test program holds GoogleTest, whose licence asks for its notice to go
# with it; the notice heads each of its headers.
file(READ ${GOOGLETEST_SOURCE_DIR}/googletest/include/gtest/gtest.h googletest_header)
string(REGEX MATCH "^(//[^\n]*\n)+" googletest_notice "${googletest_header}")
string(REGEX REPLACE "(^|\n)// ?" "\\1" googletest_notice "${googletest_notice}")
file(CONFIGURE OUTPUT selftest/GOOGLETEST-LICENSE.txt CONTENT "${googletest_notice}"
     @ONLY NEWLINE_STYLE CRLF)

# Beside the runtime, the test program holds the mingw-w64 runtime's number
# formatting (gdtoa) and its threads library, which GoogleTest uses.
write_notices(selftest/MINGW-W64-LICENSE.txt
              mingw-w64-runtime mingw-w64-gdtoa mingw-w64-winpthreads)

set(selftest_files README.txt run-tests.cmd GOOGLETEST-LICENSE.txt MINGW-W64-LICENSE.txt)
list(TRANSFORM selftest_files PREPEND ${CMAKE_CURRENT_BINARY_DIR}/selftest/)
# Left out of a plain install: only its own ZIP holds it.
install(PROGRAMS $<TARGET_FILE:e2e_tests> DESTINATION ${selftest_name}
        RENAME itm-relay-tests.exe COMPONENT selftest EXCLUDE_FROM_ALL)
install(FILES ${selftest_files} ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
        DESTINATION ${selftest_name} COMPONENT selftest EXCLUDE_FROM_ALL)
