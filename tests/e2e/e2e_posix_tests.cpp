// End-to-end cases that only a POSIX system can set up.
#include "abstract_socket.h"
#include "payloads.h"
#include "readme_lines.h"
#include "relay_pipe_name.h"
#include "relay_test_support.h"
#include "shipped_readme.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Stands for the test's own user and group in the table below.
constexpr long self = -1;
constexpr long nobody = 65534;
constexpr long stranger = 65533;

long resolved(long id, long own)
{
    return id == self ? own : id;
}

// Exit statuses of a client in a process of its own.
constexpr int closed_by_the_relay = 0;
constexpr int could_not_switch_user = 1;
constexpr int refused = 2;
constexpr int kept_open = 3;
const char *const client_statuses = "0 closed by the relay, 1 could not become the user, "
                                    "2 refused, 3 kept open";

// A client, as the given user and group, that writes `text`, ends its side
// and waits a few seconds for the relay to close the connection, as it
// does once it has relayed everything, or at once when it turns the client away.
int client_as(uid_t uid, gid_t gid, const std::string &text, Deadline deadline)
{
    ChildProcess::Options options = ChildProcess::Options::with_output(ChildProcess::Output::discarded);
    options.uid = uid;
    options.gid = gid;
    options.run_instead = [&text] {
        sockaddr_un address;
        const socklen_t size = abstract_socket_address(relay_socket_name(), address);
        const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(connection, reinterpret_cast<sockaddr *>(&address), size) != 0)
            return refused;
        // A write may fail when the relay has turned the client away already.
        (void)!send(connection, text.data(), text.size(), MSG_NOSIGNAL);
        shutdown(connection, SHUT_WR);
        const timeval patience{static_cast<time_t>(answer_seconds), 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char byte;
        const ssize_t got = recv(connection, &byte, 1, 0);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? closed_by_the_relay
                                                                                : kept_open;
    };
    ChildProcess client("client", {}, options);
    if (!client.started())
        return could_not_switch_user;
    return client.wait(deadline);
}

// A copy of the relay that any user may run: the build folder may lie where
// others cannot reach it, such as below /root.
class ReachableRelayCopy {
public:
    ReachableRelayCopy()
    {
        char folder[] = "/tmp/itm-relay-peer-XXXXXX";
        if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0)
            return;
        folder_ = folder;
        std::ifstream in(relay_program(), std::ios::binary);
        std::ofstream out(folder_ + "/itm-relay", std::ios::binary);
        out << in.rdbuf();
        out.close();
        if (out && chmod((folder_ + "/itm-relay").c_str(), 0755) == 0)
            path_ = folder_ + "/itm-relay";
    }
    ~ReachableRelayCopy()
    {
        if (!path_.empty())
            std::remove(path_.c_str());
        if (!folder_.empty())
            rmdir(folder_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// Who may connect: a client running as the relay's user or as root.
struct PeerCase {
    const char *name;
    long relay_user; // the relay's group has the same number
    long client_user;
    long client_group;
    bool served;
};

const PeerCase peer_cases[] = {
    {"same_user", self, self, self, true},
    {"root_relay_turns_away_another_user", 0, nobody, nobody, false},
    {"root_relay_turns_away_another_user_in_its_group", 0, nobody, 0, false},
    {"relay_of_another_user_serves_root", nobody, 0, 0, true},
    {"relay_of_another_user_serves_that_user_in_any_group", nobody, nobody, stranger, true},
    {"relay_of_another_user_turns_away_a_third_in_its_group", nobody, stranger, nobody, false},
    {"relay_of_another_user_turns_away_a_third_user", nobody, stranger, stranger, false},
};

void PrintTo(const PeerCase &peer, std::ostream *out)
{
    *out << peer.name;
}

class RelayPeer : public RelayRun, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(RelayPeer, OnlyItsOwnUserAndRootAreServed)
{
    const PeerCase &peer = GetParam();
    const long uid = static_cast<long>(geteuid());
    const long gid = static_cast<long>(getegid());
    const long relay_user = resolved(peer.relay_user, uid);
    const long relay_group = resolved(peer.relay_user, gid);
    const auto client_user = static_cast<uid_t>(resolved(peer.client_user, uid));
    const auto client_group = static_cast<gid_t>(resolved(peer.client_group, gid));
    if (uid != 0 && (relay_user != uid || client_user != uid || client_group != gid))
        GTEST_SKIP() << "needs root to run the relay or a client as another user";

    const ReachableRelayCopy copy;
    ASSERT_FALSE(copy.path().empty()) << "could not copy the relay into /tmp";
    ChildProcess::Options options;
    options.uid = relay_user;
    options.gid = relay_group;
    StderrCheckedChild relay(copy.path(), {}, options);
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    const Deadline client_deadline = std::min(deadline, seconds_from_now(20));
    EXPECT_EQ(client_as(client_user, client_group, "from the client", client_deadline),
              closed_by_the_relay)
        << client_statuses;
    if (peer.served) {
        // The client has seen its connection closed, so the relay is ending.
        EXPECT_TRUE(ends_having_relayed(relay, "from the client", soon()))
            << "the client was not served";
        return;
    }
    EXPECT_FALSE(relay.read_to_end(seconds_from_now(1)));
    EXPECT_TRUE(same_bytes(relay.output(), RELAY_PIPE_HANDLE_OK)) << "the client was let in";
    // The wait goes on, for a client of the relay's own user.
    EXPECT_EQ(client_as(static_cast<uid_t>(relay_user), static_cast<gid_t>(relay_group), "own",
                        client_deadline),
              closed_by_the_relay)
        << client_statuses;
    EXPECT_TRUE(ends_having_relayed(relay, "own", soon()));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayPeer, ::testing::ValuesIn(peer_cases),
                         [](const ::testing::TestParamInfo<PeerCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(RelayRun, InterruptKeepsEverythingRelayedSoFarInTheFile)
{
    const std::string file = scratch_folder() + "/interrupted-run.txt";
    Relay relay(ChildProcess::Output::to_file, file);
    PipeClient client;
    ASSERT_TRUE(connect_once_listening(
        client, relay, [&] { return read_file(file, 64) == RELAY_PIPE_HANDLE_OK; }, deadline));
    const std::string text = trace_text(100000);
    ASSERT_TRUE(client.write(text));
    const std::string expected = RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED + text;
    std::string written;
    const Deadline answer_by = soon();
    while (written.size() < expected.size() && expected.compare(0, written.size(), written) == 0 &&
           Clock::now() < answer_by) {
        sleep_seconds(0.01);
        // One byte past the expected ones is already a fault.
        written = read_file(file, expected.size() + 1);
    }
    EXPECT_TRUE(same_bytes(written, expected)) << "held back before the interrupt";

    relay.interrupt();
    EXPECT_EQ(relay.wait(soon()), 128 + SIGINT);
    EXPECT_TRUE(same_bytes(read_file(file, expected.size() + 1), expected));
}

// The client lines that README.md gives for trying the relay, read out of it.
TEST_F(RelayRun, ReadmeSocatLinesFeedIt)
{
    ChildProcess check("sh", {"-c", "command -v socat"}, ChildProcess::Output::discarded);
    if (check.wait(deadline) != 0)
        GTEST_SKIP() << "socat is not installed";
    readme_lines_feed_the_relay("README.md", shipped_readme_text, false, {"sh", "-c"},
                                scratch_folder(), trace_text(5000), deadline);
}

// The README's line for keeping a log while the text still shows.
TEST_F(RelayRun, ReadmeTeeLineShowsTheTextAndKeepsALog)
{
    const std::string line = readme_code_span_with(shipped_readme_text, " | tee ");
    ASSERT_FALSE(line.empty()) << "README.md gives no line that pipes the relay into tee";
    // README.md names the relay by its path in a clone; the relay under test
    // takes its place.
    const std::string relay_in_readme = "build/linux/itm-relay";
    ASSERT_EQ(line.compare(0, relay_in_readme.size(), relay_in_readme), 0) << line;
    const std::string log = scratch_folder() + "/" + line.substr(line.rfind(' ') + 1);
    ChildProcess::Options options;
    options.working_directory = scratch_folder();
    StderrCheckedChild shown(
        "sh", {"-c", "'" + relay_program() + "'" + line.substr(relay_in_readme.size())}, options);
    ASSERT_TRUE(relay_is_listening(shown, deadline));
    ASSERT_TRUE(serves_a_client(shown, "boot ok\n", deadline));
    const std::string expected = full_run_output("boot ok\n");
    EXPECT_TRUE(same_bytes(read_file(log, expected.size() + 1), expected)) << line;
}

} // namespace
