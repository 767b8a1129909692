// The entry of both test programs, which hands the arguments to the
// program's own test_program(): UTF-8 on every platform.
#include "relay_test_support.h"

#ifdef _WIN32
// Windows hands over the arguments whole only as UTF-16.
int wmain(int argc, wchar_t **argv)
{
    return test_program(utf8_arguments(argc, argv));
}
#else
int main(int argc, char **argv)
{
    return test_program({argv, argv + argc});
}
#endif
