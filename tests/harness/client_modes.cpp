#include "client_modes.h"

#include "child_process.h"
#include "payloads.h"

#include <cstdlib>
#include <random>

namespace {

int send_random(std::uint64_t seed, std::size_t size)
{
    const std::string bytes = random_bytes(seed, size);
    std::mt19937_64 chunk_sizes(seed ^ 0x5eed);
    PipeClient client;
    if (!client.connect())
        return client_refused;
    for (std::size_t at = 0; at < size;) {
        const std::size_t chunk = 1 + chunk_sizes() % 65536;
        if (!client.write(bytes.substr(at, chunk)))
            return client_write_failed;
        at += chunk;
    }
    return client_wrote_all;
}

int send(const std::string &bytes, bool forever)
{
    PipeClient client;
    if (!client.connect())
        return client_refused;
    do {
        if (!client.write(bytes))
            return client_write_failed;
    } while (forever);
    return client_wrote_all;
}

} // namespace

int run_as_client(const std::vector<std::string> &args)
{
    if (args.size() == 2 && args[0] == "--send-case")
        return send(payload_cases[std::atoi(args[1].c_str())].payload, false);
    if (args.size() == 1 && args[0] == "--send-forever")
        return send(repeated(endless_line, 64), true);
    if (args.size() == 3 && args[0] == "--send-random")
        return send_random(std::strtoull(args[1].c_str(), nullptr, 10),
                           std::strtoull(args[2].c_str(), nullptr, 10));
    if (args.size() == 3 && args[0] == "--send-letter")
        return send(std::string(std::strtoull(args[2].c_str(), nullptr, 10), args[1][0]), false);
    return -1;
}
