// The relay's pipe name for the programs that meet it: the tests, the
// benchmark and the release checks' broken relay. It stands here once, beside
// the relay's own in main.cpp: renaming the pipe is a change of those two lines.
#pragma once

#include <string>

#define RELAY_PIPE_NAME "\\\\.\\pipe\\myzelnark"

// The part after \\.\pipe\, which the POSIX stand-in serves as the abstract
// socket @NAME.
inline std::string relay_socket_name()
{
    return std::string(RELAY_PIPE_NAME).substr(sizeof "\\\\.\\pipe\\" - 1);
}

// socat's spellings of that socket, for a client and for a server.
inline std::string relay_socat_client()
{
    return "ABSTRACT-CONNECT:" + relay_socket_name();
}

inline std::string relay_socat_server()
{
    return "ABSTRACT-LISTEN:" + relay_socket_name();
}
