# The checks of the downloads: the exes as Windows sees them, the ZIPs made,
# read entry by entry, checked against SHA256SUMS and unpacked; the rewrite
# that makes them the same every time, on a ZIP in disorder; dated as
# SOURCE_DATE_EPOCH says; made again from a source archive of the work tree,
# in another folder, time zone and umask, to the same bytes; and the
# self-test run.
set(check_exe ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_windows_exe.py)
set(kernel32_list --kernel32 ${CMAKE_CURRENT_SOURCE_DIR}/kernel32_oldest_windows.txt)
add_test(NAME windows_exe_loads_on_xp
         COMMAND ${check_exe} relay ${kernel32_list} --version ${PROJECT_VERSION}
                 --copyright ${copyright_line} $<TARGET_FILE:itm-relay>)
add_test(NAME selftest_program_loads_where_its_readme_says
         COMMAND ${check_exe} selftest ${kernel32_list}
                 --readme ${CMAKE_CURRENT_BINARY_DIR}/selftest/README.txt
                 $<TARGET_FILE:e2e_tests>)

# Each rule of the checks, fed a bad input that it must reject.
set(test_checks ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_checks.py)
add_test(NAME exe_check_rejects_each_fault
         COMMAND ${test_checks} exe ${kernel32_list} --relay $<TARGET_FILE:itm-relay>
                 --selftest $<TARGET_FILE:e2e_tests>
                 --readme ${CMAKE_CURRENT_BINARY_DIR}/selftest/README.txt
                 --version ${PROJECT_VERSION} --copyright ${copyright_line})
add_test(NAME zip_check_rejects_each_fault
         COMMAND ${test_checks} zip --build ${PROJECT_BINARY_DIR} --name ${package_name}
                 --source ${PROJECT_SOURCE_DIR})
add_test(NAME selftest_check_rejects_each_fault
         COMMAND ${test_checks} selftest --build ${PROJECT_BINARY_DIR} --name ${package_name})
add_test(NAME rebuild_check_rejects_each_fault
         COMMAND ${test_checks} rebuild --source ${PROJECT_SOURCE_DIR})
set_tests_properties(zip_check_rejects_each_fault selftest_check_rejects_each_fault
                     PROPERTIES FIXTURES_REQUIRED package)

set(check_package ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_package.py)
set(package_args --source ${PROJECT_SOURCE_DIR} --build ${PROJECT_BINARY_DIR}
    --name ${package_name} --with-selftest)
set(rebuild_args --generator ${CMAKE_GENERATOR} --toolchain ${CMAKE_TOOLCHAIN_FILE}
    --python ${Python3_EXECUTABLE})
set(rewrite_args --rewrite ${CMAKE_CURRENT_SOURCE_DIR}/reproducible_zip.py)

add_test(NAME package_zip
         COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
         WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
add_test(NAME package_contents COMMAND ${check_package} contents ${package_args})
add_test(NAME package_rewrite_puts_any_zip_in_order
         COMMAND ${check_package} rewrite ${package_args} ${rewrite_args})
add_test(NAME package_dates_follow_source_date_epoch
         COMMAND ${check_package} dates ${package_args} ${rewrite_args})
add_test(NAME package_is_reproducible
         COMMAND ${check_package} rebuild ${package_args} ${rebuild_args})
set_tests_properties(package_zip PROPERTIES FIXTURES_SETUP package)
set_tests_properties(package_contents PROPERTIES FIXTURES_REQUIRED package)
set_tests_properties(package_dates_follow_source_date_epoch PROPERTIES FIXTURES_REQUIRED package)
# Without git there is no archive to compare.
set_tests_properties(package_is_reproducible PROPERTIES FIXTURES_REQUIRED package TIMEOUT 600
                                                        SKIP_RETURN_CODE 77)

if(MINGW)
  add_test(NAME edits_of_embedded_files_rebuild_the_exe
           COMMAND ${check_package} after-edits ${package_args} ${rebuild_args})
  set_tests_properties(edits_of_embedded_files_rebuild_the_exe PROPERTIES TIMEOUT 300)
endif()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_executable(broken_relay_drops_last_chunk broken_relay_drops_last_chunk.cpp)
  # run-tests.cmd from the ZIPs, by Wine's cmd.exe, wherever a user unpacks
  # them: it passes against the relay, and fails against a broken one. Each
  # check has a Wine prefix of its own, so that it neither waits for nor
  # meets the relay tests' pipe name.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine_run)
  set(check_selftest ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_selftest.py
      --build ${PROJECT_BINARY_DIR} --name ${package_name} --wine-run ${wine_run}
      --broken-relay $<TARGET_FILE:broken_relay_drops_last_chunk>)
  add_test(NAME selftest_passes_with_both_zips_in_one_folder
           COMMAND ${check_selftest} full --prefix ${PROJECT_BINARY_DIR}/wine-prefix-selftest-full)
  add_test(NAME selftest_passes_wherever_it_is_unpacked
           COMMAND ${check_selftest} placements
                   --prefix ${PROJECT_BINARY_DIR}/wine-prefix-selftest-placements)
  set_tests_properties(selftest_passes_with_both_zips_in_one_folder
                       selftest_passes_wherever_it_is_unpacked
                       PROPERTIES FIXTURES_REQUIRED package TIMEOUT 600)
endif()
