// What the test clients write into the pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PayloadCase {
    const char *name;
    std::string payload;
};

extern const PayloadCase payload_cases[];
extern const int payload_case_count;
// The index of the case of that name, for a client started with --send-case.
int payload_case_named(const std::string &name);

// A line of 64 bytes, so that any whole number of lines keeps the pattern.
extern const std::string endless_line;

std::string trace_text(std::size_t size);
std::string repeated(const std::string &text, std::size_t times);

// The bytes that the random-stream client writes for `seed`, from
// std::mt19937_64, whose stream the standard fixes: the test and its client,
// in two processes, make the same bytes.
std::string random_bytes(std::uint64_t seed, std::size_t size);
