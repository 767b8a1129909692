// End-to-end cases: the real relay, a client that writes into the pipe as the
// debugging tool does, and the relay's standard output compared byte for byte.
#include "client_modes.h"
#include "payloads.h"
#include "relay_test_support.h"

namespace {

class RelayPayload : public RelayRun, public ::testing::WithParamInterface<int> {};

TEST_P(RelayPayload, ArrivesWholeAndInOrder)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    ChildProcess client(own_program(), {"--send-case", std::to_string(GetParam())},
                        ChildProcess::Output::discarded);
    ASSERT_TRUE(client.started()) << client.start_failure();
    const std::string &payload = payload_cases[GetParam()].payload;
    const ::testing::AssertionResult kept_up = read_while_they_run(
        relay, {&client}, deadline,
        [&](Deadline by) { return relay.read_expected(run_output_up_to(payload), by); });
    EXPECT_EQ(client.wait(soon_after(kept_up)), 0);
    EXPECT_TRUE(ends_having_relayed(relay, payload, soon_after(kept_up))) << kept_up.message();
}

INSTANTIATE_TEST_SUITE_P(Table, RelayPayload,
                         ::testing::Range(0, payload_case_count),
                         [](const ::testing::TestParamInfo<int> &row) {
                             return std::string(payload_cases[row.param].name);
                         });

TEST_F(RelayRun, SecondCopyCannotTakeThePipe)
{
    Relay first;
    ASSERT_TRUE(relay_is_listening(first, deadline));
    Relay second;
    const std::string refused = as_console_text(RELAY_PIPE_HANDLE_NOT_OK);
    ASSERT_TRUE(second.read_expected(refused, deadline)) << "it printed " << printed(second.output());
    ASSERT_TRUE(second.read_to_end(soon(), refused.size())) << "it printed " << printed(second.output());
    EXPECT_EQ(second.wait(deadline), 0);
    EXPECT_TRUE(same_bytes(second.output(), as_console_text(RELAY_PIPE_HANDLE_NOT_OK)));

    EXPECT_TRUE(serves_a_client(first, "still here", deadline)) << "the first copy lost its pipe";
}

TEST_F(RelayRun, SecondClientIsRefusedWhileTheFirstIsConnected)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    PipeClient first;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.write("first "));
    ASSERT_TRUE(relay.read_expected(as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "first "),
                                    soon()));

    PipeClient second;
    EXPECT_FALSE(second.connect()) << "a second client got in";

    ASSERT_TRUE(first.write("and only"));
    first.close();
    EXPECT_TRUE(ends_having_relayed(relay, "first and only", soon()));
}

TEST_F(RelayRun, ClientKilledMidStreamEndsTheRunCleanly)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    ChildProcess client(own_program(), {"--send-forever"}, ChildProcess::Output::discarded);
    ASSERT_TRUE(client.started()) << client.start_failure();
    ASSERT_TRUE(read_while_they_run(relay, {&client}, deadline,
                                    [&](Deadline by) { return relay.read_at_least(256 * 1024, by); }));
    client.kill();
    ASSERT_TRUE(relay.read_to_end(soon()));
    EXPECT_EQ(relay.wait(soon()), 0);

    const std::string head = as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED);
    const std::string tail = as_console_text(RELAY_SHUTTING_DOWN);
    const std::string &output = relay.output();
    ASSERT_GT(output.size(), head.size() + tail.size());
    ASSERT_EQ(output.compare(0, head.size(), head), 0);
    ASSERT_EQ(output.compare(output.size() - tail.size(), tail.size(), tail), 0);
    const std::string relayed = output.substr(head.size(), output.size() - head.size() - tail.size());
    const std::string line = as_console_text(endless_line);
    // Whatever arrived is an unbroken run of the client's lines, cut anywhere.
    const std::string expected = repeated(line, relayed.size() / line.size() + 1);
    EXPECT_TRUE(same_bytes(relayed, expected.substr(0, relayed.size())));
}

TEST_F(RelayRun, ClosedStandardOutputDoesNotStopTheRelay)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    relay.close_output();
    const int large_case = payload_case_named("three_mebibytes");
    ASSERT_GE(large_case, 0);
    ChildProcess client(own_program(), {"--send-case-showing", std::to_string(large_case)});
    ASSERT_TRUE(client.started()) << client.start_failure();
    // The relay shows nothing here, so the client shows each piece that it
    // took: starting the client may take long, but then piece after piece goes.
    const std::size_t size = payload_cases[large_case].payload.size();
    const ::testing::AssertionResult taken = read_answer(
        client, "c" + std::string((size + progress_piece - 1) / progress_piece, '.'), deadline);
    EXPECT_TRUE(taken) << "the relay stopped taking the client's bytes: " << taken.message();
    EXPECT_EQ(client.wait(soon_after(taken)), 0) << "the client could not write everything";
    EXPECT_EQ(relay.wait(soon_after(taken)), 0);
}

TEST_F(RelayRun, TextShowsOnPipedOutputWhileTheClientStaysConnected)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    PipeClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write("boot\n"));
    const std::string expected = as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED "boot\n");
    ASSERT_TRUE(relay.read_expected(expected, soon())) << "held back: " << printed(relay.output());
    ASSERT_TRUE(client.write("tick\n"));
    ASSERT_TRUE(relay.read_expected(expected + as_console_text("tick\n"), soon()))
        << "held back: " << printed(relay.output());
    client.close();
    EXPECT_TRUE(ends_having_relayed(relay, "boot\ntick\n", soon()));
}

TEST_F(RelayRun, WithoutAClientItWaitsAndUsesNoProcessorTime)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    const double before = relay.cpu_seconds();
    ASSERT_GE(before, 0);
    EXPECT_FALSE(relay.read_to_end(seconds_from_now(2))) << "the relay ended without a client";
    EXPECT_EQ(relay.wait(seconds_from_now(0)), -1);
    // A busy loop would use about two seconds here; blocking uses next to none.
    EXPECT_LT(relay.cpu_seconds() - before, 0.1);
    EXPECT_TRUE(same_bytes(relay.output(), as_console_text(RELAY_PIPE_HANDLE_OK)));
    EXPECT_TRUE(serves_a_client(relay, "late", deadline));
}

} // namespace
