// Test-side platform layer: start programs, read their output against a
// deadline, and open the relay's pipe as the debugging tool does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline seconds_from_now(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(seconds));
}

// Paths are UTF-8 strings everywhere in the tests, so that a folder may
// have any name that the platform allows; on Windows they go to the wide
// ("W") calls.
#ifdef _WIN32
std::vector<std::string> utf8_arguments(int argc, wchar_t **argv);
#endif
// Writes UTF-8 text to standard output so that a console shows it whole.
void show(const std::string &text);

// The path of a program built beside the running test.
std::string sibling_program(const std::string &file_name);
// A folder of this process's own in the system's temporary folder, for the
// files that tests write, made on first use and removed with all it holds
// when the process ends: a self-test leaves nothing in the user's folders.
// Empty where none can be made; scratch_folder_problem() then says why.
const std::string &scratch_folder();
std::string scratch_folder_problem();
// The setting that names the system's temporary folder here, as a user
// would set it: on Windows TMP where it is set, as Windows reads it first,
// else TEMP.
std::string temporary_folder_setting();
// The path of the running test itself, for starting it again as a client.
std::string own_program();
// `path` made absolute against the current folder.
std::string full_path(const std::string &path);
// Why `path` cannot be a relay to start: nothing there, a folder, unreadable,
// not a program. Empty when it can.
std::string why_not_a_program(const std::string &path);
// Why `path`, a file, is a program that unpacking or a download cut short
// (empty, or shorter than its header says), as opposed to no program at
// all; empty where it is whole. Windows only: elsewhere always empty.
std::string why_damaged(const std::string &path);
// Why the platform will not start `program`, found by starting it once as
// the tests do and ending it at once: its reason in its own words, with its
// error number, and what to do about it. Both empty where it starts.
struct RefusedStart {
    std::string reason;
    std::string advice;
};
RefusedStart why_it_does_not_start(const std::string &program);
// The version that `program` names of itself (on Windows, its version
// resource's file version), or "" where it names none.
std::string program_version(const std::string &program);

bool make_folder(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
// The file's bytes, at most `most` of them, or "" where it cannot be read.
std::string read_file(const std::string &path, std::size_t most = std::string::npos);
bool copy_file(const std::string &from, const std::string &to);
bool remove_file(const std::string &path);
// Removes the folder with all it holds.
bool remove_folder(const std::string &folder);
bool path_exists(const std::string &path);
// How long ago `path` last changed (for a folder, its entries), or -1 where
// there is nothing there; and a test's means to make it look older.
double seconds_since_changed(const std::string &path);
bool set_changed_seconds_ago(const std::string &path, double seconds);
// The names in `folder` (with or without a separator at its end), without
// "." and "..", or none where it cannot be listed.
std::vector<std::string> folder_entries(const std::string &folder);

// What the runtime makes of text on standard output: LF becomes CR LF on Windows.
std::string as_console_text(const std::string &text);

void sleep_seconds(double seconds);

// Gives this process, and all it starts, the relay's pipe name to themselves,
// so that a relay the user runs beside the tests neither gets test clients
// nor holds the name. False, with the reason, where another program holds it.
bool keep_pipe_name_private(std::string &why_not);

#ifndef _WIN32
// What keep_pipe_name_private does, for the pipe's name, where no network
// namespace may be made: waits until no other test program of the machine,
// of any build or user, has the turn for the name, and keeps it for this
// process and those it starts, which learn that they have it from this
// variable.
bool wait_for_the_turn(const std::string &name, std::string &why_not);
constexpr const char *turn_held_by_a_caller = "ITM_RELAY_TESTS_HOLD_THE_TURN";
#endif

// Ties every program that this process starts, and what they start, to its
// end, however it ends: on Windows a job that kills them on close holds it,
// where Windows lets it join one (elsewhere each dies with its parent).
void tie_programs_to_this_run();

// Whether no other self-test of itm-relay runs on this machine: the first
// to ask is the one until it ends. Two would take the pipe's name from each
// other between their tests.
bool only_self_test_running();

// Whether some program serves the relay's pipe now; it opens no connection.
bool pipe_exists();

// What a program's exit status says of a crash, as "crashed: access
// violation, 0xC0000005" (Windows) or "crashed: signal 11, Segmentation
// fault" (POSIX); "" for a status that is no crash, or -1 (still running).
std::string crash_words(int exit_status);

// No test compares more than a few MiB of one program's output at once, so
// a program that floods its output stops being read past this many bytes:
// its test fails instead of holding gigabytes.
constexpr std::size_t most_output_held = 64u << 20;

// Notes the started program `id` in the scratch folder, whence the next
// test program ends it if this one is killed before it can, if it is still
// the same process: the one whose identity, its start time, is the same
// ("" where none of that id runs).
void note_started(long id);
std::string process_identity(long id);
// The file of a scratch folder where note_started() notes them.
constexpr const char *started_programs = "started-programs.txt";

// A started program. It is killed and reaped when the object goes, at the
// latest, and it dies with the test that started it however that ends.
class ChildProcess {
public:
    enum class Output { piped, discarded, to_file };
    struct Options {
        Output output = Output::piped;
        std::string output_file; // for Output::to_file
        // Standard error goes to this file; without one it is the test's own.
        std::string error_file;
        // Runs the program as this user and group, which takes root. POSIX only.
        long uid = -1;
        long gid = -1;
        // POSIX: the child runs this in place of the program, with its streams
        // set up, and exits with what it returns.
        std::function<int()> run_instead;
        // The program's current folder; empty for the test's own.
        std::string working_directory;
        // Windows: the size of the piped output's buffer. With 0, each of the
        // program's writes waits until the test reads it.
        unsigned long output_buffer = 1ul << 20;

        static Options with_output(Output output, const std::string &output_file = {})
        {
            Options options;
            options.output = output;
            options.output_file = output_file;
            return options;
        }
    };

    // On Windows each argument goes into the command line as it stands, so
    // the caller quotes one that holds spaces.
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 Output output = Output::piped, const std::string &output_file = {});
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const Options &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const;
    // Why the program did not start, for a test's message, and the
    // platform's error number for it (0 where it started).
    const std::string &start_failure() const { return start_failure_; }
    unsigned long start_error() const { return start_error_; }
    // Reads until the output holds `text`; false if the deadline came first.
    bool read_until(const std::string &text, Deadline deadline);
    // Reads until the output begins with `expected`, and stops as soon as it
    // no longer can: false once another byte came where an expected one
    // belongs, at the end of the output, or at the deadline.
    bool read_expected(const std::string &expected, Deadline deadline);
    // True while every byte read so far is the one `expected` has there.
    bool output_agrees_with(const std::string &expected) const;
    // What the last read_expected() that failed waited for, as far as the
    // output went and a little further, for a test's message; "" after one
    // that succeeded.
    const std::string &expected() const { return expected_; }
    // Reads until at least `size` bytes have come; false at the deadline or end of file.
    bool read_at_least(std::size_t size, Deadline deadline);
    // Reads until end of file; false if the deadline came first, or once
    // the output holds more than `most` bytes, or than most_output_held.
    bool read_to_end(Deadline deadline, std::size_t most = std::string::npos);
    const std::string &output() const { return output_; }
    // True once the program's output has reached its end, or has grown past
    // most_output_held, which ends the reading too.
    bool output_ended() const { return output_ended_; }
    // True when the last read waited until its deadline for more.
    bool last_read_timed_out() const { return last_read_ == Read::timeout; }
    // True while the program has written output that the test has not read,
    // without reading it: a program whose unbuffered output waits for the
    // test has got as far as that write.
    bool output_waiting() const;
    // Hands over what has been read so far and forgets it.
    std::string take_output()
    {
        std::string taken;
        taken.swap(output_);
        return taken;
    }
    // Stops reading: the program's standard output loses its reader.
    void close_output();
    // The exit status, or -1 if the program still runs at the deadline.
    int wait(Deadline deadline);
    void kill();
    // Kills the program alone, as a crash or a user ending it from outside
    // would, and leaves what it started to its own ties to it.
    void kill_alone();
    // Processor time the program has used so far, or in all once it has ended.
    double cpu_seconds() const;
    // The system's id of the running process, for reading what the system
    // reports on it; -1 once the process has been reaped.
    long process_id() const;
    // How many programs have run in the program's job so far, itself and
    // all that it started (Windows); -1 where that is not counted.
    long programs_started() const;
    // SIGINT (POSIX only).
    void interrupt();

    struct Native;

private:
    enum class Read { data, end, timeout };
    // One read of what the program wrote, by the platform's means.
    Read read_some(Deadline deadline);
    Read read_more(Deadline deadline);

    std::unique_ptr<Native> native_;
    std::string output_;
    std::string expected_;
    std::string start_failure_;
    unsigned long start_error_ = 0;
    bool output_ended_ = false;
    Read last_read_ = Read::data;
    Deadline last_deadline_{};
    int exit_status_ = -1;
};

// One client of the relay's pipe, in this process.
class PipeClient {
public:
    PipeClient();
    ~PipeClient();
    PipeClient(const PipeClient &) = delete;
    PipeClient &operator=(const PipeClient &) = delete;

    // False when the pipe is missing or refuses the client.
    bool connect();
    bool write(const std::string &bytes);
    void close();

    struct Native;

private:
    std::unique_ptr<Native> native_;
};
