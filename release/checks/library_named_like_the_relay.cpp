// A library that a user may take for the relay, were it named itm-relay.exe:
// Windows starts no DLL as a program.
extern "C" __declspec(dllexport) int not_a_program()
{
    return 0;
}
