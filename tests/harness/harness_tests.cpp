// The harness's own promises, on which the end-to-end tests rest: what a
// started program may leave behind, what it inherits, and how outputs are
// compared.
#include "payloads.h"
#include "relay_pipe_name.h"
#include "relay_test_support.h"
#include "self_test_statuses.h"
#include "self_test_verdict.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A shell line, as this platform's shell runs it.
std::vector<std::string> shell(const std::string &line)
{
#ifdef _WIN32
    return {"cmd.exe", "/c", line};
#else
    return {"sh", "-c", line};
#endif
}

void run_a_program_that_writes_on_standard_error()
{
    const std::vector<std::string> command = shell("echo oops 1>&2");
    StderrCheckedChild program(command[0], {command.begin() + 1, command.end()}, {});
    program.wait(seconds_from_now(QUICK_TEST_SECONDS));
}

TEST(Harness, ProgramThatWritesOnStandardErrorFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(run_a_program_that_writes_on_standard_error(),
                            "a program wrote on standard error");
}

class HarnessWithRelay : public RelayRun {};

// `text` as one argument of a started program: on Windows it goes into the
// command line as it stands.
std::string one_argument(const std::string &text)
{
#ifdef _WIN32
    return "\"" + text + "\"";
#else
    return text;
#endif
}

// A shell line's programs die with the shell when the test ends it: here
// the relay that the shell starts, which would otherwise go on holding
// the pipe name.
TEST_F(HarnessWithRelay, KillEndsWhatTheProgramStarted)
{
#ifdef _WIN32
    const std::string line = "\"" + relay_program() + "\" & echo ended";
#else
    const std::string line = "'" + relay_program() + "'; echo ended";
#endif
    const std::vector<std::string> command = shell(line);
    ChildProcess starter(command[0], {command.begin() + 1, command.end()});
    ASSERT_TRUE(relay_is_listening(starter, deadline));
    starter.kill();
    const Deadline gone_by = soon();
    while (pipe_exists()) {
        ASSERT_LT(Clock::now(), gone_by) << "the relay outlived the program that started it";
        sleep_seconds(0.01);
    }
}

// A relay that another program keeps from the pipe's name, as a second
// self-test's relay does, is told apart from one that a relay of the test's
// own keeps from it, as a test of the refusal wants.
TEST_F(HarnessWithRelay, TellsARelayRefusedByAnotherProgramFromOneRefusedByItsOwn)
{
    // Refused where no program serves the pipe: the relay's own fault.
    const std::string refusal = as_console_text(RELAY_PIPE_HANDLE_NOT_OK);
    ChildProcess refused_alone(own_program(),
                               {"--print-then-wait", one_argument(RELAY_PIPE_HANDLE_NOT_OK)});
    ASSERT_TRUE(refused_alone.read_until(refusal, deadline)) << printed(refused_alone.output());
    EXPECT_FALSE(refused_the_name_by_another(refused_alone))
        << "a refusal with no other program on the pipe was blamed on one";
    {
        Relay own;
        ASSERT_TRUE(relay_is_listening(own, deadline));
        Relay second;
        ASSERT_TRUE(second.read_to_end(deadline)) << printed(second.output());
        EXPECT_FALSE(refused_the_name_by_another(second))
            << "a relay of the test's own was taken for another program";
    }
    ChildProcess another(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(another, deadline));
    Relay refused;
    const ::testing::AssertionResult listening = relay_is_listening(refused, deadline);
    ASSERT_FALSE(listening);
    EXPECT_NE(std::string(listening.message()).find("another program took"), std::string::npos)
        << listening.message();
#ifdef _WIN32
    // Also where its refusal waits unread, as an early client's test holds
    // the relay's first line.
    ChildProcess::Options unbuffered;
    unbuffered.output_buffer = 0;
    Relay waiting(unbuffered);
    const Deadline waiting_by = seconds_from_now(QUICK_TEST_SECONDS);
    while (!waiting.output_waiting() && Clock::now() < waiting_by)
        sleep_seconds(0.01);
    EXPECT_TRUE(refused_the_name_by_another(waiting, true))
        << "a refusal that waited unread was not told";
#endif
}

// What a good relay answers at once gets only the answer time, so that a
// failing self-test takes about as long as a passing one (its README says
// so): here the relay holds "def" back because the client never sent it.
TEST_F(HarnessWithRelay, WaitsOnlyTheAnswerTimeForWhatARelayHoldsBack)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    PipeClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write("abc"));
    const Deadline started = Clock::now();
    EXPECT_FALSE(ends_having_relayed(relay, "abcdef", soon()));
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LT(waited, 15) << "a held-back answer was waited for as long as a program's start";
    client.close();
}

// A program that a test program started dies with it, also when the test
// program is killed from outside, with no time to end it: here the relay
// of a test program started as a helper, in the tests' folder and in one
// whose name no ANSI code page spells.
class HarnessKilledFromOutside : public RelayRun, public ::testing::WithParamInterface<const char *> {};

TEST_P(HarnessKilledFromOutside, TakesItsProgramsWithIt)
{
    std::string helper = own_program();
    if (std::string(GetParam()) != "beside_the_tests") {
        const std::string folder = scratch_folder() + "/Иван José 日本 😀";
        ASSERT_TRUE(make_folder(folder));
        helper = folder + "/" + helper.substr(helper.find_last_of("\\/") + 1);
        ASSERT_TRUE(copy_file(own_program(), helper));
        ASSERT_TRUE(copy_file(relay_program(), folder + "/" RELAY_FILE_NAME));
    }
    ChildProcess holder(helper, {"--start-relay"});
    ASSERT_TRUE(holder.started()) << holder.start_failure();
    ASSERT_TRUE(holder.read_until("relay started", deadline)) << "it printed \"" << holder.output() << "\"";
    ASSERT_TRUE(pipe_exists());
    holder.kill_alone();
    const Deadline gone_by = soon();
    while (pipe_exists()) {
        ASSERT_LT(Clock::now(), gone_by) << "the relay outlived the test program that started it";
        sleep_seconds(0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HarnessKilledFromOutside,
                         ::testing::Values("beside_the_tests", "in_a_folder_no_code_page_spells"),
                         [](const ::testing::TestParamInfo<const char *> &row) {
                             return std::string(row.param);
                         });

// A program that floods its output is read no further than a bound, so
// that its test fails in moments, holding megabytes rather than gigabytes.
TEST(Harness, FloodedOutputIsReadOnlyUpToItsBound)
{
    ChildProcess flooder(own_program(), {"--flood", std::to_string(most_output_held + (16u << 20))});
    EXPECT_FALSE(flooder.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)))
        << "all of the flood was read";
    EXPECT_TRUE(flooder.output_ended());
    EXPECT_LE(flooder.output().size(), most_output_held + (1u << 20));
    EXPECT_GT(flooder.output().size(), most_output_held);
}

double seconds_since(Deadline start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stream that never pauses still ends a read of it at the read's
// deadline, so that a relay that floods its output fails each test in
// moments, not in the time that reading to the bound takes under Wine.
TEST(Harness, AStreamThatNeverPausesEndsItsReadAtItsDeadline)
{
    ChildProcess flooder(own_program(), {"--flood", std::to_string(1u << 30)});
    ASSERT_TRUE(flooder.read_at_least(1, seconds_from_now(QUICK_TEST_SECONDS)));
    // Its output pipe full, so that every read finds data waiting.
    sleep_seconds(0.5);
    const std::size_t before = flooder.output().size();
    EXPECT_FALSE(flooder.read_to_end(seconds_from_now(0)));
    EXPECT_TRUE(flooder.last_read_timed_out());
    EXPECT_LT(flooder.output().size() - before, 1u << 20) << "a read went on past its deadline";
}

// A test program's scratch folder goes with all it holds when it ends.
TEST(Harness, ScratchFolderIsRemovedAtTheEnd)
{
    const Deadline started = Clock::now();
    ChildProcess helper(own_program(), {"--show-scratch-folder"});
    ASSERT_TRUE(helper.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)));
    ASSERT_EQ(helper.wait(seconds_from_now(QUICK_TEST_SECONDS)), 0) << helper.output();
    const std::string folder = helper.output();
    ASSERT_NE(folder.find("itm-relay-tests-"), std::string::npos) << folder;
    EXPECT_FALSE(path_exists(folder)) << folder << " is still there";
    // Its in-use file goes last: the folder goes at once, not after retries.
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
}

// A copy takes the place of what was there, and a folder that the tests
// make is the user's alone.
TEST(Harness, CopiesReplaceAndFoldersAreTheUsersAlone)
{
    const std::string from = scratch_folder() + "/from", to = scratch_folder() + "/to";
    ASSERT_TRUE(write_file(from, "new bytes"));
    ASSERT_TRUE(write_file(to, "old bytes that are longer"));
    ASSERT_TRUE(copy_file(from, to));
    EXPECT_EQ(read_file(to), "new bytes");
    const std::string folder = scratch_folder() + "/made";
    ASSERT_TRUE(make_folder(folder));
#ifndef _WIN32
    struct stat made {};
    ASSERT_EQ(stat(folder.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
#endif
}

// The relay broken on purpose as `kind` (tests/broken/) names it.
std::string broken_relay(const std::string &kind)
{
    return sibling_program("broken_relay_" + kind + PROGRAM_ENDING);
}

// What stands for a relay that has begun to answer and then stops: it prints
// `text` and waits; and for a client that has more to write: it waits.
struct StalledAnswer {
    explicit StalledAnswer(const std::string &text)
        : relay(own_program(), {"--print-then-wait", one_argument(text)}),
          client(own_program(), {"--print-then-wait", "writing"})
    {
    }
    ChildProcess relay;
    ChildProcess client;
};

// Once a client is connected, its stream must keep coming: a relay that
// stops reading, or goes slow, fails in the answer time, with words, not at
// the deadline.
TEST_F(HarnessWithRelay, StreamThatStopsOrGoesSlowFailsInTheAnswerTime)
{
    for (const std::string kind : {"never_reads", "slow"}) {
        SCOPED_TRACE("the broken relay " + kind);
        ChildProcess relay(broken_relay(kind), {});
        ASSERT_TRUE(relay_is_listening(relay, deadline));
        ChildProcess client(own_program(), {"--send-forever"});
        const Deadline started = Clock::now();
        const ::testing::AssertionResult kept_up = read_while_they_run(
            relay, {&client}, seconds_from_now(QUICK_TEST_SECONDS),
            [&](Deadline by) { return relay.read_at_least(16u << 20, by); });
        EXPECT_FALSE(kept_up);
        EXPECT_LT(seconds_since(started), answer_seconds + 10);
        EXPECT_TRUE(relay.output_agrees_with(as_console_text(RELAY_PIPE_HANDLE_OK)))
            << printed(relay.output());
        EXPECT_NE(std::string(kept_up.message()).find("while its client had more to write"),
                  std::string::npos) << kept_up.message();
        // Far below the floor, so that its failing shows the floor, not a
        // relay that a busy machine made a little slow.
        if (kind == "slow") {
            EXPECT_LT(relay.output().size(), flow_floor / 4)
                << "the slow relay is not slow enough to show the floor";
        }
    }
}

// An answer that has begun must go on at once: each further byte gets the
// answer time, not the deadline that the first one had.
TEST(Harness, AnswerThatStopsFailsInTheAnswerTime)
{
    StalledAnswer stalled(RELAY_PIPE_HANDLE_OK);
    const Deadline started = Clock::now();
    const ::testing::AssertionResult answered = read_answer(
        stalled.relay, as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED),
        seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(answered);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    EXPECT_NE(std::string(answered.message()).find("stopped short"), std::string::npos)
        << answered.message();
}

// The folder through which a run's test programs tell each other what
// they saw, of this test's own, so that its stand-ins for a relay that
// made no pipe leave the run's other tests their time: the file in it that
// holds `fact`.
std::string run_state_of_this_test(const char *fact = made_no_pipe_fact)
{
    const std::string state = scratch_folder() + "/run-state";
    EXPECT_TRUE(path_exists(state) || make_folder(state));
#ifdef _WIN32
    EXPECT_EQ(_putenv(("ITM_RELAY_RUN_STATE=" + state).c_str()), 0);
#else
    EXPECT_EQ(setenv("ITM_RELAY_RUN_STATE", state.c_str(), 1), 0);
#endif
    return state + "/" + fact;
}

// Waiting for a pipe that what was to serve it will never make ends when it ends.
TEST(Harness, ConnectingEndsWhenTheServerHasEnded)
{
    run_state_of_this_test();
    ChildProcess ended(own_program(), {"--flood", "0"});
    ASSERT_EQ(ended.wait(seconds_from_now(QUICK_TEST_SECONDS)), 0);
    PipeClient client;
    const Deadline started = Clock::now();
    const ::testing::AssertionResult connected = connect_once_listening(
        client, ended, [] { return false; }, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(connected);
    EXPECT_LT(seconds_since(started), answer_seconds);
    EXPECT_NE(std::string(connected.message()).find("ended"), std::string::npos)
        << connected.message();
}

// Once what was to serve the pipe says that it listens, the pipe must take
// the client in the answer time, not the deadline that starting it had.
TEST(Harness, ConnectingWaitsOnlyTheAnswerTimeOnceTheServerListens)
{
    ChildProcess says_it_listens(own_program(), {"--print-then-wait", one_argument(RELAY_PIPE_HANDLE_OK)});
    PipeClient client;
    const Deadline started = Clock::now();
    const ::testing::AssertionResult connected = connect_once_listening(
        client, says_it_listens,
        [&] { return says_it_listens.read_until("pipe handle ok", seconds_from_now(0.01)); },
        seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(connected);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    EXPECT_NE(std::string(connected.message()).find("took no client"), std::string::npos)
        << connected.message();
}

// A relay that said nothing and made no pipe by its deadline leaves each
// later one of the run only the answer time to say that it listens.
TEST(Harness, AfterARelayMadeNoPipeTheNextGetsTheAnswerTime)
{
    run_state_of_this_test();
    ChildProcess silent(broken_relay("hangs_before_its_pipe"), {});
    EXPECT_FALSE(relay_is_listening(silent, seconds_from_now(1)));
    EXPECT_TRUE(a_relay_made_no_pipe());
    ChildProcess next(broken_relay("hangs_before_its_pipe"), {});
    const Deadline started = Clock::now();
    EXPECT_FALSE(relay_is_listening(next, seconds_from_now(QUICK_TEST_SECONDS)));
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
}

// The same holds across the test programs of a run, which share it through
// the file that ITM_RELAY_RUN_STATE names.
TEST(Harness, AfterARelayOfTheRunMadeNoPipeTheNextGetsTheAnswerTime)
{
    const std::string state = run_state_of_this_test();
    // As another test program of the run leaves it.
    ASSERT_TRUE(write_file(state, ""));
    ChildProcess silent(broken_relay("hangs_before_its_pipe"), {});
    const Deadline started = Clock::now();
    EXPECT_FALSE(relay_is_listening(silent, seconds_from_now(QUICK_TEST_SECONDS)));
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    // And as this one leaves it for the others.
    ASSERT_TRUE(remove_file(state));
    ChildProcess again(broken_relay("hangs_before_its_pipe"), {});
    EXPECT_FALSE(relay_is_listening(again, seconds_from_now(1)));
    EXPECT_TRUE(path_exists(state)) << "the run was not told that a relay made no pipe";
}

// The run's state is a folder that the run's start removes: the first fact
// makes it again; a relay that made no pipe shortens no answer of the run,
// as a failed test does; and ctest gives it to these tests too.
TEST(Harness, TheRunsStateIsMadeAgainKeptApartAndShared)
{
    EXPECT_NE(std::getenv("ITM_RELAY_RUN_STATE"), nullptr)
        << "ctest gives the harness's tests no run state, so they share no facts with its run";
    const std::string state = scratch_folder() + "/removed-run-state";
#ifdef _WIN32
    ASSERT_EQ(_putenv(("ITM_RELAY_RUN_STATE=" + state).c_str()), 0);
#else
    ASSERT_EQ(setenv("ITM_RELAY_RUN_STATE", state.c_str(), 1), 0);
#endif
    ChildProcess ended(broken_relay("exits_at_once"), {});
    EXPECT_FALSE(relay_is_listening(ended, seconds_from_now(QUICK_TEST_SECONDS)));
    EXPECT_TRUE(path_exists(state + "/" + made_no_pipe_fact))
        << "a fact of the run was not kept where its folder had been removed";
    ChildProcess run(own_program(), {"--fail-then-show-answer-time"});
    ASSERT_TRUE(run.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)));
    char whole[40];
    std::snprintf(whole, sizeof whole, "answer time: %g s", answer_seconds);
    EXPECT_EQ(run.output().find("answer time: "), run.output().find(whole))
        << "a relay that made no pipe shortened the run's answers: " << run.output();
}

// A relay that goes before it makes its pipe is named by what it did, most
// telling first: a crash, words that no relay says, an end with its
// status, one after another as the run's relays did them; and each fails
// at once, leaving the run's later relays only the answer time.
TEST(Harness, WhatARelayDidBeforeItsPipeIsNamed)
{
    const std::string state = run_state_of_this_test();
    struct Step {
        std::string program;
        std::vector<std::string> args;
        std::string did;
    };
#ifdef _WIN32
    const std::string crash = "crashed: access violation, 0xC0000005";
#else
    const std::string crash = "crashed: signal 11, Segmentation fault";
#endif
    const Step steps[] = {
        {own_program(), {"--print-then-wait", one_argument("Hello from another program\n")},
         "the relay printed \"Hello from another program\", which itm-relay never prints, and "
         "made no pipe"},
        {broken_relay("exits_at_once"), {},
         "the relay printed \"Hello from another program\", which itm-relay never prints, and "
         "ended, with status 1, without making the pipe"},
        {broken_relay("crashes_at_once"), {}, "the relay " + crash},
    };
    for (const Step &step : steps) {
        ChildProcess relay(step.program, step.args);
        const Deadline started = Clock::now();
        const ::testing::AssertionResult listening =
            relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS));
        EXPECT_FALSE(listening);
        EXPECT_LT(seconds_since(started), answer_seconds + 10) << step.did;
        EXPECT_EQ(what_relays_did(), step.did);
    }
    EXPECT_TRUE(path_exists(state)) << "the run was not told that a relay made no pipe";
}

// A relay whose status lines end otherwise than the platform's text mode
// ends them has made its pipe: it fails at once, naming its line ends, and
// is not taken for one that made none.
TEST(Harness, ARelayWhoseLinesEndOtherwiseIsNamedAtOnce)
{
    const std::string state = run_state_of_this_test();
    ChildProcess relay(broken_relay("other_line_ends"), {});
    const Deadline started = Clock::now();
    const ::testing::AssertionResult listening =
        relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(listening);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
#ifdef _WIN32
    const std::string ends = "its line \"pipe handle ok\" ends in LF alone, where Windows' text "
                             "mode writes CR LF";
#else
    const std::string ends = "its line \"pipe handle ok\" ends in CR LF, where a Linux program "
                             "writes LF alone";
#endif
    EXPECT_NE(std::string(listening.message()).find("the relay made its pipe, but " + ends),
              std::string::npos) << listening.message();
    EXPECT_EQ(what_relays_did().rfind("the relay made its pipe, but " + ends, 0), 0u)
        << what_relays_did();
    EXPECT_TRUE(a_relay_listened());
    EXPECT_FALSE(path_exists(state)) << "a relay with a pipe was taken for one that made none";
}

// One that makes its pipe and says other words than a relay's first line is
// a relay that made its pipe, named so with its line.
TEST(Harness, ARelayThatMadeItsPipeIsNotSaidToHaveMadeNone)
{
    // Waited for in the run's own state, so that a relay that makes no pipe
    // costs only the answer time once the run knows of one.
    ChildProcess pipe(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(pipe, seconds_from_now(QUICK_TEST_SECONDS)));
    const std::string state = run_state_of_this_test();
    ChildProcess relay(own_program(), {"--print-then-wait", one_argument("pipe handle OK\n")});
    const ::testing::AssertionResult listening =
        relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(listening);
    const std::string fault = "the relay made its pipe, but its first line is \"pipe handle OK\", "
                              "where itm-relay prints \"pipe handle ok\"";
    EXPECT_NE(std::string(listening.message()).find(fault), std::string::npos)
        << listening.message();
    EXPECT_EQ(what_relays_did(), fault);
    EXPECT_FALSE(path_exists(state)) << "a relay with a pipe was taken for one that made none";
}

// A start slower than a second, as an antivirus program may make each, is
// measured, cuts a hundred runs in a row to what fits in half a minute, and
// is said.
TEST(Harness, ASlowStartIsMeasuredAndCutsTheRunsInARow)
{
    EXPECT_EQ(runs_in_a_row(100, 0.05), 100);
    EXPECT_EQ(runs_in_a_row(100, 1.5), 20);
    EXPECT_EQ(runs_in_a_row(100, 60), 10);
    EXPECT_EQ(what_a_slow_start_cost().find("took up to"), std::string::npos)
        << "no relay started, and a slow start was said";
    ChildProcess slow(broken_relay("slow_to_make_its_pipe"), {});
    ASSERT_TRUE(relay_is_listening(slow, seconds_from_now(QUICK_TEST_SECONDS)));
    // It waits 3 s, and was started a moment before it was waited for.
    EXPECT_GE(slowest_relay_start(), 2.5);
    runs_in_a_row(100, slowest_relay_start());
    const std::string cost = what_a_slow_start_cost();
    EXPECT_EQ(cost.rfind("the relay took up to ", 0), 0u) << cost;
    EXPECT_NE(cost.find("runs in a row stood in for 100"), std::string::npos) << cost;
}

// What a relay printed is shown where it parts from what was expected,
// with both sides, and what it did there in words.
TEST(Harness, ADifferenceIsShownWhereItIsWithWhatItIs)
{
    const std::string good = as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "hello\n"
                                             RELAY_SHUTTING_DOWN);
    const std::string other_end = as_console_text("\n") == "\n" ? "\r\n" : "\n";
    const std::pair<std::string, std::string> cases[] = {
        {"pipe handle ok" + other_end + "client connected" + other_end,
         "first difference at byte 14: expected \"pipe handle ok"},
        {as_console_text(RELAY_PIPE_HANDLE_OK "hello\n" RELAY_SHUTTING_DOWN),
         "; the line \"client connected\" is missing"},
        {as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED RELAY_CLIENT_CONNECTED),
         "; it printed the line \"client connected\" where \"hello\" belongs"},
        {as_console_text(RELAY_PIPE_HANDLE_OK "client connected.\n"),
         "; it printed \"client connected.\" where itm-relay prints \"client connected\""},
        {as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "help"),
         "first difference at byte " +
             std::to_string(as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "hel").size()) +
             ": expected \""},
    };
    for (const auto &[printed_instead, words] : cases) {
        const std::string said = how_it_differs(printed_instead, good);
        EXPECT_NE(said.find(words), std::string::npos) << said;
    }
    EXPECT_NE(how_it_differs(cases[0].first, good).find(line_end_fault(cases[0].first)),
              std::string::npos);
    EXPECT_FALSE(line_end_fault(cases[0].first).empty());
    EXPECT_TRUE(line_end_fault(good).empty());
}

// One that floods its output before its pipe (the broken relay that prints
// a gigabyte first) is still writing, not ending: it is named at once,
// without a wait for its end.
TEST(Harness, ARelayThatFloodsBeforeItsPipeIsNamedAtOnce)
{
    run_state_of_this_test();
    ChildProcess flooder(broken_relay("floods"), {});
    const Deadline started = Clock::now();
    const ::testing::AssertionResult listening =
        relay_is_listening(flooder, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(listening);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    EXPECT_NE(std::string(listening.message()).find("which itm-relay never prints; it still runs"),
              std::string::npos) << listening.message();
    // Read no further than a crash's pages would be.
    EXPECT_LT(flooder.output().size(), 2u << 20);
}

// What relays print one after another before one listens is theirs as long
// as it is refusals of the name, then the start of the first line.
TEST(Harness, WordsThatNoRelaySaysAreToldFromARelaysStart)
{
    const std::string refused = as_console_text(RELAY_PIPE_HANDLE_NOT_OK);
    const std::string other_end = as_console_text("\n") == "\n" ? "\r\n" : "\n";
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"pipe ha", false},
        // A relay whose lines end otherwise is a relay still, a broken one.
        {"pipe handle not ok" + other_end + "pipe handle ok" + other_end, false},
        {refused + refused + as_console_text(RELAY_PIPE_HANDLE_OK), false},
        {refused + "pipe handle n", false},
        {"Hello from another program", true},
        {refused + "Unhandled exception", true},
        {as_console_text(RELAY_PIPE_HANDLE_OK) + "more", true},
    };
    for (const auto &[said, parted] : cases)
        EXPECT_EQ(parted_from_a_relays_start(said), parted) << printed(said);
}

// A pipe that exists before a word leaves what was to say so moments: a
// relay that makes its pipe and never says so fails a client's connect in
// the answer time, not in the start time.
TEST(Harness, APipeWithoutAWordFailsTheConnectInTheAnswerTime)
{
    run_state_of_this_test();
    ChildProcess relay(broken_relay("never_listens"), {});
    PipeClient client;
    const Deadline started = Clock::now();
    const ::testing::AssertionResult connected = connect_once_listening(
        client, relay, [] { return false; }, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(connected);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    EXPECT_NE(std::string(connected.message()).find("though it does"), std::string::npos)
        << connected.message();
}

// A relay that makes its pipe and never says so is not one that made none:
// it fails in the answer time once its pipe is seen, and the run's later
// relays keep their time.
TEST(Harness, ARelayThatNeverSaysItListensIsNotTakenForASilentOne)
{
    const std::string state = run_state_of_this_test();
    ChildProcess relay(broken_relay("never_listens"), {});
    const Deadline started = Clock::now();
    const ::testing::AssertionResult listening =
        relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(listening);
    EXPECT_LT(seconds_since(started), answer_seconds + 10);
    EXPECT_NE(std::string(listening.message()).find("though the pipe exists"), std::string::npos)
        << listening.message();
    EXPECT_EQ(what_relays_did(), "the relay made its pipe, but it never said \"pipe handle ok\"");
    EXPECT_TRUE(a_relay_listened()) << "a relay with a pipe was said to have made none";
    EXPECT_FALSE(path_exists(state)) << "a relay with a pipe was taken for one that made none";
}

// A relay that has already failed to answer gets no more time for the next.
TEST(Harness, AFailedWaitLeavesNoAnswerTime)
{
    const Deadline far = seconds_from_now(QUICK_TEST_SECONDS);
    const Deadline after_a_failure = answer_deadline_after(::testing::AssertionFailure(), far);
    EXPECT_TRUE(after_a_failure <= Clock::now()) << "a failed wait left time for the next";
    const Deadline after_an_answer = answer_deadline_after(::testing::AssertionSuccess(), far);
    EXPECT_TRUE(after_an_answer > seconds_from_now(answer_time() / 2))
        << "an answer left the next less than the answer time";
}

// A failed test leaves the rest of its run, in its program or in another,
// a shorter answer time, and the output says why where it begins.
TEST(Harness, AFailedTestLeavesTheRestOfItsRunAShorterAnswerTime)
{
    const std::string failed = run_state_of_this_test(test_failed_fact);
    const auto shown_as = [](double seconds) {
        char shown[40];
        std::snprintf(shown, sizeof shown, "answer time: %g s", seconds);
        return std::string(shown);
    };
    const std::string shorter = shown_as(answer_seconds_after_a_failure);
    const std::string whole = shown_as(answer_seconds);
    const std::string note = "(A test of this run has failed, so from here on";
    // In its own program, and then in the next one of the run.
    for (const std::string &first : {whole, shorter}) {
        SCOPED_TRACE("a program whose first test is given " + first);
        ChildProcess run(own_program(), {"--fail-then-show-answer-time"});
        ASSERT_TRUE(run.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)));
        EXPECT_EQ(run.wait(seconds_from_now(QUICK_TEST_SECONDS)), 1);
        const std::string said = run.output();
        const std::size_t shown = said.find("answer time: ");
        EXPECT_EQ(said.compare(shown, first.size(), first), 0) << said;
        EXPECT_NE(said.find(shorter, shown + 1), std::string::npos) << said;
        EXPECT_NE(said.find(note), std::string::npos) << said;
        EXPECT_EQ(said.find(note), said.rfind(note)) << "the run's shorter time was said twice";
    }
    EXPECT_TRUE(path_exists(failed)) << "the run was not told of the failed test";
}

// A test that another program took the name from fails, but leaves the
// rest of the run the whole answer time: the relay was not at fault.
TEST(Harness, AFailureThatAnotherProgramCausedLeavesTheWholeAnswerTime)
{
    // The run's own state judges the relay first: one that makes no pipe
    // then costs only the answer time, not the child's whole start time.
    {
        Relay relay;
        ASSERT_TRUE(relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS)));
    }
    const std::string failed = run_state_of_this_test(test_failed_fact);
    // An earlier test of this program may have failed in the same state.
    remove_file(failed);
    char whole[40];
    std::snprintf(whole, sizeof whole, "answer time: %g s", answer_seconds);
    ChildProcess run(own_program(), {"--be-refused-then-show-answer-time"});
    ASSERT_TRUE(run.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)));
    EXPECT_EQ(run.wait(seconds_from_now(QUICK_TEST_SECONDS)), 1);
    const std::string said = run.output();
    EXPECT_NE(said.find("another program took"), std::string::npos) << said;
    const std::size_t second = said.rfind("answer time: ");
    EXPECT_NE(said.find("answer time: "), second) << said;
    EXPECT_EQ(said.compare(second, std::strlen(whole), whole), 0) << said;
    EXPECT_EQ(said.find("(A test of this run has failed"), std::string::npos) << said;
    EXPECT_FALSE(path_exists(failed)) << "the run was told of a failure that was not the relay's";
}

// The self-test's verdict: a run passes only where every test ran and
// passed; one that could not run makes it incomplete, with its own status.
TEST(SelfTest, VerdictNamesWhatKeptTheRunFromPassing)
{
    struct Case {
        const char *run;
        SelfTestCounts counts;
        bool gtest_failed;
        const char *but;
        const char *trouble;
        int status;
        const char *begins;
    };
    const Case cases[] = {
        {"every test passed", {0, 0, 25, 25, 0}, false, "", "", self_test_passed, "verdict: passed"},
        {"another version passed", {0, 0, 25, 25, 0}, false, "the relay is version 0.9.0", "",
         self_test_passed, "verdict: passed, but the relay is version 0.9.0"},
        {"one test failed", {1, 0, 24, 25, 0}, false, "", "", self_test_failed,
         "verdict: FAILED (1 of 25 tests failed; each"},
        {"the relay crashed", {25, 0, 0, 25, 0}, false, "", "the relay crashed: stack overflow",
         self_test_failed,
         "verdict: FAILED (the relay crashed: stack overflow; 25 of 25 tests failed; each"},
        {"another program spoiled every failed test", {3, 0, 22, 25, 3}, true, "", "",
         self_test_name_held, "verdict: FAILED (another program took " RELAY_PIPE_NAME
                              " during the run, which spoiled 3 of 25 tests"},
        {"another program spoiled some of them", {3, 0, 22, 25, 2}, true, "", "", self_test_failed,
         "verdict: FAILED (3 of 25 tests failed; another program took " RELAY_PIPE_NAME
         " during the run and spoiled 2 of them; each"},
        {"GoogleTest failed the run", {0, 0, 25, 25, 0}, true, "", "", self_test_failed,
         "verdict: FAILED (0 of 25 tests failed"},
        {"one test skipped", {0, 1, 24, 25, 0}, false, "", "", self_test_incomplete,
         "verdict: FAILED (1 of 25 tests could not run"},
        {"no test ran", {0, 0, 0, 0, 0}, false, "", "", self_test_incomplete,
         "verdict: FAILED (0 of 0 tests could not run"},
    };
    for (const Case &run : cases) {
        const SelfTestVerdict verdict = self_test_verdict_of(run.counts, run.gtest_failed,
                                                             run.but, run.trouble);
        EXPECT_EQ(verdict.status, run.status) << run.run;
        EXPECT_EQ(verdict.line.compare(0, std::strlen(run.begins), run.begins), 0)
            << run.run << ": " << verdict.line;
    }
}

// A crash is told from other ends by its status, and named.
TEST(Harness, CrashWordsNameACrashAndNothingElse)
{
#ifdef _WIN32
    const std::pair<unsigned long, const char *> cases[] = {
        {0xC0000005, "crashed: access violation, 0xC0000005"},
        {0xC00000FD, "crashed: stack overflow, 0xC00000FD"},
        {0xC0000142, "crashed: exception, 0xC0000142"},
        {0xC000013A, ""}, // Ctrl+C
        {0, ""}, {1, ""}, {0xFFFFFFFF, ""}, // -1: still running
    };
#else
    const std::pair<unsigned long, const char *> cases[] = {
        {128 + SIGSEGV, "crashed: signal 11, Segmentation fault"},
        {128 + SIGABRT, "crashed: signal 6, Aborted"},
        {128 + SIGKILL, ""}, {128 + SIGINT, ""}, {0, ""}, {1, ""},
    };
#endif
    for (const auto &[status, words] : cases)
        EXPECT_EQ(crash_words(static_cast<int>(status)), words) << "status " << status;
}

// A relay that crashes before its pipe fails its test, saying how, however
// long a crash's report or Wine's debugger keeps it, and the crash leads
// what the run's relays did.
TEST(Harness, ACrashedRelayFailsItsTestNamingTheCrash)
{
    run_state_of_this_test();
#ifdef _WIN32
    const std::string crash = "crashed: access violation, 0xC0000005";
#else
    const std::string crash = "crashed: signal 11, Segmentation fault";
#endif
    // Seen to go while it is waited for: named there.
    ChildProcess started(broken_relay("crashes_at_once"), {});
    const ::testing::AssertionResult listening =
        relay_is_listening(started, seconds_from_now(QUICK_TEST_SECONDS));
    EXPECT_FALSE(listening);
    EXPECT_NE(std::string(listening.message()).find("it " + crash), std::string::npos)
        << listening.message();
    EXPECT_EQ(what_relays_did(), "the relay " + crash);
    // And a Relay's crash fails its test when it goes, whatever the test saw.
    const std::string relay = relay_program();
    use_relay_program(broken_relay("crashes_at_once"));
    EXPECT_NONFATAL_FAILURE(
        {
            Relay crashed;
            crashed.wait(seconds_from_now(QUICK_TEST_SECONDS));
        },
        "the relay crashed: ");
    use_relay_program(relay);
    EXPECT_EQ(relay_crash_seen(), crash);
}

// A long output is shown by its start and its end, with its length.
TEST(Harness, LongOutputIsShownCutWithItsLength)
{
    const std::string shown = printed(std::string(100, 'a') + std::string(800, 'b') + "end");
    EXPECT_NE(shown.find("(903 bytes; the first 160 and the last 80 shown)"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("bend\""), std::string::npos) << shown;
    EXPECT_LT(shown.size(), 400u);
    EXPECT_EQ(printed("short"), "\"short\" (5 bytes)");
}

#ifdef _WIN32
// The batch loop's test counts the programs that have run in the loop's job.
TEST(Harness, ProgramsStartedCountsWhatTheProgramStarted)
{
    // cmd /c takes the quotes around the whole line away.
    const std::string program = "\"" + own_program() + "\" --flood 0";
    ChildProcess shell("cmd.exe", {"/c", "\"" + program + " & " + program + "\""});
    ASSERT_EQ(shell.wait(seconds_from_now(QUICK_TEST_SECONDS)), 0);
    EXPECT_EQ(shell.programs_started(), 3);
}
#endif

// A test program killed from outside leaves its scratch folder, which the
// next test program removes; the folder of one that still runs stays.
TEST(Harness, NextTestProgramRemovesTheScratchFolderOfAKilledOne)
{
    const Deadline deadline = seconds_from_now(QUICK_TEST_SECONDS);
    ChildProcess killed(own_program(), {"--hold-scratch-folder"});
    ChildProcess running(own_program(), {"--hold-scratch-folder"});
    ASSERT_TRUE(killed.read_until("\n", deadline)) << killed.output();
    ASSERT_TRUE(running.read_until("\n", deadline)) << running.output();
    const std::string abandoned = killed.output().substr(0, killed.output().find_first_of("\r\n"));
    const std::string in_use = running.output().substr(0, running.output().find_first_of("\r\n"));
    // Another test program that starts now may remove it first, as it should.
    killed.kill_alone();
    ChildProcess next(own_program(), {"--show-scratch-folder"});
    ASSERT_TRUE(next.read_to_end(deadline));
    ASSERT_EQ(next.wait(deadline), 0) << next.output();
    EXPECT_FALSE(path_exists(abandoned)) << abandoned << " is still there";
    EXPECT_TRUE(path_exists(in_use + "/left.txt"))
        << "the folder of a test program that still runs was emptied";
}

// What else an interrupted run can leave goes with the next test program
// too: a folder whose in-use file is let go, or that has had none for a
// while, whatever it holds; a folder made a moment ago, whose in-use file
// is yet to come, stays.
TEST(Harness, NextTestProgramRemovesEveryFolderThatNoRunHolds)
{
    struct Left {
        const char *name;
        bool in_use;
        double seconds_ago;
        bool stays;
    };
    // Names as a run gives them, but the last: another program's.
    const Left cases[] = {{"itm-relay-tests-let-go", true, 0, false},
                          {"itm-relay-tests-without-in-use-for-an-hour", false, 3600, false},
                          {"itm-relay-tests-without-in-use-just-made", false, 0, true},
                          {"itm-relay-testsuite-of-another-program", false, 3600, true}};
    const std::string own = scratch_folder();
    const std::size_t cut = own.find_last_of("\\/");
    std::vector<std::string> folders;
    for (const Left &left : cases) {
        folders.push_back(own.substr(0, cut + 1) + left.name + "-" + own.substr(cut + 1));
        const std::string &folder = folders.back();
        ASSERT_TRUE(make_folder(folder)) << folder;
        ASSERT_TRUE(write_file(folder + "/loop-errors.txt", "left"));
        if (left.in_use) {
            ASSERT_TRUE(write_file(folder + "/in-use", ""));
        }
        ASSERT_TRUE(set_changed_seconds_ago(folder, left.seconds_ago)) << folder;
    }
    const Deadline deadline = seconds_from_now(QUICK_TEST_SECONDS);
    ChildProcess next(own_program(), {"--show-scratch-folder"});
    ASSERT_TRUE(next.read_to_end(deadline));
    ASSERT_EQ(next.wait(deadline), 0) << next.output();
    for (std::size_t at = 0; at < folders.size(); ++at) {
        EXPECT_EQ(path_exists(folders[at]), cases[at].stays)
            << "the folder " << cases[at].name << (cases[at].stays ? " went" : " stayed");
        remove_folder(folders[at]);
    }
}

// A killed test program's programs that live on are ended by the next test
// program, which then removes the folder, though they held a file in it at
// first; a process of the same id that is not the one noted is left alone.
TEST(Harness, NextTestProgramEndsWhatAKilledOneStartedAndRemovesItsFolder)
{
    // In a temporary folder of the case's own, which no other test program
    // of the run tidies before the one that the case starts.
    const std::string temporary = scratch_folder() + "/temporary";
    ASSERT_TRUE(make_folder(temporary));
    const std::string folder = temporary + "/itm-relay-tests-killed";
    ASSERT_TRUE(make_folder(folder));
    ChildProcess left(own_program(), {"--print-then-wait", "left"}, ChildProcess::Output::to_file,
                      folder + "/left-output.txt");
    ChildProcess other(own_program(), {"--print-then-wait", "other"});
    ASSERT_TRUE(left.started() && other.started());
    const std::string identity = process_identity(left.process_id());
    ASSERT_FALSE(identity.empty());
    ASSERT_TRUE(write_file(folder + "/" + started_programs,
                           std::to_string(left.process_id()) + " " + identity + "\n" +
                               std::to_string(other.process_id()) + " " + identity + "1\n"));
    ASSERT_TRUE(write_file(folder + "/in-use", ""));
#ifdef _WIN32
    ASSERT_EQ(_putenv(("TMP=" + temporary).c_str()), 0);
    ASSERT_EQ(_putenv(("TEMP=" + temporary).c_str()), 0);
#else
    ASSERT_EQ(setenv("TMPDIR", temporary.c_str(), 1), 0);
#endif
    const Deadline deadline = seconds_from_now(QUICK_TEST_SECONDS);
    ChildProcess next(own_program(), {"--show-scratch-folder"});
    ASSERT_TRUE(next.read_to_end(deadline));
    ASSERT_EQ(next.wait(deadline), 0) << next.output();
    EXPECT_NE(left.wait(seconds_from_now(answer_seconds)), -1)
        << "what the killed program started runs on";
    EXPECT_FALSE(path_exists(folder)) << folder << " is still there";
    EXPECT_EQ(other.wait(seconds_from_now(0)), -1) << "another process of a noted id was ended";
}

#ifdef _WIN32
// With no buffer in its output pipe, a program's write waits until the test
// reads it: the early-client tests stop the relay that way between making
// its pipe and waiting for a client.
TEST(Harness, UnbufferedOutputMakesTheProgramWaitForTheTest)
{
    const std::string mark = scratch_folder() + "\\written";
    ChildProcess::Options options;
    options.output_buffer = 0;
    ChildProcess writer(own_program(), {"--write-then-mark", "\"" + mark + "\""}, options);
    ASSERT_TRUE(writer.started()) << writer.start_failure();
    const Deadline waiting_by = seconds_from_now(QUICK_TEST_SECONDS);
    while (!writer.output_waiting() && Clock::now() < waiting_by)
        sleep_seconds(0.01);
    EXPECT_TRUE(writer.output_waiting()) << "its output does not show as waiting";
    sleep_seconds(2);
    EXPECT_FALSE(path_exists(mark)) << "the program went on before the test read its output";
    ASSERT_TRUE(writer.read_expected("x", seconds_from_now(QUICK_TEST_SECONDS)));
    EXPECT_EQ(writer.wait(seconds_from_now(QUICK_TEST_SECONDS)), 0);
    EXPECT_TRUE(path_exists(mark));
}
#endif

#ifndef _WIN32
// The tests ignore SIGPIPE, so that a write to a gone reader fails instead
// of killing them; the programs they start must get the default, or a relay
// that dies of SIGPIPE would pass.
TEST(Harness, StartedProgramsGetTheDefaultSigpipe)
{
    std::signal(SIGPIPE, SIG_IGN);
    ChildProcess child("sh", {"-c", "grep SigIgn /proc/self/status"});
    ASSERT_TRUE(child.read_to_end(seconds_from_now(QUICK_TEST_SECONDS)));
    std::istringstream status(child.output().substr(child.output().find(':') + 1));
    unsigned long long ignored = 0;
    status >> std::hex >> ignored;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << child.output();
}

// Where no network namespace may be made, test programs of any build take
// turns for the pipe name: the second gets it only once the first, which
// holds it until the file is made, has ended. They take turns for a name of
// this test's own, as this program may hold the pipe name's turn itself.
TEST(Harness, TestProgramsWithoutANamespaceTakeTurnsForTheName)
{
    const Deadline deadline = seconds_from_now(QUICK_TEST_SECONDS);
    const std::string release = scratch_folder() + "/release-the-turn";
    const std::string name = "turns-of-test-" + std::to_string(::getpid());
    ChildProcess first(own_program(), {"--take-turn", name, release});
    ASSERT_TRUE(first.read_expected("turn", deadline)) << printed(first.output());
    ChildProcess second(own_program(), {"--take-turn", name, release});
    EXPECT_FALSE(second.read_expected("turn", seconds_from_now(0.5)))
        << "the second program had the turn while the first held it";
    ASSERT_TRUE(write_file(release, ""));
    EXPECT_EQ(first.wait(deadline), 0);
    EXPECT_TRUE(second.read_expected("turn", deadline)) << printed(second.output());
    EXPECT_EQ(second.wait(deadline), 0);
}
#endif

// The load test's client and the test make the random stream apart, from
// the standard's generator: its 10000th number is fixed by the standard,
// and the stream holds every byte value, so a stream of zeros cannot pass.
TEST(Harness, RandomStreamIsTheStandardOne)
{
    std::mt19937_64 numbers;
    numbers.discard(9999);
    EXPECT_EQ(numbers(), 9981545732273789042ull);
    const std::string bytes = random_bytes(20261222, 1 << 16);
    bool seen[256] = {};
    for (char byte : bytes)
        seen[static_cast<unsigned char>(byte)] = true;
    EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
    EXPECT_NE(bytes, random_bytes(20261223, 1 << 16));
}

struct Comparison {
    const char *name;
    std::string actual;
    std::string expected;
    bool same;
};

void PrintTo(const Comparison &comparison, std::ostream *out)
{
    *out << comparison.name;
}

const Comparison comparisons[] = {
    {"equal", "abc", "abc", true},
    {"prefix_of_the_expected", "ab", "abc", false},
    {"expected_and_more", "abcd", "abc", false},
    {"other_byte", "abd", "abc", false},
    {"nul_bytes_count", std::string("a\0b", 3), std::string("a\0c", 3), false},
    {"both_empty", "", "", true},
};

class SameBytes : public ::testing::TestWithParam<Comparison> {};

TEST_P(SameBytes, AcceptsOnlyEqualBytes)
{
    EXPECT_EQ(static_cast<bool>(same_bytes(GetParam().actual, GetParam().expected)),
              GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Table, SameBytes, ::testing::ValuesIn(comparisons),
                         [](const ::testing::TestParamInfo<Comparison> &row) {
                             return std::string(row.param.name);
                         });

} // namespace

int test_program(std::vector<std::string> args)
{
    return run_tests(args);
}
