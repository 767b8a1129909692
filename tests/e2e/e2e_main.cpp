#include "client_modes.h"
#include "relay_test_support.h"

#include <cstdio>
#include <cstring>

namespace {

// The self-test's exit statuses; run-tests.cmd uses 2 for "no relay found".
constexpr int self_test_passed = 0;
constexpr int self_test_failed = 1;
constexpr int self_test_name_held = 3;
constexpr int self_test_incomplete = 4;

// The closing line of a self-test on a user's machine, where a test that
// could not run proves nothing, and the status that goes with it.
int self_test_verdict(int gtest_status)
{
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    const int failed = run.failed_test_count();
    const int skipped = run.skipped_test_count();
    if (failed > 0 || gtest_status != 0) {
        std::printf("verdict: FAILED (%d of %d tests failed; each is named above after "
                    "\"[  FAILED  ]\")\n", failed, run.test_to_run_count());
        return self_test_failed;
    }
    if (skipped > 0 || run.successful_test_count() == 0) {
        std::printf("verdict: FAILED (%d of %d tests could not run, and here every test must; "
                    "each is named above after \"[  SKIPPED ]\", with the reason before it)\n",
                    skipped, run.test_to_run_count());
        return self_test_incomplete;
    }
    std::printf("verdict: passed\n");
    return self_test_passed;
}

} // namespace

int main(int argc, char **argv)
{
    const int client_status = run_as_client(std::vector<std::string>(argv + 1, argv + argc));
    if (client_status >= 0)
        return client_status;
    // First, while this is the only thread: a user namespace takes no other.
    std::string why_not_private;
    const bool name_is_private = keep_pipe_name_private(why_not_private);
    ::testing::InitGoogleTest(&argc, argv);
    // --relay=PATH tests another copy of the relay, such as the one in a package.
    // --self-test is run-tests.cmd's: every test must run, and the run ends
    // with a verdict line.
    const char relay_option[] = "--relay=";
    bool self_test = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], relay_option, sizeof relay_option - 1) == 0)
            use_relay_program(argv[i] + sizeof relay_option - 1);
        self_test = self_test || std::strcmp(argv[i], "--self-test") == 0;
    }
    if (!self_test) {
        if (!name_is_private)
            skip_relay_tests(why_not_private);
        return RUN_ALL_TESTS();
    }
    if (!name_is_private) {
        std::printf("Another program serves \\\\.\\pipe\\myzelnark, so no test can run: stop every "
                    "itm-relay and every debugging tool that uses the pipe, then run run-tests "
                    "again.\nverdict: FAILED (another program holds \\\\.\\pipe\\myzelnark; no test "
                    "ran)\n");
        return self_test_name_held;
    }
    std::printf("Testing %s\n", relay_program().c_str());
    std::fflush(stdout);
    return self_test_verdict(RUN_ALL_TESTS());
}
