// itm-relay: serves the pipe that a debugging tool writes ITM trace text into,
// and copies every byte of it to standard output.
#include "pipe_platform.h"

#include <cstdio>

static const char pipe_name[] = RELAY_PIPE_NAME;

static char receive_buffer[RELAY_READ_SIZE];

// Flushed at once: a redirected stdout would otherwise hold the text back,
// and Ctrl+C would throw away what it held.
static void print_status(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

int main()
{
    // The first-instance flag keeps us from joining a pipe that another
    // process already serves under this well-known name.
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD byte_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    HANDLE pipe = CreateNamedPipeA(pipe_name, open_mode, byte_mode | PIPE_REJECT_REMOTE_CLIENTS,
                                   1, RELAY_PIPE_BUFFER_SIZE, RELAY_PIPE_BUFFER_SIZE, 0, nullptr);
    // Windows XP and Server 2003 don't know the remote-clients flag.
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        pipe = CreateNamedPipeA(pipe_name, open_mode, byte_mode, 1, RELAY_PIPE_BUFFER_SIZE,
                                RELAY_PIPE_BUFFER_SIZE, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        print_status(RELAY_PIPE_HANDLE_NOT_OK);
        return 0;
    }
    print_status(RELAY_PIPE_HANDLE_OK);

    if (!ConnectNamedPipe(pipe, nullptr)) {
        // A client that opened the pipe before the wait, or has even written
        // and closed already, is still a client whose text we want.
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
            print_status(RELAY_CLIENT_CONNECTION_FAILED);
            CloseHandle(pipe);
            return 0;
        }
    }
    print_status(RELAY_CLIENT_CONNECTED);

    for (;;) {
        DWORD count = 0;
        if (ReadFile(pipe, receive_buffer, sizeof receive_buffer, &count, nullptr)) {
            std::fwrite(receive_buffer, 1, count, stdout);
            std::fflush(stdout);
        } else if (GetLastError() != ERROR_IO_PENDING) {
            break;
        }
    }

    print_status(RELAY_SHUTTING_DOWN);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return 0;
}
