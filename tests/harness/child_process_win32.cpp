#include "child_process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>

// The program's output comes through a named pipe of our own so that reads
// can be overlapped and wait for a deadline; a read may stay pending between calls.
struct ChildProcess::Native {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    bool running = false;
    HANDLE output = nullptr;
    OVERLAPPED read{};
    bool read_pending = false;
    char buffer[65536];
};

struct PipeClient::Native {
    HANDLE pipe = INVALID_HANDLE_VALUE;
};

std::string own_program()
{
    char path[MAX_PATH];
    const DWORD size = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, size);
}

std::string sibling_program(const std::string &file_name)
{
    const std::string self = own_program();
    return self.substr(0, self.find_last_of("\\/") + 1) + file_name;
}

std::string as_console_text(const std::string &text)
{
    std::string translated;
    for (char c : text) {
        if (c == '\n')
            translated += '\r';
        translated += c;
    }
    return translated;
}

std::string new_scratch_folder()
{
    char temporary[MAX_PATH + 1];
    const DWORD size = GetTempPathA(sizeof temporary, temporary);
    if (size == 0 || size > MAX_PATH)
        return {};
    const std::string stem = std::string(temporary) + "itm-relay-tests-" +
                             std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder = stem + "-" + std::to_string(attempt);
        if (CreateDirectoryA(folder.c_str(), nullptr))
            return folder;
    }
    return {};
}

bool remove_folder(const std::string &folder)
{
    WIN32_FIND_DATAA entry;
    HANDLE found = FindFirstFileA((folder + "\\*").c_str(), &entry);
    bool removed = true;
    if (found != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + "\\" + name;
            removed = ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? remove_folder(path)
                                                                          : DeleteFileA(path.c_str())) &&
                      removed;
        } while (FindNextFileA(found, &entry));
        FindClose(found);
    }
    return RemoveDirectoryA(folder.c_str()) && removed;
}

bool pipe_exists()
{
    // WaitNamedPipeA looks for the pipe without opening it.
    return WaitNamedPipeA("\\\\.\\pipe\\myzelnark", 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Under Wine the tests run in the build folder's own prefix, whose pipes no
// relay outside it can see. On Windows the name belongs to the machine, so
// where a program serves it already, the tests would meet it.
bool keep_pipe_name_private(std::string &why_not)
{
    if (!pipe_exists())
        return true;
    why_not = "another program serves \\\\.\\pipe\\myzelnark; stop it first";
    return false;
}

// Each program runs in a job of its own, so that ending the program also
// ends whatever it started, and the job ends them all when its last handle
// closes, also when the test is killed.
static HANDLE job_that_kills_on_close()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job != nullptr &&
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        job = nullptr;
    }
    return job;
}

static HANDLE inheritable_file(const std::string &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, 0, nullptr);
}

// Wine's CreateProcess fails now and then with ERROR_INTERNAL_ERROR on a busy
// machine, before the program runs any of its own code; that is retried.
static bool create_process(std::string &command_line, const std::string &folder,
                           STARTUPINFOA &startup, PROCESS_INFORMATION &info, std::string &failure)
{
    const int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                           nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
            return true;
        const DWORD error = GetLastError();
        failure = "CreateProcessA failed with error " + std::to_string(error);
        if (error != ERROR_INTERNAL_ERROR || attempt == attempts)
            return false;
        std::printf("CreateProcessA failed with ERROR_INTERNAL_ERROR (1359), a fault of the "
                    "platform, not of the program; trying again (%d of %d)\n",
                    attempt + 1, attempts);
        std::fflush(stdout);
        Sleep(100 * attempt);
    }
}

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const Options &options)
    : native_(new Native)
{
    if (options.piped_input || options.uid >= 0 || options.run_instead) {
        start_failure_ = "piped input, another user and a function to run are POSIX only";
        return;
    }
    std::string command_line = "\"" + program + "\"";
    for (const std::string &arg : args)
        command_line += " " + arg;

    HANDLE child_output = nullptr;
    if (options.output == Output::piped) {
        static unsigned pipes_made = 0;
        const std::string name = "\\\\.\\pipe\\itm-relay-test-output-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++pipes_made);
        native_->output = CreateNamedPipeA(
            name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, options.output_buffer,
            options.output_buffer, 0, nullptr);
        child_output = inheritable_file(name, GENERIC_WRITE, OPEN_EXISTING);
        native_->read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    } else if (options.output == Output::to_file) {
        child_output = inheritable_file(options.output_file, GENERIC_WRITE, CREATE_ALWAYS);
    } else {
        child_output = inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING);
    }
    HANDLE child_input = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE child_error = options.error_file.empty()
                             ? GetStdHandle(STD_ERROR_HANDLE)
                             : inheritable_file(options.error_file, GENERIC_WRITE, CREATE_ALWAYS);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = child_error;
    PROCESS_INFORMATION info{};
    // Started suspended, so that it runs no instruction outside its job.
    if (create_process(command_line, options.working_directory, startup, info, start_failure_)) {
        native_->job = job_that_kills_on_close();
        // Windows before 8 has no nested jobs: where the test already runs in
        // a job, the program runs without one of its own and only kill() ends it.
        if (native_->job != nullptr && !AssignProcessToJobObject(native_->job, info.hProcess)) {
            CloseHandle(native_->job);
            native_->job = nullptr;
        }
        if (ResumeThread(info.hThread) != static_cast<DWORD>(-1)) {
            native_->process = info.hProcess;
            native_->running = true;
        } else {
            start_failure_ = "ResumeThread failed with error " + std::to_string(GetLastError());
            TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
        }
        CloseHandle(info.hThread);
    }
    // Only the child may hold these ends, or the pipe never reports its end.
    CloseHandle(child_output);
    CloseHandle(child_input);
    if (!options.error_file.empty())
        CloseHandle(child_error);
}

ChildProcess::~ChildProcess()
{
    kill();
    close_output();
    if (native_->process != nullptr)
        CloseHandle(native_->process);
    if (native_->job != nullptr)
        CloseHandle(native_->job);
}

bool ChildProcess::started() const
{
    return native_->process != nullptr;
}

ChildProcess::Read ChildProcess::read_some(Deadline deadline)
{
    if (native_->output == nullptr)
        return Read::end;
    if (!native_->read_pending) {
        ResetEvent(native_->read.hEvent);
        if (!ReadFile(native_->output, native_->buffer, sizeof native_->buffer, nullptr,
                      &native_->read) &&
            GetLastError() != ERROR_IO_PENDING)
            return Read::end;
        native_->read_pending = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(native_->read.hEvent,
                            static_cast<DWORD>(std::max<long long>(0, left))) != WAIT_OBJECT_0)
        return Read::timeout;
    native_->read_pending = false;
    DWORD count = 0;
    if (!GetOverlappedResult(native_->output, &native_->read, &count, FALSE))
        return Read::end; // the program closed its end
    output_.append(native_->buffer, count);
    return Read::data;
}

void ChildProcess::close_output()
{
    if (native_->output == nullptr)
        return;
    if (native_->read_pending) {
        DWORD count = 0;
        CancelIo(native_->output);
        GetOverlappedResult(native_->output, &native_->read, &count, TRUE);
        native_->read_pending = false;
    }
    CloseHandle(native_->output);
    CloseHandle(native_->read.hEvent);
    native_->output = nullptr;
}

int ChildProcess::wait(Deadline deadline)
{
    if (!native_->running)
        return exit_status_;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(native_->process, static_cast<DWORD>(std::max<long long>(0, left))) !=
        WAIT_OBJECT_0)
        return -1;
    DWORD status = 0;
    GetExitCodeProcess(native_->process, &status);
    exit_status_ = static_cast<int>(status);
    native_->running = false;
    return exit_status_;
}

void ChildProcess::kill()
{
    if (native_->job != nullptr)
        TerminateJobObject(native_->job, 1);
    if (!native_->running)
        return;
    TerminateProcess(native_->process, 1);
    wait(seconds_from_now(10));
}

bool ChildProcess::write_input(const std::string &)
{
    return false;
}

void ChildProcess::close_input() {}

double ChildProcess::cpu_seconds() const
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(native_->process, &created, &exited, &kernel, &user))
        return -1;
    auto seconds = [](const FILETIME &time) {
        return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// Not measured here: under Wine it would mostly be Wine's own memory.
long ChildProcess::peak_rss_kib() const
{
    return -1;
}

PipeClient::PipeClient() : native_(new Native) {}

PipeClient::~PipeClient()
{
    close();
}

bool PipeClient::connect()
{
    close();
    native_->pipe = CreateFileA("\\\\.\\pipe\\myzelnark", GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    return native_->pipe != INVALID_HANDLE_VALUE;
}

bool PipeClient::write(const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
        if (!WriteFile(native_->pipe, bytes.data() + done, chunk, &count, nullptr) || count == 0)
            return false;
        done += count;
    }
    return true;
}

void PipeClient::close()
{
    if (native_->pipe != INVALID_HANDLE_VALUE)
        CloseHandle(native_->pipe);
    native_->pipe = INVALID_HANDLE_VALUE;
}
