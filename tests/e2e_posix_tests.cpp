// End-to-end cases that only a POSIX system can set up.
#include "payloads.h"
#include "relay_test_support.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit statuses of a client run as another user.
constexpr int closed_by_the_relay = 0;
constexpr int could_not_switch_user = 1;
constexpr int refused = 2;
constexpr int kept_open = 3;

// Runs a client as another user that writes until its connection fails, as
// it does once the relay has closed it. It writes seldom enough never to fill
// the socket's buffer, which would block it instead.
int other_user_client(uid_t user, const std::string &bytes, Deadline deadline)
{
    // The child leaves only through _exit, so it neither goes on with the parent's tests nor
    // flushes output buffers copied from the parent.
    const pid_t child = fork();
    if (child == 0) {
        // The groups go first and the user last: once setuid has given up root, the process may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)
            _exit(could_not_switch_user);
        PipeClient client;
        if (!client.connect())
            _exit(refused);
        // Shorter than the 20 seconds that the test allows at most, so that a connection left open
        // can be reported as kept_open before the parent kills the child.
        const Deadline patience = seconds_from_now(10);
        while (client.write(bytes)) {
            if (Clock::now() >= patience)
                _exit(kept_open);
            // With the 8 bytes of "intruder", about ten writes a second for ten seconds come to
            // some 800 bytes.
            sleep_seconds(0.1);
        }
        _exit(closed_by_the_relay);
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can watch the deadline,
    // which a blocking wait could not.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            // The killed child must still be reaped, or it would stay behind as a zombie.
            waitpid(child, &status, 0);
            return -1;
        }
        sleep_seconds(0.01);
    }
    // A child ended by a signal gives -1 too, which cannot be mistaken for the statuses 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RelayRun, ClientOfAnotherUserIsTurnedAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    const uid_t nobody = 65534;
    EXPECT_EQ(other_user_client(nobody, "intruder", std::min(deadline, seconds_from_now(20))),
              closed_by_the_relay)
        << "0 closed by the relay, 1 could not become the user, 2 refused, 3 kept open";
    // The output must not end within this second, and the read also collects what the next check
    // compares.
    EXPECT_FALSE(relay.read_to_end(seconds_from_now(1)));
    EXPECT_TRUE(same_bytes(relay.output(), "pipe handle ok\n")) << "the other user was let in";

    EXPECT_TRUE(serves_a_client(relay, "hello", deadline)) << "the wait did not go on";
}

TEST_F(RelayRun, InterruptKeepsEverythingRelayedSoFarInTheFile)
{
    const std::string file = sibling_program("interrupted-run.txt");
    ChildProcess relay(relay_program(), {}, ChildProcess::Output::to_file, file);
    PipeClient client;
    while (!client.connect() && Clock::now() < deadline)
        sleep_seconds(0.01);
    const std::string text = trace_text(100000);
    ASSERT_TRUE(client.write(text));
    const std::string expected = "pipe handle ok\nclient connected\n" + text;
    std::string written;
    // The client is still connected, so these bytes must reach the file without the relay's exit
    // to flush them.
    while (written.size() < expected.size() && Clock::now() < deadline) {
        sleep_seconds(0.01);
        std::ifstream in(file, std::ios::binary);
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(same_bytes(written, expected)) << "held back before the interrupt";

    relay.interrupt();
    // 130, as SIGINT is 2: the way a shell reports a program ended by that signal.
    EXPECT_EQ(relay.wait(deadline), 128 + SIGINT);
    std::ifstream in(file, std::ios::binary);
    // The interrupt may add nothing to the file, not even the "shutting down" line of an ordinary
    // end.
    EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), expected));
}

// The client lines that the README gives for trying the relay, as written there.
TEST_F(RelayRun, ReadmeSocatLinesFeedIt)
{
    ChildProcess check("sh", {"-c", "command -v socat"}, ChildProcess::Output::discarded);
    if (check.wait(deadline) != 0)
        GTEST_SKIP() << "socat is not installed";
    const std::string trace = trace_text(5000);
    std::ofstream("trace.txt", std::ios::binary) << trace;
    const struct {
        const char *line;
        std::string relayed;
    } rows[] = {
        {"echo hello | socat -u - ABSTRACT-CONNECT:myzelnark", "hello\n"},
        {"socat -u FILE:trace.txt ABSTRACT-CONNECT:myzelnark", trace},
    };
    for (const auto &row : rows)
        EXPECT_TRUE(command_feeds_the_relay({"sh", "-c", row.line}, row.relayed, deadline))
            << row.line;
}

} // namespace
