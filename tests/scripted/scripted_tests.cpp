// The relay against scripted pipe calls: the paths that a real pipe does not
// produce on demand. The transcript holds each call and the relay's output in
// the order they happened.
#include "relay_pipe_name.h"
#include "relay_test_support.h"

#include <cstdlib>

namespace {

const std::string buffers = "out=" + std::to_string(RELAY_PIPE_BUFFER_SIZE) +
                            " in=" + std::to_string(RELAY_PIPE_BUFFER_SIZE);
const std::string create = "[CreateNamedPipeA " RELAY_PIPE_NAME " open=0x80003 pipe=0x8 instances=1 " +
                           buffers + " timeout=0]\n";
const std::string create_without_remote_flag =
    "[CreateNamedPipeA " RELAY_PIPE_NAME " open=0x80003 pipe=0x0 instances=1 " + buffers +
    " timeout=0]\n";
const std::string connect = "[ConnectNamedPipe pipe]\n";
const std::string read = "[ReadFile pipe " + std::to_string(RELAY_READ_SIZE) + "]\n";
const std::string shut_down =
    RELAY_SHUTTING_DOWN "[DisconnectNamedPipe pipe]\n[CloseHandle pipe]\n";

// Logged by the call itself, so each use in a transcript also requires the relay to ask for the
// error at that point.
std::string error(int code)
{
    return "[GetLastError " + std::to_string(code) + "]\n";
}

struct ScriptedCase {
    const char *name;
    const char *script;
    std::string transcript;
};

const ScriptedCase scripted_cases[] = {
    {"client_writes_and_closes", "create=ok;connect=ok;read=+hello,109",
     create + RELAY_PIPE_HANDLE_OK + connect + RELAY_CLIENT_CONNECTED + read + "hello" + read +
         error(109) + shut_down},
    {"pending_read_is_retried_at_once", "create=ok;connect=ok;read=997,+he,997,997,+llo,109",
     create + RELAY_PIPE_HANDLE_OK + connect + RELAY_CLIENT_CONNECTED + read + error(997) + read +
         "he" + read + error(997) + read + error(997) + read + "llo" + read + error(109) +
         shut_down},
    {"empty_read_goes_on_and_any_other_error_ends", "create=ok;connect=ok;read=+,ok,+x,233",
     create + RELAY_PIPE_HANDLE_OK + connect + RELAY_CLIENT_CONNECTED + read + read + read + "x" +
         read + error(233) + shut_down},
    {"client_connected_before_the_wait", "create=ok;connect=535;read=+early,109",
     create + RELAY_PIPE_HANDLE_OK + connect + error(535) + RELAY_CLIENT_CONNECTED + read + "early" +
         read + error(109) + shut_down},
    {"client_wrote_and_closed_before_the_wait", "create=ok;connect=232;read=+all,109",
     create + RELAY_PIPE_HANDLE_OK + connect + error(232) + RELAY_CLIENT_CONNECTED + read + "all" +
         read + error(109) + shut_down},
    {"connection_fails", "create=ok;connect=6",
     create + RELAY_PIPE_HANDLE_OK + connect + error(6) + RELAY_CLIENT_CONNECTION_FAILED +
         "[CloseHandle pipe]\n"},
    {"creation_fails", "create=5", create + error(5) + RELAY_PIPE_HANDLE_NOT_OK},
    {"old_windows_rejects_the_remote_flag", "create=87,ok;connect=ok;read=109",
     create + error(87) + create_without_remote_flag + RELAY_PIPE_HANDLE_OK + connect +
         RELAY_CLIENT_CONNECTED + read + error(109) + shut_down},
    {"creation_without_the_remote_flag_fails_too", "create=87,87",
     create + error(87) + create_without_remote_flag + RELAY_PIPE_HANDLE_NOT_OK},
};

void PrintTo(const ScriptedCase &scripted, std::ostream *out)
{
    *out << scripted.script;
}

class ScriptedRelay : public RelayRun, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedRelay, CallsAndOutputFollowTheScript)
{
    // Set before the child starts, because the child reads the script while constructing a global.
    // The final 1 replaces the previous row's script.
    setenv("ITM_RELAY_SCRIPT", GetParam().script, 1);
    StderrCheckedChild relay(sibling_program("relay_scripted"), {}, {});
    ASSERT_TRUE(relay.started()) << relay.start_failure();
    const std::string &transcript = GetParam().transcript;
    // A good relay goes through its script in moments once it has started.
    ASSERT_TRUE(read_answer(relay, transcript, deadline));
    ASSERT_TRUE(relay.read_to_end(soon(), transcript.size()))
        << "the relay printed " << printed(relay.output());
    // The status is 0 in every row, even where creation or connection fails.
    EXPECT_EQ(relay.wait(soon()), 0);
    EXPECT_TRUE(same_bytes(relay.output(), GetParam().transcript));
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedRelay, ::testing::ValuesIn(scripted_cases),
                         [](const ::testing::TestParamInfo<ScriptedCase> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
