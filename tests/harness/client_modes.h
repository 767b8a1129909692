// Started again with one of these arguments, a test program is a client of
// the relay, in a process of its own that a test can also kill.
//   --send-case N            writes payload case N and closes
//   --send-forever           writes endless_line until the pipe fails
//   --send-random SEED SIZE  writes random_bytes(SEED, SIZE) in chunks of 1 byte to 64 KiB
//   --send-letter C SIZE     writes SIZE copies of the letter C
// Exit status: 0 all written, 1 a write failed, 2 the pipe refused the client.
#pragma once

#include <string>
#include <vector>

constexpr int client_wrote_all = 0;
constexpr int client_write_failed = 1;
constexpr int client_refused = 2;

// The client's exit status, or -1 if the arguments name no client.
int run_as_client(const std::vector<std::string> &args);
