// The POSIX stand-in for the pipe calls, against plain Unix socket clients.
#include "win32_pipe.h"

#include "abstract_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Calls the pipe functions inside the test process, with Unix stream sockets as clients, and
// checks the bytes delivered and the error that each refused call leaves. Most tests play server
// and client in turn on one thread, which works because a client can connect and write before the
// server accepts it. The interrupted-call tests need a second thread, as their server call has to
// be blocked. The tests share one pipe name per process, so a pipe left open would make the next
// create() fail.
const DWORD duplex_first = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
// The first three flags are zero in Win32, so the value is the bit of PIPE_REJECT_REMOTE_CLIENTS
// alone.
const DWORD byte_local = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// A name of this test run's own, so that a relay running beside it does not matter.
std::string short_name()
{
    return "itm-relay-test-" + std::to_string(getpid());
}

// Puts the Win32 prefix before the name that connect_client uses, so that both sides meet at one
// socket.
std::string pipe_name()
{
    return "\\\\.\\pipe\\" + short_name();
}

// The defaults make a creation that succeeds while the name is free; tests change one argument to
// provoke a refusal.
HANDLE create(DWORD open_mode = duplex_first, DWORD pipe_mode = byte_local)
{
    return CreateNamedPipeA(pipe_name().c_str(), open_mode, pipe_mode, 1, 1024, 1024, 0, nullptr);
}

// Returns the connected socket, or -1 with errno set.
int connect_client()
{
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    // The length is part of an abstract address. Passing sizeof address instead would count the
    // trailing bytes as part of the name and find no listener.
    const socklen_t size = abstract_socket_address(short_name(), address);
    if (connect(client, reinterpret_cast<sockaddr *>(&address), size) == 0)
        return client;
    // close may overwrite errno, and callers check the reason why connect failed.
    const int error = errno;
    close(client);
    errno = error;
    return -1;
}

// Gathers bytes until a read fails and hands back the error that ended the loop. It blocks while
// the client stays open and silent, so the client must be closed beforehand or by another thread.
std::string read_all(HANDLE pipe, DWORD *final_error)
{
    std::string bytes;
    char buffer[1023];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr))
        bytes.append(buffer, count);
    *final_error = GetLastError();
    return bytes;
}

struct RejectedCreation {
    const char *name;
    std::string pipe_name;
    DWORD open_mode;
    DWORD pipe_mode;
    DWORD max_instances;
    DWORD error;
};

void PrintTo(const RejectedCreation &rejected, std::ostream *out)
{
    *out << rejected.name;
}

// The long name has 108 characters. A Linux socket path holds 108 bytes and an abstract name
// spends the first on a zero byte, so 107 fit and this is the shortest that does not. In
// outbound_only, clearing the inbound bit from the duplex value leaves the outbound bit.
const RejectedCreation rejected_creations[] = {
    {"no_pipe_prefix", "x", duplex_first, byte_local, 1, ERROR_INVALID_NAME},
    {"other_host", "\\\\server\\pipe\\x", duplex_first, byte_local, 1, ERROR_INVALID_NAME},
    {"empty_name", "\\\\.\\pipe\\", duplex_first, byte_local, 1, ERROR_INVALID_NAME},
    {"name_too_long", "\\\\.\\pipe\\" + std::string(108, 'n'), duplex_first, byte_local, 1,
     ERROR_INVALID_NAME},
    {"outbound_only", "\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX & ~PIPE_ACCESS_INBOUND, byte_local, 1,
     ERROR_INVALID_PARAMETER},
    {"overlapped", "\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX | 0x40000000, byte_local, 1,
     ERROR_INVALID_PARAMETER},
    {"message_mode", "\\\\.\\pipe\\x", duplex_first, 0x4, 1, ERROR_INVALID_PARAMETER},
    {"nowait", "\\\\.\\pipe\\x", duplex_first, 0x1, 1, ERROR_INVALID_PARAMETER},
    {"two_instances", "\\\\.\\pipe\\x", duplex_first, byte_local, 2, ERROR_INVALID_PARAMETER},
};

class UnsupportedCreation : public ::testing::TestWithParam<RejectedCreation> {};

TEST_P(UnsupportedCreation, FailsWithItsError)
{
    const RejectedCreation &rejected = GetParam();
    EXPECT_EQ(CreateNamedPipeA(rejected.pipe_name.c_str(), rejected.open_mode, rejected.pipe_mode,
                               rejected.max_instances, 1024, 1024, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), rejected.error);
}

INSTANTIATE_TEST_SUITE_P(Table, UnsupportedCreation, ::testing::ValuesIn(rejected_creations),
                         [](const ::testing::TestParamInfo<RejectedCreation> &row) {
                             return std::string(row.param.name);
                         });

TEST(StandIn, SecurityAttributesAreNotSupported)
{
    // Aligned storage is cast to the structure's pointer type. That pointer is the only difference
    // from a plain create(), so the refusal comes from it.
    alignas(8) char attributes[32] = {};
    EXPECT_EQ(CreateNamedPipeA(pipe_name().c_str(), duplex_first, byte_local, 1, 1024, 1024, 0,
                               reinterpret_cast<LPSECURITY_ATTRIBUTES>(attributes)),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(StandIn, HeldNameIsRefusedUntilItsHandleCloses)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // One held name gives two errors. Asking to be the first instance is denied access; without
    // that flag the call asks for another instance beyond the limit of one, which is reported as
    // busy.
    EXPECT_EQ(create(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(create(PIPE_ACCESS_DUPLEX), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_TRUE(CloseHandle(pipe));

    HANDLE again = create();
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << "the name outlived its handle";
    EXPECT_TRUE(CloseHandle(again));
}

TEST(StandIn, ReadsDeliverTheClientsBytesThenBrokenPipe)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    DWORD count = 7;
    char byte;
    // No client has connected yet, so the read must fail at once. If it waited, the test would
    // hang, as the client connects later on this same thread.
    EXPECT_FALSE(ReadFile(pipe, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);

    const int client = connect_client();
    ASSERT_GE(client, 0);
    // The explicit length 3 keeps the leading zero byte, which shows that data is not treated as
    // text. The 5003 bytes need at least five reads of 1023, so the joining of reads is tested
    // too.
    const std::string sent = std::string(5000, 'a') + std::string("\0b\n", 3);
    ASSERT_EQ(write(client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // The client is gone before the server waits for it. The kernel keeps the queued connection
    // with its bytes, so the wait must still succeed and the reads deliver everything before the
    // broken pipe.
    close(client);

    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    DWORD final_error = 0;
    EXPECT_EQ(read_all(pipe, &final_error), sent);
    EXPECT_EQ(final_error, ERROR_BROKEN_PIPE);
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    EXPECT_TRUE(CloseHandle(pipe));
}

TEST(StandIn, OnlyTheFirstClientIsServedAndLaterOnesAreRefused)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Both connections succeed before the server accepts either, and their order decides which one
    // is served.
    const int first = connect_client();
    const int queued = connect_client();
    ASSERT_GE(first, 0);
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));

    const timeval patience{5, 0};
    // If the queued client were kept, recv would wait without end. After five seconds it returns
    // -1 instead, which fails the check for 0, the value for a closed peer.
    setsockopt(queued, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    EXPECT_EQ(recv(queued, &byte, 1, 0), 0) << "a client that queued up was kept";
    // ECONNREFUSED means that nothing listens under the name any more. The create() after it must
    // fail as well: turning clients away does not release the name.
    EXPECT_EQ(connect_client(), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(create(), INVALID_HANDLE_VALUE) << "the name was let go while a client is connected";

    // A second wait fails but leaves the connection intact, as the "ok" read below shows.
    EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    ASSERT_EQ(write(first, "ok", 2), 2);
    close(first);
    close(queued);
    DWORD final_error = 0;
    EXPECT_EQ(read_all(pipe, &final_error), "ok");
    EXPECT_TRUE(CloseHandle(pipe));
}

// Raised in the handler on the calling thread and polled by the interrupter thread, hence atomic.
std::atomic<int> signals_handled{0};

// A handler has to be installed: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt the call.
void count_signal(int)
{
    ++signals_handled;
}

// True once the thread sits in the given system call, according to the kernel.
bool blocked_in(pid_t thread, long call)
{
    std::ifstream state("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long current = -1;
    // The file starts with the call's number while the thread is blocked. For a running thread it
    // holds a word instead, so the extraction fails and the answer is false.
    return static_cast<bool>(state >> current) && current == call;
}

// Polls every 10 ms, up to 1000 times, so a condition that never comes true gives false after
// about ten seconds instead of a hang.
bool wait_for(const std::function<bool()> &condition)
{
    for (int tries = 0; tries < 1000; ++tries) {
        if (condition())
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// A blocking call that a signal interrupts: the stand-in starts it again,
// as a Win32 call does not fail for a POSIX signal. The client comes, and
// writes, only once the call has been interrupted and has blocked again.
struct InterruptedCall {
    const char *name;
    long blocked_in;
    // A read can block only on a connected pipe, while the wait for a client needs one that has
    // not come yet.
    bool connect_first;
};

void PrintTo(const InterruptedCall &call, std::ostream *out)
{
    *out << call.name;
}

const InterruptedCall interrupted_calls[] = {
    {"wait_for_a_client", SYS_accept4, false},
    {"read", SYS_read, true},
};

class InterruptedCallIsRetried : public ::testing::TestWithParam<InterruptedCall> {};

// The test thread makes the blocking call while a second thread watches it through /proc, signals
// it, sees it block again and only then acts as the client.
TEST_P(InterruptedCallIsRetried, AndStillDelivers)
{
    const InterruptedCall &call = GetParam();
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    int client = -1;
    if (call.connect_first) {
        client = connect_client();
        ASSERT_GE(client, 0);
        ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    }

    // Without SA_RESTART a signal makes the blocked call return EINTR.
    struct sigaction action{}, previous{};
    action.sa_handler = count_signal;
    sigaction(SIGUSR1, &action, &previous);
    signals_handled = 0;
    // Taken here because inside the lambda it would name the interrupter thread.
    const pid_t caller_id = static_cast<pid_t>(syscall(SYS_gettid));
    const pthread_t caller = pthread_self();
    // Plain variables suffice: the interrupter writes them, and this thread reads them only after
    // the join.
    bool interrupted = false;
    bool called_again = false;
    std::thread interrupter([&] {
        // Each step runs only if the one before succeeded, so the signal is sent only after the
        // caller was seen inside the call.
        interrupted = wait_for([&] { return blocked_in(caller_id, call.blocked_in); }) &&
                      pthread_kill(caller, SIGUSR1) == 0 &&
                      wait_for([] { return signals_handled > 0; });
        called_again = interrupted && wait_for([&] { return blocked_in(caller_id, call.blocked_in); });
        // Runs even if the waits above gave up: the caller stays blocked until a client comes,
        // writes and closes, and the join would never return without it.
        if (client < 0)
            client = connect_client();
        (void)!write(client, "late", 4);
        close(client);
    });
    // With no client yet, this is the call that the signal hits; in the read case it is the first
    // ReadFile in read_all.
    const bool connected = call.connect_first || ConnectNamedPipe(pipe, nullptr);
    const DWORD connect_error = connected ? 0 : GetLastError();
    DWORD final_error = 0;
    const std::string bytes = connected ? read_all(pipe, &final_error) : "";
    // Joined before the first ASSERT, since leaving the test with a joinable thread would end the
    // process. The old signal action comes back only afterwards, when no more signals can be sent.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(interrupted) << "the signal did not reach the caller inside the call";
    EXPECT_TRUE(called_again) << "the interrupted call was not started again";
    EXPECT_TRUE(connected) << "the wait for a client failed with " << connect_error;
    EXPECT_EQ(bytes, "late");
    EXPECT_EQ(final_error, ERROR_BROKEN_PIPE);
    EXPECT_TRUE(CloseHandle(pipe));
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedCallIsRetried, ::testing::ValuesIn(interrupted_calls),
                         [](const ::testing::TestParamInfo<InterruptedCall> &row) {
                             return std::string(row.param.name);
                         });

TEST(StandIn, ReadOfNoBytesSucceedsWhileConnected)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const int client = connect_client();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    char byte;
    DWORD count = 7;
    // Nothing has been written, so the call must return without waiting. Its count of 0 must not
    // pass for the end of the stream either: the byte sent afterwards still has to arrive.
    EXPECT_TRUE(ReadFile(pipe, &byte, 0, &count, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(write(client, "x", 1), 1);
    close(client);
    DWORD final_error = 0;
    EXPECT_EQ(read_all(pipe, &final_error), "x") << "the read of no bytes took the client's";
    EXPECT_TRUE(CloseHandle(pipe));
}

// After DisconnectNamedPipe the pipe serves no second client: each call
// says so with its own error, and none of them touches a descriptor.
TEST(StandIn, DisconnectedPipeRefusesEveryCallWithItsError)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const int client = connect_client();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    ASSERT_TRUE(DisconnectNamedPipe(pipe));
    char byte;
    DWORD count = 0;
    // Elements of a braced list are evaluated from left to right, so the calls run in this order
    // and each GetLastError reports on the call just before it.
    const struct {
        const char *call;
        BOOL result;
        DWORD error;
    } calls[] = {
        {"ConnectNamedPipe", ConnectNamedPipe(pipe, nullptr), GetLastError()},
        {"ReadFile", ReadFile(pipe, &byte, 1, &count, nullptr), GetLastError()},
        {"DisconnectNamedPipe", DisconnectNamedPipe(pipe), GetLastError()},
    };
    const DWORD expected[] = {ERROR_NOT_SUPPORTED, ERROR_PIPE_NOT_CONNECTED,
                              ERROR_PIPE_NOT_CONNECTED};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(calls[i].result) << calls[i].call;
        EXPECT_EQ(calls[i].error, expected[i]) << calls[i].call;
    }
    char answer;
    EXPECT_EQ(recv(client, &answer, 1, 0), 0) << "the client was not closed by the disconnect";
    close(client);
    EXPECT_TRUE(CloseHandle(pipe));
}

// The descriptors that this process holds, by number, but for the one that
// reads them.
std::set<int> open_descriptors()
{
    std::set<int> open;
    DIR *folder = opendir("/proc/self/fd");
    // If the folder cannot be opened, the loop ends at once and the set is empty.
    for (dirent *entry; folder && (entry = readdir(folder)) != nullptr;)
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(folder))
            open.insert(std::atoi(entry->d_name));
    if (folder)
        closedir(folder);
    return open;
}

TEST(StandIn, RefusedCreationsHoldNoDescriptor)
{
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Taken with the pipe open, so its own descriptors belong to the baseline and any extra number
    // comes from a refused creation.
    const std::set<int> before = open_descriptors();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The three calls fail for different reasons: a first instance of a held name, a further
        // instance of it, and a pipe mode that is not supported.
        EXPECT_EQ(create(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(create(PIPE_ACCESS_DUPLEX), INVALID_HANDLE_VALUE);
        EXPECT_EQ(create(duplex_first, 0x4), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(CloseHandle(pipe));
}

// A descriptor that the system hands out again once the stand-in let go of
// it belongs to someone else: no later call of the stand-in may close it.
TEST(StandIn, ClosedPipeLeavesReusedDescriptorsAlone)
{
    const std::set<int> before = open_descriptors();
    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const int client = connect_client();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    const std::set<int> connected = open_descriptors();
    ASSERT_TRUE(DisconnectNamedPipe(pipe));
    std::vector<int> freed;
    // Finds the numbers that the disconnect gave back. There must be exactly one: the test's own
    // client socket stays open, and so does whatever the pipe still holds.
    for (int descriptor : connected)
        if (open_descriptors().count(descriptor) == 0)
            freed.push_back(descriptor);
    ASSERT_EQ(freed.size(), 1u) << "the disconnect did not close the client's descriptor alone";
    // Someone else gets the number that the disconnect gave back.
    const int someone_elses = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open takes the lowest free number, which need not be the freed one; dup3 then moves it
    // there. The check comes first because dup3 fails when both numbers are equal.
    if (someone_elses != freed[0]) {
        EXPECT_EQ(dup3(someone_elses, freed[0], O_CLOEXEC), freed[0]);
        close(someone_elses);
    }
    EXPECT_TRUE(CloseHandle(pipe));
    // F_GETFD gives FD_CLOEXEC while the descriptor is open with that flag, and -1 if CloseHandle
    // closed it.
    EXPECT_EQ(fcntl(freed[0], F_GETFD), FD_CLOEXEC) << "CloseHandle closed another's descriptor";
    close(freed[0]);
    close(client);
    EXPECT_EQ(open_descriptors(), before) << "the pipe left a descriptor open";
}

TEST(StandIn, BadHandlesAndOverlappedCallsFail)
{
    DWORD count = 0;
    char byte;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE pipe = create();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    alignas(8) char overlapped[32] = {};
    // No client is coming, so the refusal has to precede any waiting.
    EXPECT_FALSE(ConnectNamedPipe(pipe, reinterpret_cast<LPOVERLAPPED>(overlapped)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Before any client, a disconnect reports a pipe that is not connected, whereas a read at the
    // same stage reports one that is listening.
    EXPECT_FALSE(DisconnectNamedPipe(pipe));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_TRUE(CloseHandle(pipe));
}

} // namespace
