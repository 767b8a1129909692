// Started again with one of these arguments, a test program is a client of
// the relay, in a process of its own that a test can also kill.
//   --send-case N            writes payload case N and closes
//   --send-case-showing N    the same in pieces of progress_piece bytes,
//                            printing "c" once connected and "." per piece
//   --send-forever           writes endless_line until the pipe fails
//   --send-random SEED SIZE  writes random_bytes(SEED, SIZE) in chunks of 1 byte to 64 KiB
//   --send-letter C SIZE     writes SIZE copies of the letter C
//   --stay-connected         writes nothing and stays connected for a minute
// Exit status: 0 all written, 1 a write failed, 2 the pipe refused the client.
// The harness's own tests start it as a helper too:
//   --start-relay            starts the relay beside it, prints "relay started"
//                            once the relay listens, and waits a minute
//   --write-then-mark FILE   writes "x" on standard output, then makes FILE
//   --show-scratch-folder    makes its scratch folder, puts a file in it and
//                            prints its path
//   --hold-scratch-folder    the same, with a line end, then waits a minute
//   --flood SIZE             writes SIZE bytes on standard output
//   --pipe-exists            exits 0 if some program serves the relay's pipe, else 1
//   --print-then-wait TEXT   prints TEXT, as a relay would, then waits a minute
//   --print-then-end TEXT    prints TEXT and ends, as another program would
//   --take-turn NAME FILE    (not on Windows) waits for the turn for NAME,
//                            as the tests do for the pipe's name, as if none
//                            of its callers had it, prints "turn", and holds
//                            it until FILE exists, a minute at most
//   --fail-then-show-answer-time
//                            runs two tests in the caller's run, each printing
//                            "answer time: N s": the first fails on purpose
//   --be-refused-then-show-answer-time
//                            the same, but the first fails as its relay is
//                            refused the name that another relay holds
// Exit status 0, or 1 when it could not do so (or a test failed).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr int client_wrote_all = 0;
constexpr int client_write_failed = 1;
constexpr int client_refused = 2;
constexpr std::size_t progress_piece = 1u << 16;

// The client's or helper's exit status, or -1 if the arguments name neither.
int run_as_client(const std::vector<std::string> &args);
