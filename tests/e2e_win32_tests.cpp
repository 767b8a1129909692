// End-to-end cases that need Windows' own programs as the client.
#include "payloads.h"
#include "relay_test_support.h"

#include <fstream>

namespace {

// The cmd.exe lines that the README gives for trying the relay, as written there.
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

} // namespace
