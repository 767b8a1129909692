// Measures the relay beside other servers of the same pipe name and prints a
// table of medians. Servers take turns run by run, as the machine is noisy.
//   relay_bench [--servers relay,socat,loop] [--rounds N] [--idle-seconds S] [--title TEXT]
#include "child_process.h"
#include "payloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace {

const std::size_t stream_size = 64u << 20;
const int round_trips_per_run = 1000;
const std::string message = "0123456789abcde."; // 16 bytes, no line end to translate

struct Server {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string printed_on_connect; // what the server prints before the client's bytes
};

Server server_named(const std::string &name)
{
    if (name == "socat")
        return {name, "socat", {"-u", "ABSTRACT-LISTEN:myzelnark", "STDOUT"}, ""};
    if (name == "loop")
        return {name, sibling_program("bare_loop"), {}, ""};
    return {name, sibling_program(RELAY_FILE_NAME), {},
            as_console_text("pipe handle ok\nclient connected\n")};
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The servers create the pipe some time after they start.
bool connect_when_ready(PipeClient &client)
{
    const Deadline deadline = seconds_from_now(30);
    while (!client.connect()) {
        if (Clock::now() >= deadline)
            return false;
        sleep_seconds(0.001);
    }
    return true;
}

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

void stream_run(const Server &server, const std::string &text, bool into_file, Figures &figures)
{
    const std::string file = sibling_program("bench-output.tmp");
    ChildProcess process(server.program, server.args,
                         into_file ? ChildProcess::Output::to_file : ChildProcess::Output::piped,
                         file);
    PipeClient client;
    if (!connect_when_ready(client))
        return;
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
    long peak_rss_kib = -1;
    if (!into_file) {
        const std::size_t expected = server.printed_on_connect.size() + text.size();
        while (drained < expected && process.read_at_least(1, seconds_from_now(120)))
            drained += process.take_output().size();
        peak_rss_kib = process.peak_rss_kib();
        all_read.set_value();
        process.read_to_end(seconds_from_now(120));
        drained += process.take_output().size();
    }
    writer.join();
    const int status = process.wait(seconds_from_now(120));
    const double seconds = seconds_since(start);
    if (into_file) {
        std::ifstream written(file, std::ios::binary | std::ios::ate);
        drained = static_cast<std::size_t>(written.tellg());
        written.close();
        std::remove(file.c_str());
    }
    if (status != 0 || drained < text.size()) {
        std::fprintf(stderr, "%s: a run failed (status %d, %zu bytes)\n", server.name.c_str(),
                     status, drained);
        return;
    }
    const double mib = static_cast<double>(text.size()) / (1u << 20);
    figures[into_file ? "file" : "pipe"].push_back(mib / seconds);
    if (!into_file) {
        figures["cpu"].push_back(process.cpu_seconds() * 64 / mib);
        if (peak_rss_kib >= 0)
            figures["rss"].push_back(static_cast<double>(peak_rss_kib));
    }
}

void round_trip_run(const Server &server, Figures &figures)
{
    ChildProcess process(server.program, server.args);
    PipeClient client;
    if (!connect_when_ready(client) ||
        !process.read_until(server.printed_on_connect, seconds_from_now(30)))
        return;
    const std::size_t base = process.output().size();
    std::vector<double> samples;
    for (int i = 1; i <= round_trips_per_run; ++i) {
        const Clock::time_point start = Clock::now();
        if (!client.write(message) ||
            !process.read_at_least(base + i * message.size(), seconds_from_now(10)))
            return;
        samples.push_back(seconds_since(start) * 1e6);
    }
    client.close();
    process.read_to_end(seconds_from_now(30));
    process.wait(seconds_from_now(30));
    figures["p50"].push_back(percentile(samples, 0.50));
    figures["p99"].push_back(percentile(samples, 0.99));
}

void idle_run(const Server &server, double seconds, Figures &figures)
{
    ChildProcess process(server.program, server.args);
    if (!server.printed_on_connect.empty())
        process.read_until(as_console_text("pipe handle ok\n"), seconds_from_now(30));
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
    }
    std::vector<Server> servers;
    std::stringstream names(server_names);
    for (std::string name; std::getline(names, name, ',');)
        servers.push_back(server_named(name));

    const std::string text = trace_text(stream_size);
    std::map<std::string, Figures> figures;
    for (int round = 0; round < rounds; ++round)
        for (const Server &server : servers) {
            stream_run(server, text, false, figures[server.name]);
            stream_run(server, text, true, figures[server.name]);
            round_trip_run(server, figures[server.name]);
        }
    if (idle_seconds > 0)
        for (const Server &server : servers)
            idle_run(server, idle_seconds, figures[server.name]);
    print_table(title + ", medians of " + std::to_string(rounds) + " rounds", servers, figures,
                idle_seconds);
    return 0;
}
