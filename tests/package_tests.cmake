# The ZIPs a user downloads: made, read entry by entry, checked against
# SHA256SUMS and unpacked; the rewrite that makes them the same every time,
# on a ZIP in disorder; dated as SOURCE_DATE_EPOCH says; and made again in
# another folder, time zone and umask, and from a source archive, to the
# same bytes.
set(check_package ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_package.py)
set(package_args --source ${PROJECT_SOURCE_DIR} --build ${CMAKE_BINARY_DIR}
    --name ${windows_package_name})
if(selftest_zip)
  list(APPEND package_args --with-selftest)
endif()
set(rebuild_args --generator ${CMAKE_GENERATOR} --toolchain ${CMAKE_TOOLCHAIN_FILE})

add_test(NAME package_zip
         COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
add_test(NAME package_contents COMMAND ${check_package} contents ${package_args})
add_test(NAME package_rewrite_puts_any_zip_in_order
         COMMAND ${check_package} rewrite ${package_args}
                 --rewrite ${PROJECT_SOURCE_DIR}/cmake/reproducible_zip.py)
add_test(NAME package_dates_follow_source_date_epoch
         COMMAND ${check_package} dates ${package_args}
                 --rewrite ${PROJECT_SOURCE_DIR}/cmake/reproducible_zip.py)
add_test(NAME package_is_reproducible
         COMMAND ${check_package} again ${package_args} ${rebuild_args})
add_test(NAME package_from_a_source_archive_is_the_same
         COMMAND ${check_package} from-archive ${package_args} ${rebuild_args})
set_tests_properties(package_zip PROPERTIES FIXTURES_SETUP package)
set_tests_properties(package_contents PROPERTIES FIXTURES_SETUP unpacked FIXTURES_REQUIRED package)
set_tests_properties(package_dates_follow_source_date_epoch PROPERTIES FIXTURES_REQUIRED package)
set_tests_properties(package_is_reproducible package_from_a_source_archive_is_the_same
                     PROPERTIES FIXTURES_REQUIRED package TIMEOUT 600)
# Without git, or with edits not yet committed, there is no archive to compare.
set_tests_properties(package_from_a_source_archive_is_the_same PROPERTIES SKIP_RETURN_CODE 77)

if(MINGW)
  add_test(NAME edits_of_embedded_files_rebuild_the_exe
           COMMAND ${check_package} after-edits ${package_args} ${rebuild_args})
  set_tests_properties(edits_of_embedded_files_rebuild_the_exe PROPERTIES TIMEOUT 300)
endif()
