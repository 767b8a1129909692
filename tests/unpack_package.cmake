# Checks the ZIP that CPack made against its SHA256SUMS as a user would, then
# unpacks it and checks that it holds what a user needs.
# Run as: cmake -DPACKAGE=zip -DINTO=folder -DTOP=top-folder -P this
cmake_minimum_required(VERSION 3.25)
get_filename_component(folder ${PACKAGE} DIRECTORY)
execute_process(COMMAND sha256sum -c SHA256SUMS WORKING_DIRECTORY ${folder}
                COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${INTO})
file(MAKE_DIRECTORY ${INTO})
file(ARCHIVE_EXTRACT INPUT ${PACKAGE} DESTINATION ${INTO})
foreach(name itm-relay.exe README.md LICENSE)
  if(NOT EXISTS ${INTO}/${TOP}/${name})
    message(FATAL_ERROR "${PACKAGE} lacks ${TOP}/${name}")
  endif()
endforeach()
