#include "payloads.h"

#include "relay_pipe_name.h"

#include <random>

namespace {

std::string every_byte_value()
{
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>(value);
    return bytes;
}

// ITM text written a 32-bit word per character leaves three NULs after each.
std::string nul_padded_words(const std::string &text)
{
    std::string words;
    for (char c : text)
        words += std::string(1, c) + std::string(3, '\0');
    return words;
}

} // namespace

std::string trace_text(std::size_t size)
{
    std::string text;
    for (unsigned line = 0; text.size() < size; ++line)
        text += "[" + std::to_string(line) + "] adc=" + std::to_string(line * 37 % 4096) + " ok\n";
    text.resize(size);
    return text;
}

std::string repeated(const std::string &text, std::size_t times)
{
    std::string all;
    all.reserve(text.size() * times);
    while (times-- > 0)
        all += text;
    return all;
}

const PayloadCase payload_cases[] = {
    {"hello", "hello"},
    {"nothing", ""},
    {"one_read", trace_text(RELAY_READ_SIZE)},
    {"one_read_and_one_byte", trace_text(RELAY_READ_SIZE + 1)},
    {"one_read_and_two_bytes", trace_text(RELAY_READ_SIZE + 2)},
    {"three_mebibytes", trace_text(3 << 20)},
    {"nul_bytes_and_percent_signs", std::string("%s%n%d\0%%x\0\0tail %", 19)},
    {"nul_padded_words", nul_padded_words("boot ok\ntemp=21%\n")},
    {"every_byte_value", every_byte_value()},
};
const int payload_case_count = static_cast<int>(sizeof payload_cases / sizeof payload_cases[0]);

int payload_case_named(const std::string &name)
{
    for (int index = 0; index < payload_case_count; ++index)
        if (name == payload_cases[index].name)
            return index;
    return -1;
}

const std::string endless_line =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";

std::string random_bytes(std::uint64_t seed, std::size_t size)
{
    std::mt19937_64 numbers(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t value = numbers();
        for (std::size_t i = 0; i < 8 && at + i < size; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}
