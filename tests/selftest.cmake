# The self-test ZIP, for proving the relay on a real Windows machine: the
# end-to-end test program, run-tests.cmd and a README of its own.
set(selftest_zip ${windows_package_name}-selftest)
configure_file(${PROJECT_SOURCE_DIR}/packaging/selftest-README.txt.in selftest/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/packaging/run-tests.cmd.in selftest/run-tests.cmd
               @ONLY NEWLINE_STYLE CRLF)
# The test program holds GoogleTest, whose licence asks for its notice to go
# with it; the notice heads each of its headers.
file(READ ${GOOGLETEST_SOURCE_DIR}/googletest/include/gtest/gtest.h googletest_header)
string(REGEX MATCH "^(//[^\n]*\n)+" googletest_notice "${googletest_header}")
string(REGEX REPLACE "(^|\n)// ?" "\\1" googletest_notice "${googletest_notice}")
file(CONFIGURE OUTPUT selftest/GOOGLETEST-LICENSE.txt CONTENT "${googletest_notice}"
     @ONLY NEWLINE_STYLE CRLF)

set(selftest_files README.txt run-tests.cmd GOOGLETEST-LICENSE.txt)
list(TRANSFORM selftest_files PREPEND ${CMAKE_CURRENT_BINARY_DIR}/selftest/)
# Left out of a plain install: only its own ZIP holds it.
install(PROGRAMS $<TARGET_FILE:e2e_tests> DESTINATION ${selftest_zip}
        RENAME itm-relay-tests.exe COMPONENT selftest EXCLUDE_FROM_ALL)
install(FILES ${selftest_files} ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION ${selftest_zip}
        COMPONENT selftest EXCLUDE_FROM_ALL)

add_test(NAME selftest_program_loads_where_its_readme_says
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_windows_exe.py selftest
                 --objdump ${CMAKE_OBJDUMP}
                 --kernel32 ${CMAKE_CURRENT_SOURCE_DIR}/kernel32_oldest_windows.txt
                 --readme ${CMAKE_CURRENT_BINARY_DIR}/selftest/README.txt
                 $<TARGET_FILE:e2e_tests>)

if(can_run_programs)
  add_executable(relay_dropping_last_chunk relay_dropping_last_chunk.cpp)
  # run-tests.cmd from the unpacked ZIP, by Wine's cmd.exe: it passes against
  # the unpacked relay, and fails against a broken one.
  set(run_selftest ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_package.py selftest
      --folder ${CMAKE_BINARY_DIR}/unpacked/${selftest_zip})
  add_test(NAME selftest_passes
           COMMAND ${run_selftest} --expect passed --emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME selftest_fails_on_a_relay_that_drops_its_last_chunk
           COMMAND ${run_selftest} --expect FAILED --relay $<TARGET_FILE:relay_dropping_last_chunk>
                   --only "Table/RelayPayload.*" --emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(selftest_passes selftest_fails_on_a_relay_that_drops_its_last_chunk
                       PROPERTIES FIXTURES_REQUIRED "unpacked;wine_session"
                                  RESOURCE_LOCK relay_pipe_name TIMEOUT 600)
endif()
