#include "win32_pipe.h"

#include "abstract_socket.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pipe {
    int listener = -1;
    int client = -1;
    bool served = false;
};

const char pipe_prefix[] = "\\\\.\\pipe\\";

thread_local DWORD last_error = 0;

// Windows has no SIGPIPE: a write to a standard output whose reader has gone
// just fails, and the relay ignores write failures.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

BOOL fail(DWORD error)
{
    last_error = error;
    return 0;
}

HANDLE fail_handle(DWORD error)
{
    last_error = error;
    return INVALID_HANDLE_VALUE;
}

DWORD error_from_errno(int error)
{
    switch (error) {
    case EMFILE: // out of descriptors, Windows' out of handles
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

Pipe *pipe_from(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<Pipe *>(handle);
}

// The counterpart of the default pipe security on Windows, under which
// another user cannot write to our pipe.
bool peer_is_trusted(int client)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

// Clients that queued up behind the one we took get the refusal that a busy
// single-instance pipe gives on Windows.
void drop_queued_clients(int listener)
{
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    for (;;) {
        int queued = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (queued >= 0)
            close(queued);
        else if (errno != EINTR)
            return;
    }
}

} // namespace

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD /*out_buffer_size*/, DWORD /*in_buffer_size*/,
                        DWORD /*default_timeout*/, LPSECURITY_ATTRIBUTES security)
{
    const std::size_t prefix_length = sizeof pipe_prefix - 1;
    if (name == nullptr || std::strncmp(name, pipe_prefix, prefix_length) != 0)
        return fail_handle(ERROR_INVALID_NAME);
    sockaddr_un address;
    const socklen_t address_size = abstract_socket_address(name + prefix_length, address);
    if (address_size == 0)
        return fail_handle(ERROR_INVALID_NAME);

    // Modes this stand-in cannot honour fail the way Windows fails a bad mode.
    const DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
    const bool first_instance = (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    if ((access != PIPE_ACCESS_INBOUND && access != PIPE_ACCESS_DUPLEX) ||
        (open_mode & ~(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE)) != 0 ||
        (pipe_mode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0 || max_instances != 1 ||
        security != nullptr)
        return fail_handle(ERROR_INVALID_PARAMETER);

    Pipe *pipe = new (std::nothrow) Pipe;
    if (pipe == nullptr)
        return fail_handle(ERROR_NOT_ENOUGH_MEMORY);
    pipe->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pipe->listener < 0) {
        const int error = errno;
        delete pipe;
        return fail_handle(error_from_errno(error));
    }

    if (bind(pipe->listener, reinterpret_cast<sockaddr *>(&address), address_size) != 0 ||
        listen(pipe->listener, SOMAXCONN) != 0) {
        const int error = errno;
        CloseHandle(pipe);
        // A held name is another server's pipe: Windows refuses a first instance
        // with ERROR_ACCESS_DENIED and a further instance beyond the maximum as busy.
        if (error == EADDRINUSE)
            return fail_handle(first_instance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return fail_handle(error_from_errno(error));
    }
    return pipe;
}

BOOL ConnectNamedPipe(HANDLE handle, LPOVERLAPPED overlapped)
{
    Pipe *pipe = pipe_from(handle);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (pipe->client >= 0)
        return fail(ERROR_PIPE_CONNECTED);
    // The listener stopped accepting when its one client came.
    if (pipe->served)
        return fail(ERROR_NOT_SUPPORTED);

    for (;;) {
        const int client = accept4(pipe->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return fail(error_from_errno(errno));
        }
        if (peer_is_trusted(client)) {
            pipe->client = client;
            break;
        }
        close(client);
    }
    // The single instance is taken: later clients are refused at once, and
    // the name stays held until the handle is closed.
    shutdown(pipe->listener, SHUT_RD);
    drop_queued_clients(pipe->listener);
    pipe->served = true;
    return 1;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped)
{
    Pipe *pipe = pipe_from(file);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr || bytes_read == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    *bytes_read = 0;
    // Before its client a pipe is listening; after the disconnect it is not connected.
    if (pipe->client < 0)
        return fail(pipe->served ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING);
    // read() of 0 bytes would look like the client closing.
    if (bytes_to_read == 0)
        return 1;

    ssize_t count;
    do {
        count = read(pipe->client, buffer, bytes_to_read);
    } while (count < 0 && errno == EINTR); // a signal is no failure of the pipe
    if (count == 0) // the client closed its end
        return fail(ERROR_BROKEN_PIPE);
    if (count < 0)
        return fail(error_from_errno(errno));
    *bytes_read = static_cast<DWORD>(count);
    return 1;
}

DWORD GetLastError()
{
    return last_error;
}

BOOL DisconnectNamedPipe(HANDLE handle)
{
    Pipe *pipe = pipe_from(handle);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (pipe->client < 0)
        return fail(ERROR_PIPE_NOT_CONNECTED);
    close(pipe->client);
    pipe->client = -1;
    return 1;
}

BOOL CloseHandle(HANDLE object)
{
    Pipe *pipe = pipe_from(object);
    if (pipe == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (pipe->client >= 0)
        close(pipe->client);
    close(pipe->listener);
    delete pipe;
    return 1;
}
