#include "relay_test_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

static std::string relay_path = RELAY_FILE_NAME;

std::string relay_program()
{
    const bool absolute = !relay_path.empty() &&
                          (relay_path[0] == '/' || relay_path[0] == '\\' ||
                           (relay_path.size() > 1 && relay_path[1] == ':'));
    return absolute ? relay_path : sibling_program(relay_path);
}

void use_relay_program(const std::string &path)
{
    relay_path = path;
}

static std::string skip_reason;

void skip_relay_tests(const std::string &reason)
{
    skip_reason = reason;
}

// The standard-error files of the relays that the running test started.
static std::vector<std::string> error_files;

static ChildProcess::Options with_error_file(ChildProcess::Options options)
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test ? test->test_suite_name() : "") + "." +
                       (test ? test->name() : "") + "-" +
                       std::to_string(error_files.size() + 1);
    for (char &c : name)
        if (c == '/')
            c = '-';
    options.error_file = sibling_program("stderr-" + name + ".txt");
    error_files.push_back(options.error_file);
    return options;
}

Relay::Relay(const std::string &program, const std::vector<std::string> &args,
             const Options &options)
    : ChildProcess(program, args, with_error_file(options))
{
}

Relay::Relay(Output output, const std::string &output_file)
    : Relay(relay_program(), {}, Options::with_output(output, output_file))
{
}

void RelayTest::SetUp()
{
    error_files.clear();
    if (!skip_reason.empty())
        GTEST_SKIP() << skip_reason;
    deadline = seconds_from_now(seconds_);
}

void RelayTest::TearDown()
{
    for (const std::string &file : error_files) {
        std::string written;
        {
            std::ifstream in(file, std::ios::binary);
            written.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(written, "") << "a relay wrote on standard error";
        std::remove(file.c_str());
    }
    error_files.clear();
}

static std::string escaped(const std::string &bytes, std::size_t from)
{
    std::string text;
    for (std::size_t i = from; i < bytes.size() && i < from + 24; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        char piece[8];
        std::snprintf(piece, sizeof piece, byte >= 0x20 && byte < 0x7f ? "%c" : "\\x%02x", byte);
        text += piece;
    }
    return text;
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected; first difference at byte "
           << at << ": \"" << escaped(actual, at) << "\" instead of \"" << escaped(expected, at)
           << "\"";
}

::testing::AssertionResult relay_is_listening(ChildProcess &relay, Deadline deadline)
{
    if (!relay.started())
        return ::testing::AssertionFailure() << "the relay did not start: " << relay.start_failure();
    const std::string ready = as_console_text("pipe handle ok\n");
    if (!relay.read_until(ready, deadline))
        return ::testing::AssertionFailure()
               << "no \"pipe handle ok\" line; the output was \"" << relay.output() << "\"";
    return same_bytes(relay.output(), ready);
}

// The relay must end with exit status 0, having printed `relayed` whole.
static ::testing::AssertionResult relay_ends_having_relayed(ChildProcess &relay,
                                                            const std::string &relayed,
                                                            Deadline deadline)
{
    if (!relay.read_to_end(deadline))
        return ::testing::AssertionFailure() << "the relay did not end; it printed \""
                                             << relay.output() << "\"";
    const int status = relay.wait(deadline);
    if (status != 0)
        return ::testing::AssertionFailure() << "the relay's exit status is " << status;
    return same_bytes(relay.output(), full_run_output(relayed));
}

::testing::AssertionResult serves_a_client(ChildProcess &relay, const std::string &text,
                                           Deadline deadline)
{
    PipeClient client;
    if (!client.connect())
        return ::testing::AssertionFailure() << "the client could not connect";
    if (!client.write(text))
        return ::testing::AssertionFailure() << "the client could not write";
    client.close();
    return relay_ends_having_relayed(relay, text, deadline);
}

::testing::AssertionResult command_feeds_the_relay(const std::vector<std::string> &command,
                                                   const std::string &relayed, Deadline deadline)
{
    Relay relay;
    ::testing::AssertionResult listening = relay_is_listening(relay, deadline);
    if (!listening)
        return listening;
    ChildProcess client(command[0], {command.begin() + 1, command.end()},
                        ChildProcess::Output::discarded);
    ::testing::AssertionResult relayed_whole = relay_ends_having_relayed(relay, relayed, deadline);
    const int client_status = client.wait(deadline);
    if (relayed_whole && client_status != 0)
        return ::testing::AssertionFailure() << "the client's exit status is " << client_status;
    return relayed_whole;
}
