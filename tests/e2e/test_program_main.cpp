#include "client_modes.h"
#include "relay_pipe_name.h"
#include "relay_test_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The self-test's exit statuses; run-tests.cmd also uses 2 for "no relay
// found", and 5 for a test program that could not start or gave no verdict.
constexpr int self_test_passed = 0;
constexpr int self_test_failed = 1;
constexpr int self_test_no_relay = 2;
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

// The reason for a self-test that cannot run a single test, as its verdict.
int no_test_could_run(const std::string &why)
{
    const int count = ::testing::UnitTest::GetInstance()->test_to_run_count();
    show("verdict: FAILED (" + std::to_string(count) + " of " + std::to_string(count) +
         " tests could not run: " + why + ")\n");
    return self_test_incomplete;
}

// Where run-tests.cmd's README says that the relay is looked for, in turn:
// beside the test program; in the relay ZIP's folder beside its own; where
// Explorer's Extract All puts that ZIP; and loose in the folder that holds
// its own, as when dragged out of the ZIP's window.
std::vector<std::string> relay_places(const std::string &package)
{
    const std::string own = sibling_program("");
    const std::string exe = RELAY_FILE_NAME;
    std::vector<std::string> places;
    for (const std::string &place : {own + exe, own + "../" + package + "/" + exe,
                                     own + "../../" + package + "/" + package + "/" + exe,
                                     own + "../" + exe})
        places.push_back(full_path(place));
    return places;
}

// The first of the places that holds anything; the check that follows says
// what is wrong with one that holds no program.
bool find_relay(const std::string &package)
{
    const std::vector<std::string> places = relay_places(package);
    for (const std::string &place : places)
        if (path_exists(place)) {
            use_relay_program(place);
            return true;
        }
    std::string looked = "No " RELAY_FILE_NAME " was found to test. It was looked for here, in turn:\n";
    for (const std::string &place : places)
        looked += "    " + place + "\n";
    show(looked + "Unpack " + package + ".zip into the folder that holds this self-test's\n"
                  "folder, or name the relay to test:\n"
                  "    run-tests C:\\path\\to\\" RELAY_FILE_NAME "\n"
                  "verdict: FAILED (no " RELAY_FILE_NAME " found to test)\n");
    return false;
}

int test_program(std::vector<std::string> args)
{
    // run-tests.cmd asks first whether the program starts at all from its path.
    if (args.size() == 2 && args[1] == "--can-start")
        return 0;
    const int client_status = run_as_client({args.begin() + 1, args.end()});
    if (client_status >= 0)
        return client_status;
    // First, while this is the only thread: a user namespace takes no other.
    std::string why_not_private;
    const bool name_is_private = keep_pipe_name_private(why_not_private);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr); // as main's argv ends, which GoogleTest relies on
    ::testing::InitGoogleTest(&argc, argv.data());
    // --relay=PATH tests another copy of the relay, such as the one in a
    // package; --find-relay=PACKAGE the first in the places that a user
    // unpacks that package to. --self-test is run-tests.cmd's: every test
    // must run, and the run ends with a verdict line.
    const std::string relay_option = "--relay=";
    const std::string find_option = "--find-relay=";
    bool self_test = false;
    std::string relay_given;
    std::string package;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, relay_option.size(), relay_option) == 0)
            relay_given = arg.substr(relay_option.size());
        if (arg.compare(0, find_option.size(), find_option) == 0)
            package = arg.substr(find_option.size());
        self_test = self_test || arg == "--self-test";
    }
    if (!relay_given.empty())
        use_relay_program(relay_given);
    else if (!package.empty() && !find_relay(package))
        return self_test_no_relay;
    if (!relay_given.empty() || !package.empty()) {
        const std::string why_not = why_not_a_program(relay_program());
        if (!why_not.empty()) {
            show("The relay to test was to be " + relay_program() + ", but " + why_not +
                 ".\nverdict: FAILED (no " RELAY_FILE_NAME " at the " +
                 (relay_given.empty() ? "place found: " : "path given: ") + relay_program() +
                 ": " + why_not + ")\n");
            return self_test_no_relay;
        }
    }
    if (!self_test) {
        if (!name_is_private)
            skip_relay_tests(why_not_private);
        if (scratch_folder().empty()) {
            std::printf("%s\n", scratch_folder_problem().c_str());
            return self_test_failed;
        }
        return RUN_ALL_TESTS();
    }
    if (!name_is_private) {
        std::fputs("Another program serves " RELAY_PIPE_NAME ", so no test can run: stop every "
                   "itm-relay and every debugging tool that uses the pipe, then run run-tests "
                   "again.\nverdict: FAILED (another program holds " RELAY_PIPE_NAME "; no test "
                   "ran)\n", stdout);
        return self_test_name_held;
    }
    // Without a folder of their own the tests would write where they are.
    if (scratch_folder().empty())
        return no_test_could_run(scratch_folder_problem());
    show("Testing " + relay_program() + "\n");
    return self_test_verdict(RUN_ALL_TESTS());
}

} // namespace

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
