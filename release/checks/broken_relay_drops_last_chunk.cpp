// A relay with a fault put in on purpose, for showing that the self-test
// catches one: it holds each chunk back until the next has arrived, so the
// last chunk that the client writes is never printed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "relay_pipe_name.h"

#include <cstdio>
#include <cstring>

static char held[1023];
static char chunk[1023];

int main()
{
    HANDLE pipe = CreateNamedPipeA(RELAY_PIPE_NAME, PIPE_ACCESS_DUPLEX, 0, 1, 1024, 1024,
                                   0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fputs("pipe handle not ok\n", stdout);
        return 0;
    }
    std::fputs("pipe handle ok\n", stdout);
    std::fflush(stdout);
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        std::fputs("client connected\n", stdout);
        std::fflush(stdout);
        DWORD held_count = 0;
        DWORD count = 0;
        while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr)) {
            std::fwrite(held, 1, held_count, stdout);
            std::fflush(stdout);
            std::memcpy(held, chunk, count);
            held_count = count;
        }
        std::fputs("shutting down\n", stdout);
    }
    CloseHandle(pipe);
    return 0;
}
