# Prints the C++ compiler that the toolchain file TOOLCHAIN names, for the
# scripts that look for it before they configure:
#   cmake -DTOOLCHAIN=cmake/toolchain-windows-x64.cmake -P cmake/toolchain_compiler.cmake
include(${TOOLCHAIN})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${CMAKE_CXX_COMPILER})
