// The closing line of a self-test on a user's machine, where a test that
// could not run proves nothing, and run-tests.cmd's status that goes with it.
#pragma once

#include <string>

struct SelfTestCounts {
    int failed;
    int skipped;
    int passed;
    int to_run;
    // Failed tests whose relay another program kept from the pipe's name.
    int spoiled;
};

struct SelfTestVerdict {
    int status;
    std::string line;
};

// `gtest_failed` where GoogleTest's own status says the run failed; `but`
// what a verdict that passes adds (how the relay's version differs, what a
// slow start cost), and `trouble` what the tests saw of the relay that
// fails them all, each or empty.
SelfTestVerdict self_test_verdict_of(const SelfTestCounts &counts, bool gtest_failed,
                                     const std::string &but, const std::string &trouble);
