#include "relay_test_support.h"

#include "client_modes.h"
#include "relay_pipe_name.h"
#include "readme_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

static void shorten_answers_after_a_failed_test();

bool start_tests(std::vector<std::string> &args, std::string &why_not_private)
{
    // First, while this is the only thread: a user namespace takes no other.
    const bool name_is_private = keep_pipe_name_private(why_not_private);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr); // as main's argv ends, which GoogleTest relies on
    ::testing::InitGoogleTest(&argc, argv.data());
    shorten_answers_after_a_failed_test();
    std::vector<std::string> left(argv.begin(), argv.begin() + argc);
    args.swap(left);
    return name_is_private;
}

int run_tests(std::vector<std::string> &args)
{
    const int client_status = run_as_client({args.begin() + 1, args.end()});
    if (client_status >= 0)
        return client_status;
    std::string why_not_private;
    if (!start_tests(args, why_not_private))
        skip_relay_tests(why_not_private);
    // Without a folder of their own the tests would write where they are.
    if (scratch_folder().empty()) {
        show(scratch_folder_problem() + "\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

static std::string relay_path;

std::string relay_program()
{
    return relay_path.empty() ? sibling_program(RELAY_FILE_NAME) : relay_path;
}

void use_relay_program(const std::string &path)
{
    relay_path = full_path(path);
}

static std::string skip_reason;

void skip_relay_tests(const std::string &reason)
{
    skip_reason = reason;
}

static std::string new_error_file()
{
    static unsigned files_made = 0;
    return scratch_folder() + "/stderr-" + std::to_string(++files_made) + ".txt";
}

static ChildProcess::Options with_error_file(ChildProcess::Options options,
                                             const std::string &error_file)
{
    options.error_file = error_file;
    return options;
}

StderrCheckedChild::StderrCheckedChild(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const Options &options)
    : StderrCheckedChild(program, args, options, new_error_file())
{
}

StderrCheckedChild::StderrCheckedChild(const std::string &program,
                                       const std::vector<std::string> &args,
                                       const Options &options, const std::string &error_file)
    : ChildProcess(program, args, with_error_file(options, error_file)), error_file_(error_file)
{
}

StderrCheckedChild::~StderrCheckedChild()
{
    kill();
    const std::string written = read_file(error_file_);
    remove_file(error_file_);
    EXPECT_EQ(written, "") << "a program wrote on standard error";
}

static std::set<ChildProcess *> relays;
static std::set<std::string> tests_refused_the_name;

Relay::Relay(Output output, const std::string &output_file)
    : Relay(Options::with_output(output, output_file))
{
}

Relay::Relay(const Options &options) : StderrCheckedChild(relay_program(), {}, options)
{
    relays.insert(this);
}

static std::string first_crash;

const std::string &relay_crash_seen()
{
    return first_crash;
}

static void note_crash(const std::string &crash)
{
    if (first_crash.empty())
        first_crash = crash;
}

Relay::~Relay()
{
    // A relay whose output has ended is ending; a crash may keep it a moment,
    // which is waited for until the run has seen one, and then it is named.
    const int status = wait(seconds_from_now(
        !output_ended() ? 0 : first_crash.empty() ? answer_seconds : answer_time()));
    const std::string crash = crash_words(status);
    if (!crash.empty()) {
        note_crash(crash);
        ADD_FAILURE() << "the relay " << crash;
    }
    refused_the_name_by_another(*this);
    relays.erase(this);
}

static std::string full_name(const ::testing::TestInfo &test)
{
    return std::string(test.test_suite_name()) + "." + test.name();
}

static std::string refusal()
{
    return as_console_text(RELAY_PIPE_HANDLE_NOT_OK);
}

// Whether what `relay` printed is, as far as it goes, how itm-relay begins.
static bool begins_as_a_relay(const ChildProcess &relay)
{
    return !parted_from_a_relays_start(relay.output());
}

// `text` with each CR LF as LF: a relay's lines by their words.
static std::string words_of(const std::string &text)
{
    std::string words;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text.compare(at, 2, "\r\n") != 0)
            words += text[at];
    return words;
}

bool parted_from_a_relays_start(const std::string &said)
{
    // A relay whose lines end otherwise is still a relay, a broken one.
    const std::string words = words_of(said), refused = RELAY_PIPE_HANDLE_NOT_OK;
    std::size_t at = 0;
    while (words.compare(at, refused.size(), refused) == 0)
        at += refused.size();
    const std::string rest = words.substr(at);
    return std::string(RELAY_PIPE_HANDLE_OK).rfind(rest, 0) != 0 && refused.rfind(rest, 0) != 0;
}

bool refused_the_name_by_another(ChildProcess &relay, bool pipe_seen)
{
    const std::string refused = refusal();
    // A relay whose output waits for the test has said something too.
    if ((!relay.output().empty() || relay.output_waiting()) && relay.output_agrees_with(refused))
        relay.read_expected(refused, answer_deadline(seconds_from_now(1)));
    // A loop that starts the relay again and again goes on from there.
    return relay.output().compare(0, refused.size(), refused) == 0 &&
           served_by_another(relay, pipe_seen);
}

bool served_by_another(ChildProcess &relay, bool pipe_seen)
{
    // A relay of the test's own may hold the name, as a test of the refusal wants.
    for (ChildProcess *other : relays)
        if (other != &relay && other->wait(seconds_from_now(0)) == -1)
            return false;
    if (!pipe_seen && !pipe_exists())
        return false;
    if (const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info())
        tests_refused_the_name.insert(full_name(*test));
    return true;
}

static ::testing::AssertionResult name_taken()
{
    return ::testing::AssertionFailure() << "the relay could not make its pipe: another program "
                                            "took " RELAY_PIPE_NAME " during the run";
}

std::vector<std::string> tests_spoiled_by_another_program()
{
    std::vector<std::string> spoiled;
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    for (int suite = 0; suite < run.total_test_suite_count(); ++suite)
        for (int at = 0; at < run.GetTestSuite(suite)->total_test_count(); ++at) {
            const ::testing::TestInfo &test = *run.GetTestSuite(suite)->GetTestInfo(at);
            if (test.result()->Failed() && tests_refused_the_name.count(full_name(test)) > 0)
                spoiled.push_back(full_name(test));
        }
    return spoiled;
}

void RelayRun::SetUp()
{
    if (!skip_reason.empty())
        GTEST_SKIP() << skip_reason;
    deadline = seconds_from_now(seconds_);
}

Deadline answer_deadline(Deadline deadline)
{
    return std::min(deadline, seconds_from_now(answer_time()));
}

Deadline answer_deadline_after(const ::testing::AssertionResult &so_far, Deadline deadline)
{
    return so_far ? answer_deadline(deadline) : seconds_from_now(0);
}

Deadline RelayRun::soon() const
{
    return answer_deadline(deadline);
}

Deadline RelayRun::soon_after(const ::testing::AssertionResult &so_far) const
{
    return answer_deadline_after(so_far, deadline);
}

static std::string escaped(const std::string &bytes, std::size_t from, std::size_t most = 24)
{
    std::string text;
    for (std::size_t i = from; i < bytes.size() && i < from + most; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        char piece[8];
        std::snprintf(piece, sizeof piece, byte >= 0x20 && byte < 0x7f ? "%c" : "\\x%02x", byte);
        text += piece;
    }
    return text;
}

std::string printed(const std::string &output)
{
    const std::size_t head = 160, tail = 80;
    std::string shown = "\"" + escaped(output, 0, head) + "\"";
    if (output.size() > head + tail)
        shown += " ... \"" + escaped(output, output.size() - tail, tail) + "\"";
    shown += " (" + std::to_string(output.size()) + " bytes";
    return shown + (output.size() > head + tail ? "; the first 160 and the last 80 shown)" : ")");
}

// The status lines, without their line ends, and each as this platform's
// text mode writes it.
static const std::vector<std::pair<std::string, std::string>> &status_lines()
{
    static const std::vector<std::pair<std::string, std::string>> lines = [] {
        std::vector<std::pair<std::string, std::string>> made;
        for (const std::string line : {RELAY_PIPE_HANDLE_OK, RELAY_PIPE_HANDLE_NOT_OK,
                                       RELAY_CLIENT_CONNECTED, RELAY_CLIENT_CONNECTION_FAILED,
                                       RELAY_SHUTTING_DOWN})
            made.emplace_back(line.substr(0, line.size() - 1), as_console_text(line));
        return made;
    }();
    return lines;
}

std::string line_end_fault(const std::string &output)
{
    const std::string console_end = as_console_text("\n");
    const std::string other_end = console_end == "\n" ? "\r\n" : "\n";
    for (const auto &[words, line] : status_lines())
        for (std::size_t at = output.find(words); at != std::string::npos;
             at = output.find(words, at + 1)) {
            const std::size_t end = at + words.size();
            if ((at == 0 || output[at - 1] == '\n') &&
                output.compare(end, other_end.size(), other_end) == 0 &&
                output.compare(end, console_end.size(), console_end) != 0)
                return "its line \"" + words + "\" ends in " +
                       (other_end == "\n" ? "LF alone, where Windows' text mode writes CR LF: its "
                                            "standard output is not in text mode"
                                          : "CR LF, where a Linux program writes LF alone");
        }
    return {};
}

// The line of `text` that holds byte `at`.
static std::string line_at(const std::string &text, std::size_t at)
{
    const std::size_t start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const std::size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

static bool is_status_line(const std::string &words)
{
    return std::any_of(status_lines().begin(), status_lines().end(),
                       [&](const auto &line) { return line.first == words; });
}

std::string how_it_differs(const std::string &actual, const std::string &expected)
{
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const std::size_t from = at - std::min<std::size_t>(at, 16);
    std::string said = "first difference at byte " + std::to_string(at) + ": expected \"" +
                       escaped(expected, from, 48) + "\", it printed \"" +
                       escaped(actual, from, 48) + "\"";
    if (at == actual.size())
        said += " and no more";
    const std::string ends = line_end_fault(actual);
    if (!ends.empty())
        return said + "; " + ends;
    const std::string wanted = line_at(expected, at), got = line_at(actual, at);
    const std::size_t next = expected.find('\n', at);
    const std::string after = next == std::string::npos ? "" : line_at(expected, next + 1);
    if (at < actual.size() && is_status_line(wanted) && got == after)
        return said + "; the line \"" + wanted + "\" is missing";
    if (at < actual.size() && is_status_line(got) && got != wanted)
        return said + "; it printed the line \"" + got + "\" where \"" + wanted + "\" belongs";
    if (at < actual.size() && is_status_line(wanted))
        return said + "; it printed \"" + got + "\" where itm-relay prints \"" + wanted + "\"";
    return said;
}

std::string shown(const ChildProcess &program)
{
    return printed(program.output()) +
           (program.expected().empty() ? "" : "; " + how_it_differs(program.output(),
                                                                   program.expected()));
}

::testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; " << how_it_differs(actual, expected);
}

// Starting a relay takes no longer than start_seconds, however long the
// test. Once a relay has spent that without a word or a pipe, each
// later one of the run gets only the answer time for them: a relay that
// hangs before its pipe then fails a self-test in minutes, not an hour.
static bool relay_made_no_pipe = false;
static bool relay_listened = false;

bool a_relay_listened()
{
    return relay_listened;
}

// ctest's run starts a test program for each test: they share what the run
// has seen through its state's folder.
static bool the_run_has_seen(const std::string &fact)
{
    const char *state = std::getenv("ITM_RELAY_RUN_STATE");
    return state != nullptr && path_exists(std::string(state) + "/" + fact);
}

static void note_for_the_run(const std::string &fact)
{
    if (const char *state = std::getenv("ITM_RELAY_RUN_STATE")) {
        make_folder(state);
        write_file(std::string(state) + "/" + fact, "");
    }
}

static bool a_relay_of_the_run_made_no_pipe()
{
    return relay_made_no_pipe || the_run_has_seen(made_no_pipe_fact);
}

// Whether a relay of this process said nothing and made no pipe by then.
static bool a_relay_was_silent = false;

static void note_that_a_relay_made_no_pipe(bool silent = false)
{
    relay_made_no_pipe = true;
    a_relay_was_silent = a_relay_was_silent || silent;
    note_for_the_run(made_no_pipe_fact);
}

// Whether a test of the run has failed, which this process has learnt.
static bool the_run_failed = false;

double answer_time()
{
    return the_run_failed ? answer_seconds_after_a_failure : answer_seconds;
}

// scripts/test_results.py knows a failure after these words for one that
// may owe itself to the shorter time.
static void learn_that_the_run_failed()
{
    the_run_failed = true;
    char said[200];
    std::snprintf(said, sizeof said,
                  "(A test of this run has failed, so from here on the relay gets %g s, not %g s, "
                  "for what a good relay answers at once.)\n",
                  answer_time(), answer_seconds);
    show(said);
}

bool the_run_has_failed()
{
    if (!the_run_failed && the_run_has_seen(test_failed_fact))
        learn_that_the_run_failed();
    return the_run_failed;
}

namespace {

// Learns of a failure in the run's other test programs as each test
// starts, and of this one's own at once, and tells them.
class FailedTestsShortenTheRest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override
    {
        current_test = full_name(test);
        the_run_has_failed();
    }
    // A test that another program took the name from says nothing of the
    // relay, so the relay keeps its time after it. (Google Test holds its
    // lock here, so the test is the one that OnTestStart saw.)
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (tests_refused_the_name.count(current_test) > 0)
            return;
        if (result.failed() && !the_run_failed) {
            note_for_the_run(test_failed_fact);
            learn_that_the_run_failed();
        }
    }
    std::string current_test;
};

} // namespace

static void shorten_answers_after_a_failed_test()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailedTestsShortenTheRest);
}

Deadline relay_start_deadline(Deadline deadline)
{
    return a_relay_of_the_run_made_no_pipe()
               ? answer_deadline(deadline)
               : std::min(deadline, seconds_from_now(start_seconds));
}

bool a_relay_made_no_pipe()
{
    return relay_made_no_pipe;
}

// The first relay of this process that ended before its pipe, with its
// status, the first line of the first that said what no relay says, and
// the first fault of one that made its pipe: a line end, or other words.
static int first_early_end = -1;
static std::string first_foreign_line;
static std::string first_fault_with_a_pipe;

static void note_a_fault_with_a_pipe(const std::string &fault)
{
    if (first_fault_with_a_pipe.empty())
        first_fault_with_a_pipe = fault;
}

std::string note_how_it_went(ChildProcess &relay, Deadline end_by)
{
    note_that_a_relay_made_no_pipe();
    // A crash's report (Windows') or debugger (Wine's) keeps a crashed
    // program a while, and Wine's prints pages on its output first; a
    // program that has printed more than those is still writing, not ending.
    const std::size_t most_pages = 1u << 20;
    // Words that are no relay's say enough; only an end at once is waited for.
    if (!begins_as_a_relay(relay))
        end_by = std::min(end_by, answer_deadline(end_by));
    const bool output_closed = relay.output_ended() ? relay.output().size() <= most_output_held
                                                    : relay.read_to_end(end_by, most_pages);
    const int status = relay.wait(output_closed ? end_by : seconds_from_now(0));
    std::string words;
    if (!begins_as_a_relay(relay)) {
        const std::string output = relay.output();
        std::string line = output.substr(0, output.find_first_of("\r\n"));
        if (line.size() > 120)
            line = line.substr(0, 120) + "...";
        if (first_foreign_line.empty())
            first_foreign_line = line;
        words = "it printed \"" + line + "\", which itm-relay never prints; ";
    }
    const std::string crash = crash_words(status);
    if (!crash.empty()) {
        note_crash(crash);
        return words + "it " + crash;
    }
    if (status != -1 && first_early_end == -1)
        first_early_end = status;
    return words + (status == -1 ? "it still runs"
                                 : "it ended, with status " + std::to_string(status));
}

std::string what_relays_did()
{
    if (!first_crash.empty())
        return "the relay " + first_crash;
    if (!first_fault_with_a_pipe.empty())
        return "the relay made its pipe, but " + first_fault_with_a_pipe;
    const std::string ended = first_early_end == -1
                                  ? "made no pipe"
                                  : "ended, with status " + std::to_string(first_early_end) +
                                        ", without making the pipe";
    if (!first_foreign_line.empty())
        return "the relay printed \"" + first_foreign_line + "\", which itm-relay never prints, and " +
               ended;
    if (first_early_end != -1)
        return "the relay " + ended;
    if (a_relay_was_silent)
        return "the relay ran, but said nothing and made no pipe in the " +
               std::to_string(static_cast<int>(start_seconds)) + " s that it was given";
    return {};
}

// A started relay prints its first line right after it has made its pipe.
// Until the pipe exists, the relay may still be starting, which a loaded
// machine can make slow; once it exists, the line has only moments to come.
static double slowest_start = 0;

double slowest_relay_start()
{
    return slowest_start;
}

::testing::AssertionResult relay_is_listening(ChildProcess &relay, Deadline deadline)
{
    if (!relay.started())
        return ::testing::AssertionFailure() << "the relay did not start: " << relay.start_failure();
    const Deadline called = Clock::now();
    const std::string ready = as_console_text(RELAY_PIPE_HANDLE_OK);
    Deadline answer_by = relay_start_deadline(deadline);
    // A pipe that exists before the relay has said a word may be another
    // program's; if the relay is then refused the name, it is.
    const bool pipe_before_a_word = relay.output().empty() && pipe_exists();
    bool pipe_seen = false;
    while (!relay.read_expected(ready, std::min(answer_by, seconds_from_now(0.05)))) {
        // Its pipe exists, and its line came at once, but ended otherwise;
        // the rest of a line end may be a moment behind.
        const std::string words = RELAY_PIPE_HANDLE_OK;
        if (!relay.output_agrees_with(ready) && relay.output().size() < ready.size() + 2 &&
            relay.output().rfind(words.substr(0, words.size() - 1), 0) == 0 &&
            relay.output().find('\n') == std::string::npos)
            relay.read_until("\n", answer_deadline(answer_by));
        const std::string ends = line_end_fault(relay.output());
        if (!ends.empty()) {
            relay_listened = true;
            note_a_fault_with_a_pipe(ends);
            return ::testing::AssertionFailure() << "the relay made its pipe, but " << ends
                                                 << "; it printed " << printed(relay.output());
        }
        if (!relay.output_agrees_with(ready) || relay.output_ended() || Clock::now() >= answer_by) {
            const bool silent = relay.output().empty() && !relay.output_ended() && !pipe_seen;
            if (silent)
                note_that_a_relay_made_no_pipe(true);
            if (refused_the_name_by_another(relay, pipe_seen || pipe_before_a_word))
                return name_taken();
            // A refusal of the name is the relay's own answer; an end or
            // other words before it are not.
            const bool went_wrong = !begins_as_a_relay(relay) ||
                                    (relay.output_ended() && relay.output() != refusal());
            // One that made its pipe, and runs, is a relay, whatever it said.
            if (went_wrong && (pipe_seen || pipe_exists()) && relay.wait(seconds_from_now(0)) == -1) {
                const std::string &said = relay.output();
                const std::string fault =
                    "its first line is \"" + escaped(said.substr(0, said.find_first_of("\r\n")), 0, 120) +
                    "\", where itm-relay prints \"pipe handle ok\"";
                relay_listened = true;
                note_a_fault_with_a_pipe(fault);
                return ::testing::AssertionFailure() << "the relay made its pipe, but " << fault
                                                     << "; it printed " << printed(said);
            }
            // One that made its pipe and said nothing is a relay that never says so.
            if (pipe_seen && relay.output().empty() && relay.wait(seconds_from_now(0)) == -1) {
                relay_listened = true;
                note_a_fault_with_a_pipe("it never said \"pipe handle ok\"");
            }
            return ::testing::AssertionFailure()
                   << "no \"pipe handle ok\" line" << (pipe_seen ? " though the pipe exists" : "")
                   << (silent ? " and no pipe: the relay runs but has not made its pipe" : "")
                   << "; the output was " << printed(relay.output())
                   << (went_wrong ? "; " + note_how_it_went(relay, relay_start_deadline(deadline))
                                  : "");
        }
        if (!pipe_seen && pipe_exists()) {
            pipe_seen = true;
            answer_by = answer_deadline(deadline);
        }
    }
    relay_listened = true;
    slowest_start = std::max(
        slowest_start, std::chrono::duration<double>(Clock::now() - called).count());
    return ::testing::AssertionSuccess();
}

static std::string runs_cut;

int runs_in_a_row(int runs, double start_seconds)
{
    // As many as fit in half a minute, ten at least.
    const int fit = std::max(10, static_cast<int>(30 / std::max(start_seconds, 1e-3)));
    if (fit >= runs)
        return runs;
    runs_cut = std::to_string(fit) + " runs in a row stood in for " + std::to_string(runs);
    return fit;
}

std::string what_a_slow_start_cost()
{
    if (slowest_start < slow_start_seconds)
        return {};
    char took[120];
    std::snprintf(took, sizeof took, "the relay took up to %.1f s to make its pipe", slowest_start);
    return std::string(took) + (runs_cut.empty() ? "" : ", so " + runs_cut);
}

::testing::AssertionResult read_while_they_run(ChildProcess &relay,
                                               const std::vector<ChildProcess *> &clients,
                                               Deadline deadline,
                                               const std::function<bool(Deadline)> &read,
                                               bool flowing)
{
    const std::string connected = as_console_text(RELAY_CLIENT_CONNECTED);
    Deadline give_up_by = deadline;
    bool clients_ended = false;
    // Each answer time must bring its share of the floor.
    const double window = answer_time();
    const auto floor = static_cast<std::size_t>(flow_floor * (window / answer_seconds));
    Deadline window_ends = seconds_from_now(window);
    std::size_t window_starts_at = relay.output().size();
    for (;;) {
        if (read(std::min(give_up_by, seconds_from_now(0.05))))
            return ::testing::AssertionSuccess();
        if (!relay.last_read_timed_out())
            return ::testing::AssertionFailure()
                   << "the relay's output parted from what was expected, or ended: it printed "
                   << shown(relay);
        if (Clock::now() >= give_up_by)
            return ::testing::AssertionFailure()
                   << "the relay did not print what was expected in time; it printed "
                   << shown(relay);
        if (!clients_ended &&
            std::all_of(clients.begin(), clients.end(), [](ChildProcess *client) {
                return client->wait(seconds_from_now(0)) != -1;
            })) {
            clients_ended = true;
            give_up_by = answer_deadline(deadline);
        }
        if (!flowing && relay.output().find(connected) != std::string::npos) {
            flowing = true;
            window_ends = seconds_from_now(window);
            window_starts_at = relay.output().size();
        }
        if (flowing && Clock::now() >= window_ends) {
            const std::size_t brought = relay.output().size() - window_starts_at;
            if (!clients_ended && brought < floor)
                return ::testing::AssertionFailure()
                       << "the relay printed only " << brought << " bytes in " << window
                       << " s while its client had more to write, which a relay that has "
                          "stopped or gone slow does; it printed "
                       << printed(relay.output());
            // What the clients left in the pipe, a loaded machine may still be
            // bringing: while it comes as a stream does, it gets its time.
            if (clients_ended && brought >= floor)
                give_up_by = answer_deadline(deadline);
            window_ends = seconds_from_now(window);
            window_starts_at = relay.output().size();
        }
    }
}

::testing::AssertionResult read_answer(ChildProcess &relay, const std::string &expected,
                                       Deadline deadline)
{
    Deadline answer_by = deadline;
    std::size_t seen = relay.output().size();
    while (!relay.read_expected(expected, std::min(answer_by, seconds_from_now(0.05)))) {
        if (!relay.last_read_timed_out() || Clock::now() >= answer_by)
            return ::testing::AssertionFailure()
                   << (relay.last_read_timed_out() ? "the program stopped short of what was "
                                                     "expected; it printed "
                                                   : "the program printed ")
                   << shown(relay);
        if (relay.output().size() > seen) {
            seen = relay.output().size();
            answer_by = answer_deadline(deadline);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult connect_once_listening(PipeClient &client, ChildProcess &starter,
                                                  const std::function<bool()> &listening,
                                                  Deadline deadline,
                                                  const std::function<bool()> &parted)
{
    bool said_listening = false;
    bool pipe_seen = false;
    Deadline connect_by = relay_start_deadline(deadline);
    const Deadline refusals_count_from = seconds_from_now(answer_seconds);
    // Not before: until the relay holds the name, another program may.
    while (!said_listening || !client.connect()) {
        const int status = starter.wait(seconds_from_now(0));
        // What it started is gone with it: a pipe now is another program's.
        if (status != -1 && served_by_another(starter))
            return name_taken();
        if (status != -1)
            return ::testing::AssertionFailure()
                   << "what was to serve the pipe ended, with status " << status
                   << ", and its pipe took no client"
                   << (said_listening ? "" : "; " + note_how_it_went(starter, seconds_from_now(0)));
        if (!said_listening && listening()) {
            said_listening = true;
            connect_by = answer_deadline(deadline);
        }
        // A pipe that exists, before a word, leaves only moments for the word,
        // or, where it is another program's, for the refusal that a relay
        // then says.
        if (!said_listening && !pipe_seen && pipe_exists()) {
            pipe_seen = true;
            connect_by = std::min(connect_by, std::max(answer_deadline(deadline),
                                                       std::min(deadline, refusals_count_from)));
        }
        if (!said_listening && parted && parted())
            return ::testing::AssertionFailure()
                   << "what was to serve the pipe said what no relay says; "
                   << note_how_it_went(starter, answer_deadline(deadline));
        // A loop starts its relay again until the name is free: a refusal
        // that lasts the answer time is another program's doing.
        if (!said_listening && Clock::now() >= refusals_count_from &&
            !starter.output().empty() && refused_the_name_by_another(starter))
            return name_taken();
        if (Clock::now() >= connect_by) {
            // A pipe while the relay was refused the name is another program's.
            if (!said_listening && pipe_seen && !starter.output().empty() &&
                refused_the_name_by_another(starter))
                return name_taken();
            if (!said_listening && !pipe_seen)
                note_that_a_relay_made_no_pipe(true);
            return ::testing::AssertionFailure()
                   << (said_listening ? "the pipe took no client though it exists"
                       : pipe_seen    ? "nothing said that the pipe exists, though it does"
                                      : "nothing said that the pipe exists");
        }
        sleep_seconds(0.01);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ends_having_relayed(ChildProcess &relay, const std::string &relayed,
                                               Deadline answer_by)
{
    const std::string expected = full_run_output(relayed);
    // Past the expected output, one more byte is already a fault.
    if (relay.read_expected(expected, answer_by) && relay.read_to_end(answer_by, expected.size())) {
        const int status = relay.wait(answer_by);
        if (status != 0)
            return ::testing::AssertionFailure() << "the relay's exit status is " << status;
    } else if (relay.output_agrees_with(expected) && relay.output().size() <= expected.size() &&
               !relay.output_ended()) {
        return ::testing::AssertionFailure() << "the relay did not end; it printed "
                                             << printed(relay.output());
    }
    return same_bytes(relay.output(), expected);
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
    return ends_having_relayed(relay, text, answer_deadline(deadline));
}

::testing::AssertionResult command_feeds_the_relay(const std::vector<std::string> &command,
                                                   const std::string &relayed, Deadline deadline,
                                                   const std::string &folder)
{
    Relay relay;
    ::testing::AssertionResult listening = relay_is_listening(relay, deadline);
    if (!listening)
        return listening;
    ChildProcess::Options options = ChildProcess::Options::with_output(ChildProcess::Output::discarded);
    options.working_directory = folder;
    ChildProcess client(command[0], {command.begin() + 1, command.end()}, options);
    if (!client.started())
        return ::testing::AssertionFailure() << "the client did not start: " << client.start_failure();
    // Starting the client may take long; once it has ended, the relay ends at once.
    const ::testing::AssertionResult kept_up = read_while_they_run(
        relay, {&client}, deadline,
        [&](Deadline by) { return relay.read_expected(run_output_up_to(relayed), by); });
    const int client_status = client.wait(answer_deadline_after(kept_up, deadline));
    ::testing::AssertionResult relayed_whole =
        ends_having_relayed(relay, relayed, answer_deadline_after(kept_up, deadline));
    if (relayed_whole && client_status != 0)
        return ::testing::AssertionFailure() << "the client's exit status is " << client_status;
    return relayed_whole;
}

void readme_lines_feed_the_relay(const std::string &readme_name, const std::string &readme,
                                 bool for_cmd, const std::vector<std::string> &shell,
                                 const std::string &folder, const std::string &trace,
                                 Deadline deadline)
{
    ASSERT_TRUE(write_file(folder + "/trace.txt", trace));
    int lines = 0;
    for (const ClientLine &client : readme_client_lines(readme, trace)) {
        if (client.for_cmd != for_cmd)
            continue;
        ++lines;
        ASSERT_TRUE(client.known) << readme_name << " gives a line that this test does not know: "
                                  << client.line;
        std::vector<std::string> command = shell;
        command.push_back(client.line);
        EXPECT_TRUE(command_feeds_the_relay(command, client.relayed, deadline, folder))
            << client.line;
    }
    EXPECT_GE(lines, 2) << readme_name << " no longer gives a line for a word and one for a file";
}
