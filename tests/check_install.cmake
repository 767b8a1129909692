# Installs the build into a staging folder and checks that it holds exactly
# the files it must: the program and its texts, and nothing else, such as
# the self-test program that only its own ZIP holds.
# Run as: cmake -DBUILD=build-folder -DFILES=relative-path;... -P this
cmake_minimum_required(VERSION 3.25)
set(staging ${BUILD}/staging)
file(REMOVE_RECURSE ${staging})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${staging}
                RESULT_VARIABLE failed)
file(GLOB_RECURSE installed RELATIVE ${staging} ${staging}/*)
list(SORT installed)
set(wanted ${FILES})
list(SORT wanted)
if(failed OR NOT installed STREQUAL wanted)
  message(FATAL_ERROR "cmake --install installed \"${installed}\", not \"${wanted}\"")
endif()
