#include "test_platform.h"

#include "abstract_socket.h"
#include "relay_pipe_name.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct ChildProcess::Native {
    pid_t pid = -1; // -1 once reaped
    // Stays true after the program has ended, so started() tells whether it ever ran, not whether
    // it runs now.
    bool ran = false;
    // Read end of the program's output pipe, owned here; -1 when the output is not piped or has
    // been closed.
    int output = -1;
    // Filled by wait() from the usage that comes with the exit status, because /proc no longer
    // lists a reaped process.
    double cpu_seconds_at_exit = -1;
};

struct PipeClient::Native {
    int socket = -1;
};

std::string own_program()
{
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

std::string sibling_program(const std::string &file_name)
{
    const std::string self = own_program();
    // "/b/tests/run" keeps its first 9 characters, "/b/tests/". Without a slash, rfind gives npos,
    // npos + 1 wraps to 0, and the bare file name is returned.
    return self.substr(0, self.rfind('/') + 1) + file_name;
}

// Writes all of `bytes`; false once the reader has gone, which makes the
// write fail rather than the test die of SIGPIPE.
static bool write_all(int descriptor, const std::string &bytes)
{
    // Being static, this runs once, at the first call that gets here, and changes the whole
    // process from then on. Children inherit an ignored signal, which is why run_child() resets
    // it.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    if (descriptor < 0)
        return false;
    std::size_t done = 0;
    // One write may take part of the bytes: of 10, perhaps 4 and then 6. An empty string returns
    // true without a write.
    while (done < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Setting the descriptor to -1 makes a second call harmless; closing the old number again could
// hit a file that has since been given it.
static void close_descriptor(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

std::string as_console_text(const std::string &text)
{
    return text;
}

void show(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    // Flushed at once, since standard output is buffered when it goes to a file or a pipe.
    std::fflush(stdout);
}

std::string full_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char folder[4096];
    // Joins without resolving "." or "..": "a/b" in "/t" becomes "/t/a/b". If the current folder
    // cannot be told, the path comes back unchanged.
    return getcwd(folder, sizeof folder) ? std::string(folder) + "/" + path : path;
}

std::string why_not_a_program(const std::string &path)
{
    struct stat status;
    // stat follows links, so a link whose target is gone counts as nothing there.
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "there is nothing at that path"
                                                   : std::string("it cannot be read: ") +
                                                         std::strerror(errno);
    // This must come before the access check: on a folder, X_OK means permission to enter it, so a
    // folder would pass as a program.
    if (S_ISDIR(status.st_mode))
        return "it is a folder, not a program";
    if (access(path.c_str(), X_OK) != 0)
        return "it is not a program that may be run";
    return {};
}

RefusedStart why_it_does_not_start(const std::string &program)
{
    // The constructor returns only when the exec has succeeded or failed, so started() is settled
    // here. The destructor then kills the program on the way out.
    ChildProcess child(program, {}, ChildProcess::Output::discarded);
    if (child.started())
        return {};
    return {child.start_failure(), ""};
}

std::string program_version(const std::string &)
{
    return {};
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary);
    // The flush comes before the result is tested, so an error that shows only when the bytes
    // reach the system counts too. keep_pipe_name_private() needs this, as the kernel refuses a
    // bad id map at the write.
    return static_cast<bool>(file << bytes << std::flush);
}

std::string read_file(const std::string &path, std::size_t most)
{
    std::ifstream file(path, std::ios::binary);
    std::string bytes;
    char buffer[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so the loop goes
    // by gcount. A file of 70000 bytes comes as 65536, then 4464, then 0.
    while (bytes.size() < most && file.read(buffer, sizeof buffer).gcount() > 0)
        bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Whole buffers are read, so the text may have grown past `most`: with a limit of 100, up to
    // 65536 bytes are read and cut to 100 here.
    return bytes.substr(0, most);
}

bool remove_file(const std::string &path)
{
    // On POSIX, std::remove also takes away an empty folder.
    return std::remove(path.c_str()) == 0;
}

// The self-test, which asks, runs on Windows.
std::string why_damaged(const std::string &)
{
    return {};
}

double seconds_since_changed(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return -1;
    return std::difftime(std::time(nullptr), status.st_mtime);
}

bool set_changed_seconds_ago(const std::string &path, double seconds)
{
    const double then = static_cast<double>(std::time(nullptr)) - seconds;
    const struct timespec times[2] = {{static_cast<time_t>(then), 0}, {static_cast<time_t>(then), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string temporary_folder_setting()
{
    return "TMPDIR";
}

std::string temporary_folder(std::string &)
{
    const char *temporary = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. A value that already ends in a slash gets a second one,
    // which path lookup ignores.
    return std::string(temporary && *temporary ? temporary : "/tmp") + "/";
}

std::string new_scratch_folder(const std::string &temporary, const std::string &prefix,
                               std::string &why_not)
{
    std::string folder = temporary + prefix + "XXXXXX";
    // mkdtemp replaces the six X's in place, so `folder` holds the real name afterwards. The
    // folder is created for this user alone.
    if (mkdtemp(&folder[0]))
        return folder;
    why_not = "no folder could be made as " + folder + ": " + std::strerror(errno);
    return {};
}

// Holds the lock on the in-use file for as long as it stays open. There is one such file per
// process.
static int held_file = -1;

// The lock goes with the process however it ends. It is taken before the
// file has its name, so that no other process can find the file unlocked.
bool hold_new_file(const std::string &path)
{
    const std::string unnamed = path + ".new";
    // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep
    // the file locked after the test itself had gone.
    held_file = open(unnamed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The lock belongs to the open file and not to its name, so it survives the rename.
    if (held_file >= 0 && flock(held_file, LOCK_EX) == 0 && rename(unnamed.c_str(), path.c_str()) == 0)
        return true;
    close_descriptor(held_file);
    return false;
}

void let_go_of_held_file()
{
    close_descriptor(held_file);
}

bool held_by_none(const std::string &path)
{
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a held file fail at once instead of waiting for its owner. A file that cannot
    // be opened also gives false, so a scratch folder without an in-use file is left alone. A lock
    // gained here goes with the close below.
    const bool free = file >= 0 && flock(file, LOCK_EX | LOCK_NB) == 0;
    close_descriptor(file);
    return free;
}

bool pipe_exists()
{
    std::ifstream sockets("/proc/net/unix");
    // The kernel lists abstract names with a leading "@" at the end of the line. The space before
    // it forces a match of the whole name and not of the tail of a longer one.
    const std::string held = " @" + relay_socket_name();
    for (std::string line; std::getline(sockets, line);)
        if (line.size() >= held.size() &&
            line.compare(line.size() - held.size(), held.size(), held) == 0)
            return true;
    return false;
}

// Where no namespace of our own may be made, the name is the machine's, so
// every test program that serves it, of any build or user, waits its turn:
// the one that holds the abstract socket @itm-relay-tests-turn-NAME has it,
// until it ends, and the programs it starts have it with it.
// As long as ctest lets a test of a preset run.
static const double longest_turn_seconds = 600;

bool wait_for_the_turn(const std::string &name, std::string &why_not)
{
    if (std::getenv(turn_held_by_a_caller))
        return true;
    sockaddr_un address;
    const socklen_t length = abstract_socket_address("itm-relay-tests-turn-" + name, address);
    const int turn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Deadline deadline = seconds_from_now(longest_turn_seconds);
    int error = turn < 0 ? errno : 0;
    while (!error && ::bind(turn, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        if (errno != EADDRINUSE) {
            error = errno;
        } else if (Clock::now() >= deadline) {
            why_not = "no network namespace may be made here, and another test run has had @" +
                      name + " for " + std::to_string(int(longest_turn_seconds)) +
                      " s; let it end first";
            return false;
        }
        sleep_seconds(0.02);
    }
    if (error) {
        why_not = std::string("could not wait for the turn at @") + name + ": " +
                  std::strerror(error);
        return false;
    }
    ::setenv(turn_held_by_a_caller, "1", 1);
    return true;
}

// An abstract socket name belongs to a network namespace, so one of our own
// hides every relay socket outside it. Root can have one at once; other users
// through a user namespace of their own, in which they keep their ids.
bool keep_pipe_name_private(std::string &why_not)
{
    if (unshare(CLONE_NEWNET) == 0)
        return true;
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        if (write_file("/proc/self/setgroups", "deny") &&
            write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
            write_file("/proc/self/gid_map", gid + " " + gid + " 1"))
            return true;
        why_not = "could not map our user into a namespace of our own";
        return false;
    }
    if (!wait_for_the_turn(relay_socket_name(), why_not))
        return false;
    if (!pipe_exists())
        return true;
    why_not = "another process serves @" + relay_socket_name() + "; stop it first";
    return false;
}

// Each program dies with its parent, by its parent-death signal.
void tie_programs_to_this_run() {}

// Each run has the pipe's name to itself in a namespace of its own
// (keep_pipe_name_private), so that no two runs here can meet.
bool only_self_test_running()
{
    return true;
}

// What a child that could not run its program reports through its status pipe.
struct StartFailure {
    // Long enough for the step names passed below, the longest being "set up its streams" with 18
    // characters. The zeroed struct and the bound of size - 1 keep it terminated.
    char step[24];
    int error;
};

[[noreturn]] static void report_start_failure(int status_pipe, const char *step)
{
    StartFailure failure{};
    std::strncpy(failure.step, step, sizeof failure.step - 1);
    failure.error = errno;
    (void)!::write(status_pipe, &failure, sizeof failure);
    // _exit runs no static destructors. A normal exit here would run the child's copy of the
    // test's, and the one for the scratch folder would delete the folder that the test is still
    // using.
    _exit(127);
}

// In the child, between fork and exec: the standard streams, then the user,
// then the program. Files are opened before the user changes, with the
// test's own rights.
[[noreturn]] static void run_child(const std::string &program, std::vector<char *> &argv,
                                   const ChildProcess::Options &options, int output,
                                   int status_pipe, pid_t test)
{
    // The program dies with the test however the test ends, so that no
    // relay outlives it holding the pipe. In a process group of its own,
    // kill() ends whatever it started too, such as the programs of a shell line.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test || setpgid(0, 0) != 0)
        report_start_failure(status_pipe, "tie to the test");
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A negative `output` means that it is not piped; otherwise it is the write end of the
    // parent's pipe.
    if (output < 0)
        output = options.output == ChildProcess::Output::to_file
                     ? open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                     : open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int error = options.error_file.empty()
                          ? 2
                          : open(options.error_file.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (input < 0 || output < 0 || error < 0)
        report_start_failure(status_pipe, "open its streams");
    // Done after the files are opened, so their relative paths count from the test's folder, while
    // a relative program path with a slash counts from the new one.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
        report_start_failure(status_pipe, "enter its folder");
    // The test ignores SIGPIPE; the program gets the default.
    if (std::signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        report_start_failure(status_pipe, "reset SIGPIPE");
    const auto uid = static_cast<uid_t>(options.uid);
    // Without a gid, the uid's number serves as the group: uid 1000 alone gives group 1000.
    const auto gid = static_cast<gid_t>(options.gid >= 0 ? options.gid : options.uid);
    if (options.uid >= 0 && (uid != geteuid() || gid != getegid())) {
        // Groups go first and the user last, because once root has been given up the process may
        // no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            report_start_failure(status_pipe, "change its user");
        // A change of user clears the parent-death signal.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test)
            report_start_failure(status_pipe, "tie to the test");
    }
    // dup2 onto itself keeps close-on-exec, so clear it on all three afterwards.
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0 ||
        fcntl(0, F_SETFD, 0) != 0 || fcntl(1, F_SETFD, 0) != 0 || fcntl(2, F_SETFD, 0) != 0)
        report_start_failure(status_pipe, "set up its streams");
    // No exec happens on this path to close the status pipe, so it is closed by hand; otherwise
    // the constructor would block until the function had finished.
    if (options.run_instead) {
        ::close(status_pipe);
        // _exit does not flush stdio, so the function must flush what it has buffered.
        _exit(options.run_instead());
    }
    // Searches PATH when the name has no slash, and returns only on failure.
    execvp(program.c_str(), argv.data());
    report_start_failure(status_pipe, "run");
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const Options &options)
    : native_(new Native)
{
    int output[2] = {-1, -1};
    // The child writes to this pipe only if it fails before its program
    // runs; a successful exec closes it empty.
    int start_status[2] = {-1, -1};
    if ((options.output == Output::piped && pipe2(output, O_CLOEXEC) != 0) ||
        pipe2(start_status, O_CLOEXEC) != 0) {
        start_failure_ = std::string("could not make a pipe: ") + std::strerror(errno);
        for (int &end : output)
            close_descriptor(end);
        return;
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t test = getpid();
    native_->pid = fork();
    if (native_->pid == 0)
        run_child(program, argv, options, output[1], start_status[1], test);
    ::close(start_status[1]);
    StartFailure failure{};
    ssize_t count;
    while ((count = read(start_status[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(start_status[0]);
    if (native_->pid < 0)
        start_failure_ = std::string("fork failed: ") + std::strerror(errno);
    if (native_->pid > 0 && count > 0) {
        start_failure_ = std::string(program) + " could not " + failure.step + ": " +
                         std::strerror(failure.error);
        start_error_ = static_cast<unsigned long>(failure.error);
        kill(); // reaps it
    }
    native_->ran = native_->pid > 0;
    close_descriptor(output[1]);
    native_->output = output[0];
    if (native_->ran)
        note_started(native_->pid);
}

// The start time, in clock ticks after boot: field 22 of /proc/ID/stat,
// counted after the parenthesised command name.
std::string process_identity(long id)
{
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return {};
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
    }
    return field;
}

void end_process(long id)
{
    ::kill(static_cast<pid_t>(id), SIGKILL);
}

ChildProcess::~ChildProcess()
{
    kill();
    close_output();
}

bool ChildProcess::started() const
{
    return native_->ran;
}

ChildProcess::Read ChildProcess::read_some(Deadline deadline)
{
    if (native_->output < 0)
        return Read::end;
    for (;;) {
        // Worked out anew on each pass, so that interrupted calls do not push the deadline back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        pollfd ready{native_->output, POLLIN, 0};
        // A negative timeout would make poll wait for ever, hence the floor of 0. With the
        // deadline past, it still looks once, so output that is already there is returned.
        const int polled = poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (polled == 0)
            return Read::timeout;
        if (polled < 0 && errno == EINTR)
            continue;
        char buffer[65536];
        const ssize_t count = read(native_->output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 means that the last writer has closed the pipe; a read error is treated as
        // the end too.
        if (count <= 0)
            return Read::end;
        output_.append(buffer, static_cast<std::size_t>(count));
        return Read::data;
    }
}

bool ChildProcess::output_waiting() const
{
    pollfd ready{native_->output, POLLIN, 0};
    // POLLIN is tested by itself because a pipe that is closed and empty also makes poll return 1,
    // with POLLHUP alone.
    return native_->output >= 0 && poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN);
}

void ChildProcess::close_output()
{
    close_descriptor(native_->output);
}

std::string crash_words(int exit_status)
{
    // A signal's end is 128 plus its number; these are a program's own faults.
    const int signal = exit_status - 128;
    for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
        if (signal == crash)
            return "crashed: signal " + std::to_string(signal) + ", " + strsignal(signal);
    return {};
}

static int exit_status_of(int status)
{
    // A program ended by a signal gets the shell's form of status: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static double seconds_of(const timeval &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

int ChildProcess::wait(Deadline deadline)
{
    // Asks every 5 ms without blocking, and at least once even when the deadline has passed. Once
    // the child is reaped, the loop is skipped and later calls return the remembered status.
    while (native_->pid > 0) {
        int status = 0;
        rusage usage{};
        const pid_t done = wait4(native_->pid, &status, WNOHANG, &usage);
        if (done == native_->pid) {
            exit_status_ = exit_status_of(status);
            native_->pid = -1;
            native_->cpu_seconds_at_exit = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        } else if (done < 0 && errno != EINTR) {
            // There is no such child left to reap, so the loop ends with exit_status_ as it was.
            native_->pid = -1;
        } else if (Clock::now() >= deadline) {
            return -1;
        } else {
            sleep_seconds(0.005);
        }
    }
    return exit_status_;
}

void ChildProcess::kill()
{
    // After reaping, the system may give the id to another process, so nothing may be signalled by
    // it any more. The signal below goes to the negative id, the whole process group that
    // run_child() set up.
    if (native_->pid <= 0)
        return;
    ::kill(-native_->pid, SIGKILL);
    int status = 0;
    while (waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that had ended by itself but was not yet reaped keeps its own status here, not
    // 137.
    exit_status_ = exit_status_of(status);
    native_->pid = -1;
}

void ChildProcess::kill_alone()
{
    if (native_->pid <= 0)
        return;
    ::kill(native_->pid, SIGKILL);
    // Reaping through wait() also records the processor time.
    wait(seconds_from_now(10));
}

void ChildProcess::interrupt()
{
    // Goes to the program alone, not its group, and does not reap it; wait() must follow to get
    // the status.
    if (native_->pid > 0)
        ::kill(native_->pid, SIGINT);
}

long ChildProcess::programs_started() const
{
    return -1;
}

long ChildProcess::process_id() const
{
    return native_->pid;
}

double ChildProcess::cpu_seconds() const
{
    if (native_->pid <= 0)
        return native_->cpu_seconds_at_exit;
    std::ifstream stat("/proc/" + std::to_string(native_->pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields 14 and 15, counted after the parenthesised command name.
    std::size_t at = line.rfind(')');
    // The search starts at the last ")" because the command name may hold spaces and parentheses
    // itself. That is the end of field 2, and twelve steps from space to space lead to the one
    // before field 14.
    for (int field = 2; field < 14 && at != std::string::npos; ++field)
        at = line.find(' ', at + 1);
    if (at == std::string::npos)
        return -1;
    unsigned long long user = 0, system = 0;
    if (std::sscanf(line.c_str() + at, "%llu %llu", &user, &system) != 2)
        return -1;
    // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 a second make 2.0
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

PipeClient::PipeClient() : native_(new Native) {}

PipeClient::~PipeClient()
{
    close();
}

bool PipeClient::connect()
{
    // Drops an earlier connection first, so one client can connect again and again without leaking
    // a descriptor.
    close();
    native_->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    // An abstract name has no terminating zero; its length follows from the address size, so this
    // exact size has to go to connect.
    const socklen_t size = abstract_socket_address(relay_socket_name(), address);
    if (::connect(native_->socket, reinterpret_cast<sockaddr *>(&address), size) == 0)
        return true;
    close();
    return false;
}

bool PipeClient::write(const std::string &bytes)
{
    // True means that the system took the bytes, not that the relay has read them. Without a
    // connection the descriptor is -1 and the result is false.
    return write_all(native_->socket, bytes);
}

void PipeClient::close()
{
    close_descriptor(native_->socket);
}
