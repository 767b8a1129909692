# Installs the build into a staging folder and checks that the program is there.
# Run as: cmake -DBUILD=build-folder -DPROGRAM=relative-path-or-glob -P this
cmake_minimum_required(VERSION 3.25)
set(staging ${BUILD}/staging)
file(REMOVE_RECURSE ${staging})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${staging}
                RESULT_VARIABLE failed)
file(GLOB installed ${staging}/${PROGRAM})
if(failed OR NOT installed)
  message(FATAL_ERROR "cmake --install did not install ${PROGRAM}")
endif()
