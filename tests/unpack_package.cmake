# Unpacks the ZIP that CPack made and checks that it holds what a user needs.
# Run as: cmake -DPACKAGE=zip -DINTO=folder -DTOP=top-folder -P this
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${INTO})
file(MAKE_DIRECTORY ${INTO})
file(ARCHIVE_EXTRACT INPUT ${PACKAGE} DESTINATION ${INTO})
foreach(name itm-relay.exe README.md LICENSE)
  if(NOT EXISTS ${INTO}/${TOP}/${name})
    message(FATAL_ERROR "${PACKAGE} lacks ${TOP}/${name}")
  endif()
endforeach()
