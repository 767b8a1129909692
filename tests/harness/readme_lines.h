// The lines that a README gives for trying the relay by hand, read out of
// its text, so that the tests run what the README says.
#pragma once

#include <string>
#include <vector>

// A line that writes into the relay's pipe, and what the relay must relay
// for it: the words that it echoes, with the echo's line end, or the whole
// trace file that it sends. Empty `relayed` for a line of a kind the tests
// do not know, which they must report rather than pass over.
struct ClientLine {
    std::string line;
    std::string relayed;
    bool known;
    bool for_cmd; // a Windows cmd.exe line, else a POSIX shell's
};

// Every code line of `readme` (indented by four spaces, or inside ```
// fences) that writes into the relay's pipe or its socket. The trace file
// is trace.txt, which holds `trace`.
std::vector<ClientLine> readme_client_lines(const std::string &readme, const std::string &trace);

// The indented block that follows the first mention of `mention`, each line
// with CR LF, or "" if there is none.
std::string readme_block_after(const std::string &readme, const std::string &mention);

// The first inline code span (`...`) of `readme` that holds `part`, or "".
std::string readme_code_span_with(const std::string &readme, const std::string &part);
