// End-to-end cases that need Windows' own programs: cmd.exe as the client,
// and as the batch loop that README.txt gives.
#include "payloads.h"
#include "relay_test_support.h"

#include <fstream>
#include <iterator>
#include <windows.h>

namespace {

// The cmd.exe lines that the READMEs give for trying the relay, as written there.
TEST_F(RelayRun, ReadmeCmdLinesFeedIt)
{
    const std::string trace = as_console_text(trace_text(5000));
    std::ofstream("trace.txt", std::ios::binary) << trace;
    const struct {
        const char *line;
        std::string relayed;
    } rows[] = {
        {"echo hello> \\\\.\\pipe\\myzelnark", "hello\r\n"},
        {"type trace.txt > \\\\.\\pipe\\myzelnark", trace},
    };
    for (const auto &row : rows)
        EXPECT_TRUE(command_feeds_the_relay({"cmd.exe", "/c", row.line}, row.relayed, deadline))
            << row.line;
}

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.find_last_of("\\/") + 1);
}

// The indented block that follows README.txt's first mention of relay-loop.cmd.
std::string readme_loop(const std::string &readme_path)
{
    std::ifstream readme(readme_path);
    std::string loop;
    bool mentioned = false;
    for (std::string line; std::getline(readme, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        mentioned = mentioned || line.find("relay-loop.cmd") != std::string::npos;
        const bool indented = line.compare(0, 4, "    ") == 0;
        if (mentioned && indented)
            loop += line.substr(4) + "\r\n";
        else if (!loop.empty())
            break;
    }
    return loop;
}

// README.txt's loop, saved as it says: as relay-loop.cmd beside a copy of the
// relay under test, in a folder of the tests' own.
class RelayLoop : public RelayTest {
protected:
    void SetUp() override
    {
        RelayTest::SetUp();
        if (IsSkipped())
            return;
        const std::string readme = folder_of(relay_program()) + "README.txt";
        const std::string loop = readme_loop(readme);
        if (loop.empty())
            GTEST_SKIP() << "no README.txt with the loop beside the relay: " << readme;
        const std::string folder = sibling_program("loop-test");
        CreateDirectoryA(folder.c_str(), nullptr);
        ASSERT_TRUE(CopyFileA(relay_program().c_str(), (folder + "\\itm-relay.exe").c_str(), FALSE));
        loop_file = folder + "\\relay-loop.cmd";
        ASSERT_TRUE(static_cast<bool>(std::ofstream(loop_file, std::ios::binary) << loop));
    }

    std::string loop_file;
};

int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(RelayLoop, WhileTheNameIsHeldItStartsAboutOneRelayASecond)
{
    Relay holder;
    ASSERT_TRUE(relay_is_listening(holder, deadline));
    Relay loop("cmd.exe", {"/c", "\"" + loop_file + "\""}, {});
    const double seconds = 4.5;
    EXPECT_FALSE(loop.read_to_end(seconds_from_now(seconds))) << "the loop ended";
    loop.kill();
    const int relays = count_of(loop.output(), as_console_text("pipe handle not ok\n"));
    // Without the pause the loop starts dozens of relays a second.
    EXPECT_GE(relays, 2) << "the loop did not start the relay again";
    EXPECT_LE(relays, 6) << "the loop started " << relays << " relays in " << seconds << " s";
    EXPECT_TRUE(serves_a_client(holder, "still held", deadline));
}

TEST_F(RelayLoop, WhenTheNameIsFreeItServesOneClientAfterAnother)
{
    Relay loop("cmd.exe", {"/c", "\"" + loop_file + "\""}, {});
    std::string expected;
    for (const std::string text : {"first session\n", "second session\n"}) {
        PipeClient client;
        while (!client.connect() && Clock::now() < deadline)
            sleep_seconds(0.01);
        ASSERT_TRUE(client.write(text)) << "no relay for \"" << text << "\"";
        client.close();
        expected += full_run_output(text);
        ASSERT_TRUE(loop.read_until(expected, deadline)) << "the loop printed \"" << loop.output() << "\"";
    }
    EXPECT_EQ(loop.output().compare(0, expected.size(), expected), 0);
}

} // namespace
