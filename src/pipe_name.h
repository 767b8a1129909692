// The pipe's name, the one place that holds it: the relay, the programs
// that meet it and the texts (CMakeLists.txt reads it from here) take it.
#pragma once

#define RELAY_PIPE_NAME "\\\\.\\pipe\\myzelnark"
