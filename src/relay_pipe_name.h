// The relay's pipe name in the forms that the programs that meet it use:
// the tests, the benchmark and the release checks' broken relay.
#pragma once

#include "relay_facts.h"

#include <string>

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
