#include "client_modes.h"
#include "relay_test_support.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const int client_status = run_as_client(std::vector<std::string>(argv + 1, argv + argc));
    if (client_status >= 0)
        return client_status;
    // First, while this is the only thread: a user namespace takes no other.
    skip_relay_tests(keep_pipe_name_private());
    ::testing::InitGoogleTest(&argc, argv);
    // --relay=PATH tests another copy of the relay, such as the one in a package.
    // --no-skipping fails the run if any test was skipped, for the self-test
    // on a user's machine, where a test that could not run proves nothing.
    const char relay_option[] = "--relay=";
    bool no_skipping = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], relay_option, sizeof relay_option - 1) == 0)
            use_relay_program(argv[i] + sizeof relay_option - 1);
        no_skipping = no_skipping || std::strcmp(argv[i], "--no-skipping") == 0;
    }
    const int status = RUN_ALL_TESTS();
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (status == 0 && no_skipping && skipped > 0) {
        std::printf("%d tests were skipped, and here every test must run\n", skipped);
        return 1;
    }
    return status;
}
