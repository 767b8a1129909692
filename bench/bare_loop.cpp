// The ceiling for the relay's read size: serve the relay's socket, accept one client,
// and copy it to standard output with one read of the relay's size and one
// write per chunk, with nothing else around it.
#include "abstract_socket.h"
#include "relay_pipe_name.h"

#include <unistd.h>

int main()
{
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    const socklen_t size = abstract_socket_address(relay_socket_name(), address);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener, 1) != 0)
        return 1;
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0)
        return 1;
    char buffer[RELAY_READ_SIZE];
    ssize_t count;
    while ((count = read(client, buffer, sizeof buffer)) > 0)
        if (write(1, buffer, static_cast<std::size_t>(count)) != count)
            return 1;
    return 0;
}
