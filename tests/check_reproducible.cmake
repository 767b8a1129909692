# Builds the exe and its ZIP again, later and in a tree of its own, and checks
# that both come out byte for byte the same as in the first build.
# Run as: cmake -DFIRST=build -DSOURCE=dir -DGENERATOR=g -DTOOLCHAIN=file -DPACKAGE=zip -P this
cmake_minimum_required(VERSION 3.25)
set(second ${FIRST}/second-build)
file(REMOVE_RECURSE ${second})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${second} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                        -DBUILD_TESTING=OFF
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${second} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${second}/CPackConfig.cmake
                WORKING_DIRECTORY ${second} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(differ "")
foreach(file itm-relay.exe ${PACKAGE} SHA256SUMS)
  file(SHA256 ${FIRST}/${file} first_sha256)
  file(SHA256 ${second}/${file} second_sha256)
  message(STATUS "${file}: ${first_sha256} and ${second_sha256}")
  if(NOT first_sha256 STREQUAL second_sha256)
    list(APPEND differ ${file})
  endif()
endforeach()
if(differ)
  message(FATAL_ERROR "a second build gave other bytes for ${differ}")
endif()
