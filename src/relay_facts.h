// What the relay is to the programs and texts that meet it, stated once:
// its pipe's name, its sizes and its status lines. The relay, its tests,
// the benchmark and the documents (CMakeLists.txt reads this file) take
// them from here.
#pragma once

#define RELAY_PIPE_NAME "\\\\.\\pipe\\myzelnark"

// The size of each of the pipe's buffers that the relay asks for, and the
// most that one read takes.
#define RELAY_PIPE_BUFFER_SIZE 1024
#define RELAY_READ_SIZE 1023

// The status lines, each printed once at most in a run.
#define RELAY_PIPE_HANDLE_OK "pipe handle ok\n"
#define RELAY_PIPE_HANDLE_NOT_OK "pipe handle not ok\n"
#define RELAY_CLIENT_CONNECTED "client connected\n"
#define RELAY_CLIENT_CONNECTION_FAILED "client connection failed\n"
#define RELAY_SHUTTING_DOWN "shutting down\n"
