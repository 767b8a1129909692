// POSIX stand-in for the Win32 named-pipe server calls the relay uses:
//   CreateNamedPipeA    \\.\pipe\NAME, served as the abstract Unix socket @NAME;
//                       open mode PIPE_ACCESS_INBOUND or PIPE_ACCESS_DUPLEX, with
//                       or without FILE_FLAG_FIRST_PIPE_INSTANCE; pipe mode byte,
//                       blocking, with or without PIPE_REJECT_REMOTE_CLIENTS;
//                       exactly one instance; no security attributes.
//   ConnectNamedPipe    blocking, no overlapped structure; one client per pipe,
//                       and only a client running as our user or as root.
//                       After DisconnectNamedPipe it fails with
//                       ERROR_NOT_SUPPORTED, as the listener is gone.
//   ReadFile            blocking, no overlapped structure; a read of 0 bytes
//                       succeeds; ERROR_PIPE_NOT_CONNECTED after the
//                       disconnect, ERROR_BROKEN_PIPE once the client left.
//   GetLastError, DisconnectNamedPipe, CloseHandle.
// A signal does not fail a blocking call: it is started again. Anything else
// fails with a Win32 error code rather than being ignored.
#pragma once

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using HANDLE = void *;
using LPCSTR = const char *;
using LPVOID = void *;
using LPDWORD = DWORD *;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED *;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;

constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_PIPE_LISTENING = 536;
constexpr DWORD ERROR_IO_PENDING = 997;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
DWORD GetLastError();
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL CloseHandle(HANDLE object);
