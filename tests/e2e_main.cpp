#include "client_modes.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    const int client_status = run_as_client(std::vector<std::string>(argv + 1, argv + argc));
    if (client_status >= 0)
        return client_status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
