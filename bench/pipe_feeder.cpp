// The benchmark's client under Wine, where a Linux program cannot open the
// pipe: it opens the relay's pipe once the server has created it, says
// "connected" on standard output, and then writes what comes on its standard
// input into the pipe, a write for each read, until that input ends.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "relay_pipe_name.h"

#include <cstdio>

static char buffer[65536];

int main()
{
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; pipe == INVALID_HANDLE_VALUE && tries < 30000; ++tries) {
        pipe = CreateFileA(RELAY_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
        if (pipe == INVALID_HANDLE_VALUE)
            Sleep(1);
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return 2;
    std::fputs("connected\n", stdout);
    std::fflush(stdout);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD count = 0;
    DWORD written = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count > 0)
        if (!WriteFile(pipe, buffer, count, &written, nullptr) || written != count)
            return 1;
    CloseHandle(pipe);
    return 0;
}
