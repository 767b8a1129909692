// Stands in for the self-test's program: prints the command line that
// run-tests.cmd started it with, as Windows hands it over, for the check to
// split as the runtime does.
#include <windows.h>

#include <cstdio>

int main()
{
    std::printf("command line: %ls\n", GetCommandLineW());
    return 0;
}
