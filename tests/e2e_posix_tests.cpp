// End-to-end cases that only a POSIX system can set up.
#include "payloads.h"
#include "relay_test_support.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a client as another user; true if it could connect and write.
bool write_as_user(uid_t user, const std::string &bytes)
{
    const pid_t child = fork();
    if (child == 0) {
        PipeClient client;
        const bool wrote = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0 &&
                           client.connect() && client.write(bytes);
        _exit(wrote ? 0 : 1);
    }
    int status = 1;
    const Deadline deadline = seconds_from_now(30);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        sleep_seconds(0.01);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RelayRun, ClientOfAnotherUserIsTurnedAway)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    const uid_t nobody = 65534;
    EXPECT_TRUE(write_as_user(nobody, "intruder"));
    EXPECT_FALSE(relay.read_to_end(seconds_from_now(1)));
    EXPECT_TRUE(same_bytes(relay.output(), "pipe handle ok\n")) << "the other user was let in";

    EXPECT_TRUE(serves_a_client(relay, "hello")) << "the wait did not go on";
}

TEST(RelayRun, InterruptKeepsEverythingRelayedSoFarInTheFile)
{
    const std::string file = sibling_program("interrupted-run.txt");
    ChildProcess relay(relay_program(), {}, ChildProcess::Output::to_file, file);
    PipeClient client;
    const Deadline deadline = seconds_from_now(30);
    while (!client.connect() && Clock::now() < deadline)
        sleep_seconds(0.01);
    const std::string text = trace_text(100000);
    ASSERT_TRUE(client.write(text));
    const std::string expected = "pipe handle ok\nclient connected\n" + text;
    std::string written;
    while (written.size() < expected.size() && Clock::now() < deadline) {
        sleep_seconds(0.01);
        std::ifstream in(file, std::ios::binary);
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(same_bytes(written, expected)) << "held back before the interrupt";

    relay.interrupt();
    EXPECT_EQ(relay.wait(seconds_from_now(30)), 128 + SIGINT);
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(same_bytes(std::string(std::istreambuf_iterator<char>(in), {}), expected));
}

} // namespace
