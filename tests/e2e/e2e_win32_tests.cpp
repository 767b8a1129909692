// End-to-end cases that need Windows' own programs: cmd.exe as the client,
// and as the batch loop that README.txt gives, both read out of the
// README.txt that ships; and a client that comes before the relay's wait.
#include "payloads.h"
#include "readme_lines.h"
#include "relay_test_support.h"
#include "shipped_readme.h"

#include <memory>
#include <sstream>

namespace {

// A folder of the test's own whose name holds what cmd.exe treats
// specially, and letters that no ANSI code page holds all of, as a user's
// folder may: Cyrillic, accented Latin, CJK and an emoji.
std::string awkward_folder()
{
    const std::string folder = scratch_folder() + "\\" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                               " (1) & ^ @ ! Иван José 日本 😀";
    make_folder(folder);
    return folder;
}

TEST_F(RelayRun, ReadmeCmdLinesFeedIt)
{
    readme_lines_feed_the_relay("README.txt", shipped_readme_text, true, {"cmd.exe", "/c"},
                                awkward_folder(), as_console_text(trace_text(5000)), deadline);
}

// README.txt's line for keeping a log, typed in the relay's folder: the log
// holds the whole run, status lines included.
TEST_F(RelayRun, ReadmeLogLineKeepsTheRunInAFile)
{
    const std::string block = readme_block_after(shipped_readme_text, "Keeping a log");
    ASSERT_FALSE(block.empty()) << "README.txt gives no line under \"Keeping a log\"";
    const std::string line = block.substr(0, block.find("\r\n"));
    const std::string folder = awkward_folder();
    ASSERT_TRUE(copy_file(relay_program(), folder + "\\itm-relay.exe"));
    ChildProcess::Options options;
    options.working_directory = folder;
    StderrCheckedChild logged("cmd.exe", {"/c", line}, options);
    ASSERT_TRUE(logged.started()) << logged.start_failure();
    const std::string log = folder + "\\log.txt";
    PipeClient client;
    const std::string ready = as_console_text(RELAY_PIPE_HANDLE_OK);
    ASSERT_TRUE(connect_once_listening(
        client, logged, [&] { return read_file(log, 64) == ready; }, deadline,
        [&] { return parted_from_a_relays_start(read_file(log, 64)); }))
        << line;
    ASSERT_TRUE(client.write("boot ok\n"));
    client.close();
    EXPECT_EQ(logged.wait(soon()), 0) << line;
    const std::string expected = full_run_output("boot ok\n");
    EXPECT_TRUE(same_bytes(read_file(log, expected.size() + 1), expected)) << line;
}

// Under load Wine's CreateProcess now and then fails once, and its cmd.exe
// then says, in the words of its locale, that it cannot recognize the
// command, which it names: the loop misses one pause or one relay, which the
// timing below allows for. A line that never works fails every round, so one
// such line is Wine's, and two are a fault.
bool names_a_program_of_the_loop(const std::string &line)
{
    return line.find("ping") != std::string::npos || line.find(RELAY_FILE_NAME) != std::string::npos;
}

::testing::AssertionResult loop_errors_are_clean(const std::string &errors)
{
    std::istringstream lines(errors);
    int could_not_start = 0;
    for (std::string line; std::getline(lines, line);) {
        if (names_a_program_of_the_loop(line) && ++could_not_start == 1)
            continue;
        return ::testing::AssertionFailure() << "the loop wrote on standard error: " << errors;
    }
    return ::testing::AssertionSuccess();
}

// README.txt's loop, saved as it says: as relay-loop.cmd beside a copy of the
// relay under test, and started by typing relay-loop in that folder.
class RelayLoop : public RelayRun {
protected:
    void SetUp() override
    {
        RelayRun::SetUp();
        if (IsSkipped())
            return;
        const std::string loop = readme_block_after(shipped_readme_text, "relay-loop.cmd");
        ASSERT_FALSE(loop.empty()) << "README.txt gives no block after naming relay-loop.cmd";
        folder_ = awkward_folder();
        ASSERT_TRUE(copy_file(relay_program(), folder_ + "\\itm-relay.exe"));
        ASSERT_TRUE(write_file(folder_ + "\\relay-loop.cmd", loop));
    }

    void TearDown() override
    {
        loop_.reset();
        EXPECT_TRUE(loop_errors_are_clean(read_file(error_file())));
    }

    // Typed in the loop's folder, or, as `from_below`, in a folder below it
    // as ..\relay-loop, where the loop must still find the relay beside itself.
    ChildProcess &start_loop(bool from_below = false)
    {
        ChildProcess::Options options;
        options.working_directory = folder_;
        if (from_below) {
            options.working_directory += "\\below";
            make_folder(options.working_directory);
        }
        options.error_file = error_file();
        loop_ = std::make_unique<ChildProcess>(
            "cmd.exe", std::vector<std::string>{"/c", from_below ? "..\\relay-loop" : "relay-loop"},
            options);
        return *loop_;
    }

private:
    std::string error_file() const { return folder_ + "\\loop-errors.txt"; }

    std::string folder_;
    std::unique_ptr<ChildProcess> loop_;
};

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Reads until `part` has come `times` times in all.
bool read_until_seen(ChildProcess &program, const std::string &part, int times, Deadline deadline)
{
    while (count_of(program.output(), part) < times)
        if (!program.read_at_least(program.output().size() + 1, deadline))
            return false;
    return true;
}

// The pauses are measured, not the relays counted in a while: a busy
// machine starts fewer relays, but it makes no pause shorter.
TEST_F(RelayLoop, WhileTheNameIsHeldItStartsAboutOneRelayASecond)
{
    Relay holder;
    ASSERT_TRUE(relay_is_listening(holder, deadline));
    ChildProcess &loop = start_loop();
    const std::string refused = as_console_text(RELAY_PIPE_HANDLE_NOT_OK);
    ASSERT_TRUE(read_until_seen(loop, refused, 1, deadline))
        << "the loop started no relay; it printed " << printed(loop.output());
    const Deadline first = Clock::now();
    const int pauses = 4;
    ASSERT_TRUE(read_until_seen(loop, refused, 1 + pauses, deadline))
        << "the loop did not start the relay again; it printed " << printed(loop.output());
    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
    loop.kill();
    // Each pause is about a second, less what reading the first relay's line
    // late takes off, and Wine may miss one; without them the loop starts
    // dozens of relays a second.
    EXPECT_GE(seconds, pauses - 1.5) << "the loop started " << pauses << " relays more in "
                                     << seconds << " s";
    EXPECT_TRUE(serves_a_client(holder, "still held", deadline));
}

TEST_F(RelayLoop, WhenTheNameIsFreeItServesOneClientAfterAnother)
{
    ChildProcess &loop = start_loop(true);
    bool first = true;
    for (const std::string text : {"first session\n", "second session\n"}) {
        // A relay that has printed its last line ends at once, and the loop
        // then starts its pause: a program more in the loop's job.
        const long started = loop.programs_started();
        for (const Deadline ended_by = soon();
             !first && started >= 0 && loop.programs_started() == started; sleep_seconds(0.01))
            ASSERT_LT(Clock::now(), ended_by) << "the relay printed \"shutting down\" and did "
                                                 "not end, as the loop started nothing after it";
        first = false;
        PipeClient client;
        // Once the loop's relay says its pipe exists, the client gets in at once.
        const std::string listening = as_console_text(RELAY_PIPE_HANDLE_OK);
        // Before that, a relay says nothing else, and does not end without a
        // word: two that did, each with its pause, are two that did not listen.
        const long before = loop.programs_started();
        ASSERT_TRUE(connect_once_listening(
            client, loop, [&] { return loop.read_expected(listening, seconds_from_now(0.01)); },
            deadline, [&] {
                return parted_from_a_relays_start(loop.output()) ||
                       (loop.output().empty() && before >= 0 &&
                        loop.programs_started() >= before + 4);
            }))
            << "no relay for \"" << text << "\"; the loop printed " << printed(loop.output());
        ASSERT_TRUE(client.write(text));
        client.close();
        ASSERT_TRUE(loop.read_expected(full_run_output(text), soon()))
            << "the loop printed " << printed(loop.output());
        // Each session's output is its own, so that another program's refusal
        // of the name is seen where it begins; the next relay comes only
        // after the loop's pause, so nothing of it is read yet.
        loop.take_output();
    }
}

// With no room in its output pipe, the relay's first line waits for the
// test to read it: the relay has made its pipe but not yet begun to wait
// for a client, and a client that opens the pipe now comes before the wait.
struct EarlyClient {
    const char *name;
    bool gone_before_the_wait;
};

void PrintTo(const EarlyClient &early, std::ostream *out)
{
    *out << early.name;
}

const EarlyClient early_clients[] = {
    {"still_connected", false},
    {"wrote_and_closed", true},
};

class RelayEarlyClient : public RelayRun, public ::testing::WithParamInterface<EarlyClient> {};

TEST_P(RelayEarlyClient, IsServed)
{
    ChildProcess::Options options;
    options.output_buffer = 0;
    Relay relay(options);
    ASSERT_TRUE(relay.started()) << relay.start_failure();
    // Starting may take long; a relay prints its first line, which then
    // waits for the test, only once its pipe exists.
    const Deadline made_by = relay_start_deadline(deadline);
    while (!pipe_exists()) {
        ASSERT_FALSE(relay.output_waiting() && !pipe_exists())
            << "the relay printed before it made its pipe: "
            << note_how_it_went(relay, relay_start_deadline(deadline));
        ASSERT_LT(Clock::now(), made_by) << "the relay made no pipe of the name the tests use";
        ASSERT_EQ(relay.wait(seconds_from_now(0)), -1)
            << "the relay ended before it made its pipe: "
            << note_how_it_went(relay, relay_start_deadline(deadline));
        sleep_seconds(0.01);
    }
    PipeClient client;
    // The pipe may be another program's that took the name first.
    ASSERT_TRUE(client.connect())
        << (refused_the_name_by_another(relay, true) ? "another program took the name; " : "")
        << "the client could not connect";
    ASSERT_TRUE(client.write("early"));
    if (GetParam().gone_before_the_wait)
        client.close();
    // Asked before the client lets go: another program's pipe would go with it.
    ASSERT_TRUE(relay.read_expected(as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "early"), soon()))
        << (refused_the_name_by_another(relay) ? "another program took the name; " : "")
        << "the relay printed " << printed(relay.output());
    client.close();
    EXPECT_TRUE(ends_having_relayed(relay, "early", soon()));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayEarlyClient, ::testing::ValuesIn(early_clients),
                         [](const ::testing::TestParamInfo<EarlyClient> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
