// The ceiling for the relay's read size on Windows: the relay's pipe, one
// client, and one ReadFile of the relay's size and one WriteFile to standard
// output per chunk, with nothing else around it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "relay_pipe_name.h"

static char buffer[RELAY_READ_SIZE];

int main()
{
    HANDLE pipe = CreateNamedPipeA(RELAY_PIPE_NAME, PIPE_ACCESS_DUPLEX, 0, 1,
                                   RELAY_PIPE_BUFFER_SIZE, RELAY_PIPE_BUFFER_SIZE, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE ||
        (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED))
        return 1;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD count = 0;
    DWORD written = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr))
        if (!WriteFile(output, buffer, count, &written, nullptr) || written != count)
            return 1;
    return 0;
}
