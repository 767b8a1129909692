// What the end-to-end tests share: the relay's path, its expected output, a
// byte comparison that says where two long outputs part, and the fixture
// that gives each test its time.
#pragma once

#include "relay_pipe_name.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Each test program's own work, given its arguments in UTF-8 (e2e/test_program_main.cpp).
int test_program(std::vector<std::string> args);
// A test program's run as ctest starts it: a client or helper of the tests
// when started again as one (client_modes.h), else its tests, with the
// pipe name its own. `args` are left without GoogleTest's own.
int run_tests(std::vector<std::string> &args);
// The part of that before the tests: the pipe name made the tests' own, or
// the reason why not, and GoogleTest's arguments taken from `args`.
bool start_tests(std::vector<std::string> &args, std::string &why_not_private);

// The relay under test: the one built beside the tests, unless
// use_relay_program() named another, by its full path or relative to the
// current folder.
std::string relay_program();
void use_relay_program(const std::string &path);

// Where the tests cannot have the pipe name to themselves, every test of the
// real relay is skipped with this reason instead of meeting another relay.
void skip_relay_tests(const std::string &reason);

// A good relay answers in milliseconds once what it answers has happened:
// its pipe exists, a client wrote, a client went. That wait gets this long;
// only starting a program, which a loaded machine can make slow, gets the
// test's whole deadline.
constexpr double answer_seconds = 5;
// Once a test of the run has failed, the run fails whatever comes after, so
// from then on what a relay answers at once gets a tenth of a second, still
// far more than a good relay needs, and a relay that fails every test costs
// a run about what a good one's passing does; the output says so where it
// begins. The answer time now.
constexpr double answer_seconds_after_a_failure = 0.1;
double answer_time();
// `deadline`, or the end of such a wait from now if that comes first.
Deadline answer_deadline(Deadline deadline);
// The same while `so_far` holds, and now once it has failed: a relay that
// has already failed to answer gets no more time, so that a broken one fails
// each test at its first failed wait.
Deadline answer_deadline_after(const ::testing::AssertionResult &so_far, Deadline deadline);

// A started program whose standard error goes to a file of its own, which
// must have stayed empty when the object goes: the relay reports only on
// standard output, and so must whatever starts one.
class StderrCheckedChild : public ChildProcess {
public:
    StderrCheckedChild(const std::string &program, const std::vector<std::string> &args,
                       const Options &options);
    ~StderrCheckedChild();

private:
    StderrCheckedChild(const std::string &program, const std::vector<std::string> &args,
                       const Options &options, const std::string &error_file);
    std::string error_file_;
};

// The relay under test, started with its output as given.
class Relay : public StderrCheckedChild {
public:
    explicit Relay(Output output = Output::piped, const std::string &output_file = {});
    explicit Relay(const Options &options);
    ~Relay();
};

// Another program may take the pipe's name between two tests, as a second
// self-test or an itm-relay that a user starts does. Whether `relay` was
// refused the name (its output begins "pipe handle not ok") while another
// program served it: one that it saw while it started (`pipe_seen`), or one
// that serves it now, while no Relay of this test runs. Where so, the test
// is named as one that the other program may have spoiled.
bool refused_the_name_by_another(ChildProcess &relay, bool pipe_seen = false);
// The same for a program that has started a relay, whatever it printed.
bool served_by_another(ChildProcess &relay, bool pipe_seen = false);
// The tests that failed after such a refusal, by their full names.
std::vector<std::string> tests_spoiled_by_another_program();

// A Relay that has crashed fails its test when it goes, saying so; this is
// what the first such crash of this process was, or "".
const std::string &relay_crash_seen();

// Whether `said`, what relays printed one after another (refusals of the
// name, then the start of one that listens), holds words that no relay says.
bool parted_from_a_relays_start(const std::string &said);

// Notes how `relay`, which did not make its pipe, went, reading what it
// prints until it ends and waiting for its status until `end_by` (for the
// relay itself, the time that relay_start_deadline gives, which after the
// first such note is the answer time): its crash, its end before the pipe
// with its status, or words that are not the relay's are kept for
// what_relays_did(), and each later relay of the run gets only the answer
// time to make its pipe. Returns that in words, for the test's message.
std::string note_how_it_went(ChildProcess &relay, Deadline end_by);
// What the run's relays did that fails them all, most telling first: a
// crash, status lines ended otherwise than this platform's text mode ends
// them, words that are not itm-relay's, an end before the pipe, or silence
// for the whole start time; "" where none was seen.
std::string what_relays_did();

// Each test waits for everything against one deadline, so that all its waits
// together fit in the limit that tests/CMakeLists.txt gives it.
class RelayRun : public ::testing::Test {
protected:
    explicit RelayRun(double seconds = QUICK_TEST_SECONDS) : seconds_(seconds) {}
    void SetUp() override;
    // The deadline for what a good relay answers at once.
    Deadline soon() const;
    // The same, or now once `so_far` has failed (answer_deadline_after).
    Deadline soon_after(const ::testing::AssertionResult &so_far) const;

    Deadline deadline;

private:
    double seconds_;
};

// The output of a run up to the last byte that its client wrote: what a
// loaded machine may be slow to bring, before the end that a good relay then
// prints at once.
inline std::string run_output_up_to(const std::string &relayed)
{
    return as_console_text(RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED + relayed);
}

// The whole output of a run whose client wrote `relayed` and closed.
inline std::string full_run_output(const std::string &relayed)
{
    return run_output_up_to(relayed) + as_console_text(RELAY_SHUTTING_DOWN);
}

// Where `actual` parts from `expected`: the first byte that differs, with
// both around it, and in words what a relay did there: its line ends, a
// status line missing, one more, or other words.
std::string how_it_differs(const std::string &actual, const std::string &expected);
// Where `output` shows a status line ended otherwise than this platform's
// text mode ends it, that in words; "" where it does not.
std::string line_end_fault(const std::string &output);
// What `program` printed, and where that parts from what its last failed
// read_expected() waited for.
std::string shown(const ChildProcess &program);

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

// What a program printed, quoted and escaped for a test's message: all of a
// short output, else its start and its end, with its length.
std::string printed(const std::string &output);

// Calls `read`, which reads the relay's output until it has what it wants,
// against `deadline` while one of `clients` runs: starting them may take
// long, but once they have all ended, a good relay has printed everything
// within the answer time, or, while what they left still comes at a
// stream's pace, within each further answer time. Once a client is
// connected (the output holds
// "client connected", or `flowing` says that it has come before), the
// relay must also keep up with it: each answer time brings at least
// `flow_floor` more bytes while a client runs, as a relay that has stopped
// or gone slow brings fewer. Fails, saying why, once a read stops for
// another reason than its deadline, at the first byte that differs or the
// end of the output. The floor sits well below the pace of a good relay
// under Wine on a machine busy with two whole suites, about 90 KB a second,
// and well above one that hands on a chunk a second.
constexpr std::size_t flow_floor = 1u << 16;
::testing::AssertionResult read_while_they_run(ChildProcess &relay,
                                               const std::vector<ChildProcess *> &clients,
                                               Deadline deadline,
                                               const std::function<bool(Deadline)> &read,
                                               bool flowing = false);

// Reads until the output begins with `expected`, as read_expected does,
// but gives `deadline` only to the first byte: a relay that has begun to
// answer goes on at once, so each further byte gets the answer time.
::testing::AssertionResult read_answer(ChildProcess &relay, const std::string &expected,
                                       Deadline deadline);

// Connects `client` to the relay's pipe once the program that serves it,
// `starter` (the relay, or what started it), says that it listens
// (`listening`): until then, starting may take as long as it may for
// relay_is_listening, and after it the pipe takes the client at once.
// Fails as soon as `starter` has ended, or what it said has parted from
// what a relay says (`parted`, where given).
::testing::AssertionResult connect_once_listening(PipeClient &client, ChildProcess &starter,
                                                  const std::function<bool()> &listening,
                                                  Deadline deadline,
                                                  const std::function<bool()> &parted = {});

// The relay must print `relayed` whole, end and exit 0 by `answer_by`; it
// fails at the first byte that differs.
::testing::AssertionResult ends_having_relayed(ChildProcess &relay, const std::string &relayed,
                                               Deadline answer_by);

// A client writes `text` and closes; the relay must print it whole and exit 0.
::testing::AssertionResult serves_a_client(ChildProcess &relay, const std::string &text,
                                           Deadline deadline);

// Starts the relay and runs `command` as its client, in `folder` if given:
// the relay must print `relayed` whole, and both must end well.
::testing::AssertionResult command_feeds_the_relay(const std::vector<std::string> &command,
                                                   const std::string &relayed, Deadline deadline,
                                                   const std::string &folder = {});

// Runs each client line that `readme` (called `readme_name` in messages)
// gives for this shell, `shell` followed by the line, in `folder`, where it
// puts the trace file holding `trace`: each must feed the relay what it
// says, and the README must still give a line for a word and one for a file.
void readme_lines_feed_the_relay(const std::string &readme_name, const std::string &readme,
                                 bool for_cmd, const std::vector<std::string> &shell,
                                 const std::string &folder, const std::string &trace,
                                 Deadline deadline);

// The facts of a run's state: each a file in the folder that
// ITM_RELAY_RUN_STATE names, which the run's start removes.
constexpr const char *made_no_pipe_fact = "a-relay-made-no-pipe";
constexpr const char *test_failed_fact = "a-test-failed";

// A relay gets at most this long to make its pipe and say so: a start that
// an antivirus program scans, or a loaded machine, takes seconds.
constexpr double start_seconds = 30;

// Waits until the started relay says that its pipe exists, at most
// start_seconds. Once a relay of this run (this process's, or the test
// programs' that share the folder ITM_RELAY_RUN_STATE names) has said nothing
// and made no pipe by then, or has ended or said what no relay says
// without making it, each later one gets only the answer time;
// a_relay_made_no_pipe() says whether one of this process did.
::testing::AssertionResult relay_is_listening(ChildProcess &relay, Deadline deadline);
bool a_relay_made_no_pipe();
// The time that relay_is_listening gives a relay to make its pipe.
Deadline relay_start_deadline(Deadline deadline);
// Whether a relay of this run has said that its pipe exists.
bool a_relay_listened();
// The longest that a relay of this process took to say that its pipe
// exists, in seconds; relay_is_listening measures it.
double slowest_relay_start();

// A start of this many seconds or more is slow, as on a Windows whose
// antivirus program scans each start, and the self-test says what it cost.
constexpr double slow_start_seconds = 1;
// Whether a test of the run, in this program or another, has failed; once
// one has, the run fails whatever comes after.
bool the_run_has_failed();
// How many of `runs` runs in a row a test makes of a relay that took
// `start_seconds` to start: all, or as many as fit in half a minute, ten at
// least, which the self-test's verdict says.
int runs_in_a_row(int runs, double start_seconds);
// What a slow start of the relay cost the run, in words; "" where none was slow.
std::string what_a_slow_start_cost();
