#include "client_modes.h"
#include "relay_test_support.h"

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
    const char relay_option[] = "--relay=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], relay_option, sizeof relay_option - 1) == 0)
            use_relay_program(argv[i] + sizeof relay_option - 1);
    return RUN_ALL_TESTS();
}
