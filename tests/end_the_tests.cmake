# Run by ctest once the tests that start programs have ended, however they
# ended: the test program removes the scratch folders that killed ones left
# (it does so whenever it makes its own), and each Wine prefix of the build
# has its session ended, with every program still running in it.
#   cmake -DPROGRAM=exe [-DEMULATOR=command -DWINE_END=wine-end -DBUILD=dir] -P end_the_tests.cmake
cmake_minimum_required(VERSION 3.25)
# Under Wine only where a folder is left, in the temporary folders that Wine
# gives its programs: starting a Wine session for nothing takes seconds,
# which a maintainer who runs one test would wait for.
set(left TRUE)
if(WINE_END)
  file(GLOB left LIST_DIRECTORIES true ${BUILD}/wine-prefix/drive_c/users/*/Temp/itm-relay-tests-*
       ${BUILD}/wine-prefix/drive_c/users/*/AppData/Local/Temp/itm-relay-tests-*)
endif()
if(left)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --show-scratch-folder TIMEOUT 120
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(SEND_ERROR "${PROGRAM} --show-scratch-folder, which removes abandoned scratch "
            "folders, failed: ${failed}")
  endif()
endif()
if(WINE_END)
  file(GLOB prefixes LIST_DIRECTORIES true ${BUILD}/wine-prefix*)
  foreach(prefix IN LISTS prefixes)
    execute_process(COMMAND ${WINE_END} ${prefix} TIMEOUT 120 RESULT_VARIABLE failed)
    if(failed)
      message(SEND_ERROR "${WINE_END} ${prefix} failed: ${failed}")
    endif()
  endforeach()
endif()
