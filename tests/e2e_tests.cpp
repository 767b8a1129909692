// End-to-end cases: the real relay, a client that writes into the pipe as the
// debugging tool does, and the relay's standard output compared byte for byte.
#include "relay_test_support.h"

#include <cstdlib>
#include <cstring>

namespace {

std::string trace_text(std::size_t size)
{
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line)
        text += "[" + std::to_string(line) + "] adc=" + std::to_string(line * 37 % 4096) + " ok\n";
    text.resize(size);
    return text;
}

// Four rounds of 256 values make 1024 bytes.
std::string every_byte_value()
{
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>(value);
    return bytes;
}

// ITM text written a 32-bit word per character leaves three NULs after each.
std::string nul_padded_words(const std::string &text)
{
    std::string words;
    for (char c : text)
        words += std::string(1, c) + std::string(3, '\0');
    return words;
}

// The name becomes the end of a GoogleTest test name, so it must be unique and hold only letters,
// digits and underscores.
struct PayloadCase {
    const char *name;
    std::string payload;
};

// The position in this table is what a test hands to its client process, which is this same
// program and so has the same table. ClosedStandardOutputDoesNotStopTheRelay also names position 5
// directly. The row with percent signs passes its length, because a string built from the bare
// literal would end at the first NUL, after 6 characters.
const PayloadCase payload_cases[] = {
    {"hello", "hello"},
    {"nothing", ""},
    {"one_read", trace_text(1023)},
    {"one_read_and_one_byte", trace_text(1024)},
    {"one_read_and_two_bytes", trace_text(1025)},
    {"three_mebibytes", trace_text(3 << 20)},
    {"nul_bytes_and_percent_signs", std::string("%s%n%d\0%%x\0\0tail %", 19)},
    {"nul_padded_words", nul_padded_words("boot ok\ntemp=21%\n")},
    {"every_byte_value", every_byte_value()},
};

// A line of 64 bytes, so that any whole number of lines keeps the pattern.
const std::string endless_line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";

// `index` must be a position in payload_cases; it is not checked here. The exit status is 0 only
// if both the connection and the whole write succeeded.
int send_case(int index)
{
    PipeClient client;
    return client.connect() && client.write(payload_cases[index].payload) ? 0 : 1;
}

int send_forever()
{
    // 64 lines of 64 bytes fill the 4096 exactly, so the pattern runs on unbroken from one block
    // to the next.
    std::string block;
    while (block.size() < 4096)
        block += endless_line;
    PipeClient client;
    if (!client.connect())
        return 1;
    // Ends only when a write fails, so a failed write is the normal way out and still gives status
    // 0.
    while (client.write(block)) {
    }
    return 0;
}

std::string repeated(const std::string &text, std::size_t times)
{
    std::string all;
    while (times-- > 0)
        all += text;
    return all;
}

// The parameter is a position in payload_cases.
class RelayPayload : public ::testing::TestWithParam<int> {};

TEST_P(RelayPayload, ArrivesWholeAndInOrder)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    ChildProcess client(own_program(), {"--send-case", std::to_string(GetParam())},
                        ChildProcess::Output::discarded);
    // The output is read before either process is waited for: with three mebibytes and no reader,
    // the relay would block on its full output and the client behind it.
    ASSERT_TRUE(relay.read_to_end(seconds_from_now(120)));
    EXPECT_EQ(relay.wait(seconds_from_now(30)), 0);
    EXPECT_EQ(client.wait(seconds_from_now(30)), 0);
    EXPECT_TRUE(same_bytes(relay.output(), full_run_output(payload_cases[GetParam()].payload)));
}

// Range leaves out its upper end, so the nine rows give 0 to 8, and a new row gets its test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Table, RelayPayload,
                         ::testing::Range(0, static_cast<int>(std::size(payload_cases))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(payload_cases[info.param].name);
                         });

TEST(RelayRun, SecondCopyCannotTakeThePipe)
{
    ChildProcess first(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(first));
    ChildProcess second(relay_program(), {});
    ASSERT_TRUE(second.read_to_end(seconds_from_now(30)));
    // A copy that finds the pipe taken still exits with 0, so only its output tells the two
    // outcomes apart.
    EXPECT_EQ(second.wait(seconds_from_now(30)), 0);
    EXPECT_TRUE(same_bytes(second.output(), as_console_text("pipe handle not ok\n")));

    EXPECT_TRUE(serves_a_client(first, "still here")) << "the first copy lost its pipe";
}

TEST(RelayRun, SecondClientIsRefusedWhileTheFirstIsConnected)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    PipeClient first;
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.write("first "));
    // Seeing the first text come out proves that the relay is serving the first client before the
    // second one tries.
    ASSERT_TRUE(relay.read_until("first ", seconds_from_now(30)));

    PipeClient second;
    EXPECT_FALSE(second.connect()) << "a second client got in";

    ASSERT_TRUE(first.write("and only"));
    first.close();
    ASSERT_TRUE(relay.read_to_end(seconds_from_now(30)));
    EXPECT_TRUE(same_bytes(relay.output(), full_run_output("first and only")));
    EXPECT_EQ(relay.wait(seconds_from_now(30)), 0);
}

TEST(RelayRun, ClientKilledMidStreamEndsTheRunCleanly)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    ChildProcess client(own_program(), {"--send-forever"}, ChildProcess::Output::discarded);
    // Waits until the stream is well under way, so that the kill falls in the middle of it.
    ASSERT_TRUE(relay.read_at_least(256 * 1024, seconds_from_now(60)));
    client.kill();
    ASSERT_TRUE(relay.read_to_end(seconds_from_now(60)));
    EXPECT_EQ(relay.wait(seconds_from_now(30)), 0);

    const std::string head = as_console_text("pipe handle ok\nclient connected\n");
    const std::string tail = as_console_text("shutting down\n");
    const std::string &output = relay.output();
    // Must hold before the comparisons below: with a shorter output, the unsigned subtractions
    // would wrap around. It also demands at least one relayed byte.
    ASSERT_GT(output.size(), head.size() + tail.size());
    ASSERT_EQ(output.compare(0, head.size(), head), 0);
    ASSERT_EQ(output.compare(output.size() - tail.size(), tail.size(), tail), 0);
    const std::string relayed = output.substr(head.size(), output.size() - head.size() - tail.size());
    // One line more than fits whole is built, then cut to length. With 64-byte lines, 150 relayed
    // bytes need 150 / 64 + 1 = 3 lines, 192 bytes, of which the first 150 are compared.
    const std::string line = as_console_text(endless_line);
    // Whatever arrived is an unbroken run of the client's lines, cut anywhere.
    const std::string expected = repeated(line, relayed.size() / line.size() + 1);
    EXPECT_TRUE(same_bytes(relayed, expected.substr(0, relayed.size())));
}

TEST(RelayRun, ClosedStandardOutputDoesNotStopTheRelay)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    // From here on nobody can read what the relay writes, so its writes to standard output fail.
    relay.close_output();
    const int large_case = 5;
    // Guards the fixed position above against a reordered table.
    ASSERT_STREQ(payload_cases[large_case].name, "three_mebibytes");
    ChildProcess client(own_program(), {"--send-case", std::to_string(large_case)},
                        ChildProcess::Output::discarded);
    // The payload is far more than the pipe buffers, so the client can finish only if the relay
    // goes on reading after its output is gone.
    EXPECT_EQ(client.wait(seconds_from_now(120)), 0) << "the client could not write everything";
    EXPECT_EQ(relay.wait(seconds_from_now(30)), 0);
}

TEST(RelayRun, TextShowsOnPipedOutputWhileTheClientStaysConnected)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    PipeClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write("boot\n"));
    const std::string expected = as_console_text("pipe handle ok\nclient connected\nboot\n");
    // Standard output into a pipe is fully buffered by default in C, so a relay that did not flush
    // would hold this short text back until its end.
    ASSERT_TRUE(relay.read_until(expected, seconds_from_now(30)))
        << "held back: \"" << relay.output() << "\"";
    // A second piece shows that text keeps coming through, not just what came with the connection.
    ASSERT_TRUE(client.write("tick\n"));
    ASSERT_TRUE(relay.read_until(as_console_text("tick\n"), seconds_from_now(30)));
    client.close();
    ASSERT_TRUE(relay.read_to_end(seconds_from_now(30)));
    EXPECT_TRUE(same_bytes(relay.output(), full_run_output("boot\ntick\n")));
}

TEST(RelayRun, WithoutAClientItWaitsAndUsesNoProcessorTime)
{
    ChildProcess relay(relay_program(), {});
    ASSERT_TRUE(relay_is_listening(relay));
    // Taken once the relay is listening, so that the cost of starting up does not count.
    const double before = relay.cpu_seconds();
    ASSERT_GE(before, 0);
    // Doubles as the two seconds of idling that are measured.
    EXPECT_FALSE(relay.read_to_end(seconds_from_now(2))) << "the relay ended without a client";
    // With no time to wait, -1 means that the relay is still running.
    EXPECT_EQ(relay.wait(seconds_from_now(0)), -1);
    // A busy loop would use about two seconds here; blocking uses next to none.
    EXPECT_LT(relay.cpu_seconds() - before, 0.1);
    EXPECT_TRUE(same_bytes(relay.output(), as_console_text("pipe handle ok\n")));
    EXPECT_TRUE(serves_a_client(relay, "late"));
}

} // namespace

int main(int argc, char **argv)
{
    // Started again by a test, this program is the client of that test.
    if (argc == 3 && std::strcmp(argv[1], "--send-case") == 0)
        return send_case(std::atoi(argv[2]));
    // Both client modes are settled before GoogleTest starts, so a client process runs no tests
    // and starts no further clients.
    if (argc == 2 && std::strcmp(argv[1], "--send-forever") == 0)
        return send_forever();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
