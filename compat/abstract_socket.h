// The stand-in serves \\.\pipe\NAME as the abstract Unix socket @NAME: a NUL
// followed by the name, within sun_path, which exists only while it is bound.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// Fills `address` for @name and returns its length, or 0 if the name is
// empty or does not fit.
inline socklen_t abstract_socket_address(const std::string &name, sockaddr_un &address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path)
        return 0;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}
