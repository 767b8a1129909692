// The harness's own promises, on which the end-to-end tests rest: what a
// started program may leave behind, what it inherits, and how outputs are
// compared.
#include "payloads.h"
#include "relay_test_support.h"

#include <gtest/gtest-spi.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <random>
#include <fstream>
#include <sstream>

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

void run_a_relay_that_writes_on_standard_error()
{
    const std::vector<std::string> command = shell("echo oops 1>&2");
    Relay relay(command[0], {command.begin() + 1, command.end()}, {});
    relay.wait(seconds_from_now(QUICK_TEST_SECONDS));
}

TEST(Harness, RelayThatWritesOnStandardErrorFailsTheTest)
{
    EXPECT_NONFATAL_FAILURE(run_a_relay_that_writes_on_standard_error(),
                            "a relay wrote on standard error");
}

class HarnessWithRelay : public RelayRun {};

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
