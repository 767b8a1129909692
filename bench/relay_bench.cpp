// Measures the relay beside other servers of the same pipe name and prints a
// table of medians. Servers take turns run by run, as the machine is noisy.
//   relay_bench [--servers relay,socat,loop] [--rounds N] [--idle-seconds S] [--title TEXT]
//               [--windows BUILD --wine-run WINE_RUN --prefix PREFIX]
// With --windows it measures that Windows build's relay and bare loop, run
// by WINE_RUN in the Wine prefix PREFIX, with the build's pipe_feeder as
// the client; their output still comes straight to this Linux program.
#include "test_platform.h"
#include "payloads.h"
#include "relay_pipe_name.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::size_t stream_size = 64u << 20;
// A server that brings less than stall_floor for this long while its client
// writes, or whose round trips of a run take longer in all, or that does not
// end this long after its client has, has failed: the benchmark then ends,
// with no figures, rather than wait minutes on each run. A good one brings
// a stream at 16 MiB/s or more, even under Wine.
const double stall_seconds = 10;
const std::size_t stall_floor = 1u << 20;
const int round_trips_per_run = 1000;
const std::string message = "0123456789abcde."; // 16 bytes, no line end to translate

struct Wine {
    std::string build; // the Windows build folder; empty for the Linux servers
    std::string run;
    std::string prefix;

    bool used() const { return !build.empty(); }
    std::vector<std::string> args(const std::string &program) const
    {
        return {prefix, build + "/" + program};
    }
};

struct Server {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string printed_on_connect; // what the server prints before the client's bytes
    bool writes_lf_as_cr_lf;
    std::string wine_process; // the name of its own process under Wine
};

Server server_named(const std::string &name, const Wine &wine)
{
    if (wine.used()) {
        if (name == "loop")
            return {name, wine.run, wine.args("bare_loop.exe"), "", false, "bare_loop.exe"};
        return {name, wine.run, wine.args("itm-relay.exe"), "pipe handle ok\r\nclient connected\r\n",
                true, "itm-relay.exe"};
    }
    if (name == "socat")
        return {name, "socat", {"-u", relay_socat_server(), "STDOUT"}, "", false, ""};
    if (name == "loop")
        return {name, sibling_program("bare_loop"), {}, "", false, ""};
    return {name, sibling_program(RELAY_FILE_NAME), {}, RELAY_PIPE_HANDLE_OK RELAY_CLIENT_CONNECTED, false,
            ""};
}

double seconds_of(const timeval &time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Wine runs a program in the process started here, or, as for the 64-bit
// builds here, in a process that it forks off on its own, while the one
// started here is Wine's start.exe, which only waits for it. This benchmark
// is the subreaper of all that it starts, so such a process ends as its
// child: reaping them gives the kernel's own account of the named one's
// processor time, or -1 if it was not among them.
double reap_processor_seconds_of(const std::string &process_name)
{
    double seconds = -1;
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0)
            return seconds;
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(ended.si_pid) + "/comm"), name);
        int status = 0;
        rusage usage{};
        if (wait4(ended.si_pid, &status, 0, &usage) == ended.si_pid && name == process_name)
            seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    }
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The largest resident set of a running process so far. Read while it runs:
// ru_maxrss of a spawned child also counts the parent's memory that it shared
// until its exec.
long peak_rss_kib(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The client of a run: a pipe client in this process, or under Wine
// pipe_feeder, which writes into the pipe what it gets on its standard input.
class Client {
public:
    explicit Client(const Wine &wine) : wine_(wine) {}
    ~Client()
    {
        if (feeder_input_)
            std::fclose(feeder_input_);
    }

    // Waits until the server has created the pipe, some time after it started.
    bool connect()
    {
        const Deadline deadline = seconds_from_now(30);
        if (wine_.used()) {
            int input[2];
            if (pipe2(input, O_CLOEXEC) != 0)
                return false;
            // Unbuffered, so that each write reaches the feeder at once.
            feeder_input_ = fdopen(input[1], "wb");
            if (!feeder_input_ || std::setvbuf(feeder_input_, nullptr, _IONBF, 0) != 0) {
                if (!feeder_input_)
                    ::close(input[1]);
                ::close(input[0]);
                return false;
            }
            const std::vector<std::string> args = wine_.args("pipe_feeder.exe");
            ChildProcess::Options options;
            // The feeder reads this pipe in place of the null device.
            options.run_instead = [&] {
                std::vector<char *> argv{const_cast<char *>(wine_.run.c_str())};
                for (const std::string &arg : args)
                    argv.push_back(const_cast<char *>(arg.c_str()));
                argv.push_back(nullptr);
                if (dup2(input[0], 0) == 0)
                    execv(argv[0], argv.data());
                return 127;
            };
            feeder_ = std::make_unique<ChildProcess>(wine_.run, args, options);
            ::close(input[0]);
            return feeder_->read_until("connected", deadline);
        }
        while (!pipe_.connect()) {
            if (Clock::now() >= deadline)
                return false;
            sleep_seconds(0.001);
        }
        return true;
    }

    bool write(const std::string &bytes)
    {
        if (!feeder_)
            return pipe_.write(bytes);
        return std::fwrite(bytes.data(), 1, bytes.size(), feeder_input_) == bytes.size();
    }

    void close()
    {
        if (!feeder_) {
            pipe_.close();
            return;
        }
        std::fclose(feeder_input_);
        feeder_input_ = nullptr;
        feeder_->wait(seconds_from_now(30));
    }

private:
    const Wine &wine_;
    PipeClient pipe_;
    std::unique_ptr<ChildProcess> feeder_;
    std::FILE *feeder_input_ = nullptr;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

using Figures = std::map<std::string, std::vector<double>>; // figure name -> one value a run

// One run; false, having said why, when the server failed it.
bool stream_run(const Server &server, const Wine &wine, const std::string &text, bool into_file,
                Figures &figures)
{
    const std::string file = sibling_program("bench-output.tmp");
    ChildProcess process(server.program, server.args,
                         into_file ? ChildProcess::Output::to_file : ChildProcess::Output::piped,
                         file);
    Client client(wine);
    if (!client.connect()) {
        std::fprintf(stderr, "%s: no client could connect\n", server.name.c_str());
        return false;
    }
    const Clock::time_point start = Clock::now();
    // The client stays connected until the reader has everything, so that the
    // server's peak memory can be read while it still runs.
    std::promise<void> all_read;
    std::thread writer([&] {
        client.write(text);
        if (!into_file)
            all_read.get_future().wait();
        client.close();
    });
    std::size_t drained = 0;
    long peak_rss = -1;
    const std::size_t relayed_size =
        text.size() + (server.writes_lf_as_cr_lf ? std::count(text.begin(), text.end(), '\n') : 0);
    if (!into_file) {
        const std::size_t expected = server.printed_on_connect.size() + relayed_size;
        while (drained < expected &&
               process.read_at_least(std::min(stall_floor, expected - drained),
                                     seconds_from_now(stall_seconds)))
            drained += process.take_output().size();
        peak_rss = peak_rss_kib(process.process_id());
        all_read.set_value();
        process.read_to_end(seconds_from_now(stall_seconds));
        drained += process.take_output().size();
    }
    // Into a file, the output must keep growing until the server ends.
    std::uintmax_t file_size = 0;
    for (Deadline stalled_by = seconds_from_now(stall_seconds);
         into_file && process.wait(seconds_from_now(0.1)) == -1 && Clock::now() < stalled_by;) {
        std::ifstream written(file, std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::uintmax_t>(std::max<std::streamoff>(0, written.tellg()));
        if (size >= file_size + stall_floor) {
            file_size = size;
            stalled_by = seconds_from_now(stall_seconds);
        }
    }
    const int status = process.wait(seconds_from_now(stall_seconds));
    // A server that takes nothing keeps the writer waiting: ending it lets the writer go.
    process.kill();
    writer.join();
    const double seconds = seconds_since(start);
    const double forked_off_seconds = wine.used() ? reap_processor_seconds_of(server.wine_process) : -1;
    const double processor_seconds =
        forked_off_seconds >= 0 ? forked_off_seconds : process.cpu_seconds();
    if (into_file) {
        std::ifstream written(file, std::ios::binary | std::ios::ate);
        drained = static_cast<std::size_t>(written.tellg());
        written.close();
        std::remove(file.c_str());
    }
    if (status != 0 || drained < relayed_size) {
        std::fprintf(stderr, "%s: a run failed (status %d, %zu of %zu bytes relayed)\n",
                     server.name.c_str(), status, drained, relayed_size);
        return false;
    }
    const double mib = static_cast<double>(text.size()) / (1u << 20);
    figures[into_file ? "file" : "pipe"].push_back(mib / seconds);
    if (!into_file) {
        // The kernel's own account of the server's process, read when it was reaped.
        if (processor_seconds >= 0)
            figures["cpu"].push_back(processor_seconds * 64 / mib);
        // Under Wine that memory would be mostly Wine's.
        if (peak_rss >= 0 && !wine.used())
            figures["rss"].push_back(static_cast<double>(peak_rss));
    }
    return true;
}

bool round_trip_run(const Server &server, const Wine &wine, Figures &figures)
{
    ChildProcess process(server.program, server.args);
    Client client(wine);
    if (!client.connect() ||
        !process.read_until(server.printed_on_connect, seconds_from_now(stall_seconds))) {
        std::fprintf(stderr, "%s: a round trip run found no server\n", server.name.c_str());
        return false;
    }
    const std::size_t base = process.output().size();
    std::vector<double> samples;
    const Deadline run_deadline = seconds_from_now(stall_seconds);
    for (int i = 1; i <= round_trips_per_run; ++i) {
        const Clock::time_point start = Clock::now();
        if (!client.write(message) || !process.read_at_least(base + i * message.size(), run_deadline)) {
            std::fprintf(stderr, "%s: message %d of a round trip run did not come back within "
                         "%.0f s of the run's start\n", server.name.c_str(), i, stall_seconds);
            return false;
        }
        samples.push_back(seconds_since(start) * 1e6);
    }
    client.close();
    process.read_to_end(seconds_from_now(stall_seconds));
    process.wait(seconds_from_now(stall_seconds));
    if (wine.used())
        reap_processor_seconds_of(server.wine_process);
    figures["p50"].push_back(percentile(samples, 0.50));
    figures["p99"].push_back(percentile(samples, 0.99));
    return true;
}

void idle_run(const Server &server, double seconds, Figures &figures)
{
    ChildProcess process(server.program, server.args);
    if (!server.printed_on_connect.empty())
        process.read_until("pipe handle ok", seconds_from_now(30));
    else
        sleep_seconds(0.5);
    const double before = process.cpu_seconds();
    sleep_seconds(seconds);
    // Linux counts processor time in ticks of 1/100 s.
    figures["idle"].push_back((process.cpu_seconds() - before) * 100);
}

std::string cell(double value, int decimals)
{
    if (value < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_table(const std::string &title, const std::vector<Server> &servers,
                 std::map<std::string, Figures> &figures, double idle_seconds)
{
    struct Row {
        const char *key;
        std::string label;
        int decimals;
    };
    const std::vector<Row> rows = {
        {"pipe", "throughput, stdout to a pipe (MiB/s)", 1},
        {"file", "throughput, stdout to a file (MiB/s)", 1},
        {"p50", "round trip p50 (us)", 0},
        {"p99", "round trip p99 (us)", 0},
        {"cpu", "CPU per 64 MiB (s)", 3},
        {"rss", "peak RSS (KiB)", 0},
        {"idle", "idle CPU over " + cell(idle_seconds, 0) + " s (ticks)", 0},
    };
    std::printf("%s\n%-40s", title.c_str(), "");
    for (const Server &server : servers)
        std::printf("%12s", server.name.c_str());
    for (std::size_t i = 1; i < servers.size(); ++i)
        std::printf("%14s", ("relay/" + servers[i].name).c_str());
    std::printf("\n");
    for (const Row &row : rows) {
        if (figures[servers[0].name][row.key].empty())
            continue;
        std::printf("%-40s", row.label.c_str());
        for (const Server &server : servers)
            std::printf("%12s", cell(median(figures[server.name][row.key]), row.decimals).c_str());
        const double relay = median(figures[servers[0].name][row.key]);
        for (std::size_t i = 1; i < servers.size(); ++i) {
            const double other = median(figures[servers[i].name][row.key]);
            std::printf("%14s", relay >= 0 && other > 0 ? cell(relay / other, 2).c_str() : "-");
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string server_names = "relay,socat,loop";
    int rounds = 5;
    double idle_seconds = 10;
    std::string title = "itm-relay benchmark";
    Wine wine;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--servers")
            server_names = argv[i + 1];
        else if (option == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (option == "--idle-seconds")
            idle_seconds = std::atof(argv[i + 1]);
        else if (option == "--title")
            title = argv[i + 1];
        else if (option == "--windows")
            wine.build = argv[i + 1];
        else if (option == "--wine-run")
            wine.run = argv[i + 1];
        else if (option == "--prefix")
            wine.prefix = argv[i + 1];
    }
    // The servers and clients below use the well-known name, so they get it
    // to themselves; a relay that someone runs must never get the
    // benchmark's text, nor a benchmark client its own.
    // A write to a client that a failed server took with it fails, and says so.
    std::signal(SIGPIPE, SIG_IGN);
    std::string why_not_private;
    if (!keep_pipe_name_private(why_not_private)) {
        std::fprintf(stderr, "relay_bench: %s\n", why_not_private.c_str());
        return 1;
    }
    if (wine.used() && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("relay_bench: cannot become the subreaper of the Wine processes");
        return 1;
    }
    std::vector<Server> servers;
    std::stringstream names(server_names);
    for (std::string name; std::getline(names, name, ',');)
        servers.push_back(server_named(name, wine));

    const std::string text = trace_text(stream_size);
    std::map<std::string, Figures> figures;
    for (int round = 0; round < rounds; ++round)
        for (const Server &server : servers)
            if (!stream_run(server, wine, text, false, figures[server.name]) ||
                !stream_run(server, wine, text, true, figures[server.name]) ||
                !round_trip_run(server, wine, figures[server.name])) {
                std::fprintf(stderr, "relay_bench: %s failed a run, so there are no figures\n",
                             server.name.c_str());
                return 1;
            }
    if (idle_seconds > 0)
        for (const Server &server : servers)
            idle_run(server, idle_seconds, figures[server.name]);
    print_table(title + ", medians of " + std::to_string(rounds) + " rounds", servers, figures,
                idle_seconds);
    return 0;
}
