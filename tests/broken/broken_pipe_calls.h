// The relay's own source, built with one fault put in on purpose: forced in
// before src/main.cpp (-include), this brings the platform as the relay
// would, then wraps the pipe calls that the relay makes, so that the fault
// keeps working whatever else main.cpp does. BROKEN_RELAY_FAULT names it:
//   drops_last_chunk       holds each chunk back until the next has come, so
//                          the client's last one is never printed
//   exits_at_once          exits with status 1 before it makes its pipe
//   crashes_at_once        writes through a null pointer before it makes
//                          its pipe: an access violation, or SIGSEGV
//   crashes_after_connecting  the same at its first read, once it has said
//                          "client connected"
//   other_line_ends        ends its lines otherwise than the platform's text
//                          mode: in LF alone on Windows (its standard output
//                          in binary mode), in CR LF elsewhere
//   slow_to_make_its_pipe  waits 3 s before it makes its pipe, as a start
//                          that an antivirus program scans may
//   hangs_before_its_pipe  never makes its pipe
//   never_listens          makes its pipe and never says so
//   never_reads            takes the client and never reads from it
//   reads_only             reads everything and prints none of it
//   slow                   waits 1 s after each read
//   floods                 prints 1 GiB of "x" before it starts
//   never_exits            never ends after "shutting down"
#pragma once

#include "pipe_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace broken {

constexpr bool fault_is(const char *name)
{
    const char *fault = BROKEN_RELAY_FAULT;
    while (*fault != '\0' && *fault == *name) {
        ++fault;
        ++name;
    }
    return *fault == *name;
}

[[noreturn]] inline void wait_for_ever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

inline void crash()
{
    // A null that the compiler cannot see, so that it writes, not traps.
    volatile char *nowhere = std::getenv("ITM_RELAY_NO_SUCH_SETTING_EVER");
    *nowhere = 0;
}

#ifndef _WIN32
// Standard output with each LF written as CR LF, as no Linux program writes it.
inline ssize_t written_with_cr(void *, const char *data, size_t size)
{
    for (size_t at = 0; at < size; ++at)
        if ((data[at] == '\n' && ::write(1, "\r", 1) != 1) || ::write(1, data + at, 1) != 1)
            return -1;
    return static_cast<ssize_t>(size);
}
#endif

inline void end_lines_otherwise()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#else
    stdout = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, written_with_cr, nullptr,
                                                            nullptr});
#endif
}

template <typename... Args> HANDLE create_named_pipe(Args... args)
{
    if (fault_is("exits_at_once"))
        std::exit(1);
    if (fault_is("crashes_at_once"))
        crash();
    if (fault_is("other_line_ends"))
        end_lines_otherwise();
    if (fault_is("slow_to_make_its_pipe"))
        std::this_thread::sleep_for(std::chrono::seconds(3));
    if (fault_is("hangs_before_its_pipe"))
        wait_for_ever();
    if (fault_is("floods")) {
        static char junk[1 << 16];
        std::memset(junk, 'x', sizeof junk);
        for (int i = 0; i < (1 << 14); ++i)
            std::fwrite(junk, 1, sizeof junk, stdout);
    }
    HANDLE pipe = CreateNamedPipeA(args...);
    if (fault_is("never_listens") && pipe != INVALID_HANDLE_VALUE)
        wait_for_ever();
    return pipe;
}

inline BOOL read_file(HANDLE pipe, void *buffer, DWORD size, DWORD *count, std::nullptr_t)
{
    if (fault_is("never_reads"))
        wait_for_ever();
    if (fault_is("crashes_after_connecting"))
        crash();
    if (!fault_is("drops_last_chunk")) {
        const BOOL read = ReadFile(pipe, buffer, size, count, nullptr);
        if (fault_is("reads_only"))
            *count = 0;
        if (fault_is("slow"))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        return read;
    }
    // The chunk read now is held, and the one held before is handed over:
    // at the end, the last one stays held.
    static char held[1 << 16];
    static DWORD held_count = 0;
    char chunk[sizeof held];
    DWORD read_count = 0;
    const BOOL read =
        ReadFile(pipe, chunk, size < sizeof chunk ? size : sizeof chunk, &read_count, nullptr);
    if (!read)
        return read;
    std::memcpy(buffer, held, held_count);
    *count = held_count;
    std::memcpy(held, chunk, read_count);
    held_count = read_count;
    return read;
}

inline BOOL disconnect_named_pipe(HANDLE pipe)
{
    if (fault_is("never_exits"))
        wait_for_ever();
    return DisconnectNamedPipe(pipe);
}

} // namespace broken

#define CreateNamedPipeA broken::create_named_pipe
#define ReadFile broken::read_file
#define DisconnectNamedPipe broken::disconnect_named_pipe
