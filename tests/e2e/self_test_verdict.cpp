#include "self_test_verdict.h"

#include "relay_pipe_name.h"
#include "self_test_statuses.h"

SelfTestVerdict self_test_verdict_of(const SelfTestCounts &counts, bool gtest_failed,
                                     const std::string &but, const std::string &trouble)
{
    const std::string of = std::to_string(counts.to_run) + " tests";
    const std::string taken = "another program took " RELAY_PIPE_NAME " during the run";
    const std::string spoiled = std::to_string(counts.spoiled);
    // Where it spoiled every test that failed, the relay is not to blame.
    if (counts.failed > 0 && counts.spoiled == counts.failed)
        return {self_test_name_held,
                "verdict: FAILED (" + taken + ", which spoiled " + spoiled + " of " + of +
                    ", named above; stop every other itm-relay, self-test and debugging tool "
                    "that uses the pipe, then run run-tests again)"};
    // What the relay did that fails them all comes first: it is the cause.
    if (counts.failed > 0 || gtest_failed)
        return {self_test_failed,
                "verdict: FAILED (" + (trouble.empty() ? "" : trouble + "; ") +
                    std::to_string(counts.failed) + " of " + of + " failed; " +
                    (counts.spoiled > 0 ? taken + " and spoiled " + spoiled + " of them; " : "") +
                    "each is named above after \"[  FAILED  ]\")"};
    if (counts.skipped > 0 || counts.passed == 0)
        return {self_test_incomplete,
                "verdict: FAILED (" + std::to_string(counts.skipped) + " of " + of +
                    " could not run, and here every test must; each is named above after "
                    "\"[  SKIPPED ]\", with the reason before it)"};
    return {self_test_passed,
            but.empty() ? "verdict: passed" : "verdict: passed, but " + but};
}
