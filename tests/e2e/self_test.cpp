// The end-to-end test program: ctest's tests, or, as run-tests.cmd starts
// it, the self-test on a user's Windows, in which every test must run
// against the itm-relay.exe it is given or finds, and whose verdict line
// says why whenever it is not "passed".
#include "relay_pipe_name.h"
#include "relay_test_support.h"
#include "self_test_statuses.h"
#include "self_test_verdict.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string commit_named =
    std::string(SELF_TEST_COMMIT).empty() ? "a source that names no commit"
                                          : "commit " SELF_TEST_COMMIT;

// How the relay's version compares with the tests', said once before the
// tests and again with a verdict that passes; empty where they agree.
std::string another_version;
bool names_no_version = false;

// Says which relay is tested, and whether it is of the tests' own version.
// The relay names its version alone, so which build of it this is cannot
// be told: the commit named is the self-test's.
void name_the_relay()
{
    const std::string version = program_version(relay_program());
    const std::string tests = "itm-relay " SELF_TEST_VERSION ", whose self-test this is (built "
                              "from " + commit_named + ")";
    std::string said = "Testing " + relay_program() + "\n";
    if (version == SELF_TEST_VERSION) {
        said += "Its version, " SELF_TEST_VERSION ", is this self-test's. The relay names no "
                "commit, so it may be any build of " SELF_TEST_VERSION "; this self-test was "
                "built from " + commit_named + ".\n";
    } else {
        names_no_version = version.empty();
        another_version = version.empty() ? "the relay names no version"
                                          : "the relay is version " + version;
        another_version += ", and these are the tests of itm-relay " SELF_TEST_VERSION;
        said += (version.empty() ? "It names no version of its own, so it may not be "
                                 : "Its version is " + version + ", NOT that of ") +
                tests + ": for another version, run that version's self-test.\n";
    }
    show(said);
}

// What the tests saw of a relay that fails them: what it did (a crash, an
// end before its pipe, words of another program's, silence), and whether
// it is a program that is no itm-relay at all.
std::string trouble_seen()
{
    const std::string did = what_relays_did();
    if (!names_no_version || a_relay_listened())
        return did;
    return (did.empty() ? "" : did + "; ") +
           "the program names no version of its own and never made the pipe: it is not itm-relay";
}

int self_test_verdict(int gtest_status)
{
    const ::testing::UnitTest &run = *::testing::UnitTest::GetInstance();
    const std::vector<std::string> spoiled = tests_spoiled_by_another_program();
    if (!spoiled.empty()) {
        std::string said = "Another program took " RELAY_PIPE_NAME " while these tests ran, "
                           "so that their relay could not make its pipe:\n";
        for (const std::string &test : spoiled)
            said += "    " + test + "\n";
        show(said);
    }
    const std::string slow = what_a_slow_start_cost();
    const std::string but =
        another_version + (another_version.empty() || slow.empty() ? "" : "; ") + slow;
    const SelfTestVerdict verdict = self_test_verdict_of(
        {run.failed_test_count(), run.skipped_test_count(), run.successful_test_count(),
         run.test_to_run_count(), static_cast<int>(spoiled.size())},
        gtest_status != 0, but, trouble_seen());
    show(verdict.line + "\n");
    return verdict.status;
}

// The tests would write where they are without a folder of their own, so
// none runs: the self-test ends once GoogleTest has counted those that
// would have.
class NoTestWithoutAScratchFolder : public ::testing::Environment {
    void SetUp() override
    {
        const std::string count =
            std::to_string(::testing::UnitTest::GetInstance()->test_to_run_count());
        show("verdict: FAILED (" + count + " of " + count + " tests could not run: " +
             scratch_folder_problem() + "; set " + temporary_folder_setting() +
             " to a folder that exists and that you may write in, then run run-tests again)\n");
        std::exit(self_test_verdict_offset + self_test_incomplete);
    }
};

// Where the relay is looked for, in turn, as full paths: the places that
// run-tests.cmd's README names, with the relay ZIP's name for PACKAGE.
std::vector<std::string> relay_places(const std::string &package)
{
    const std::string own = sibling_program("");
    std::vector<std::string> places;
    for (std::string place : self_test_relay_places) {
        const std::string token = "PACKAGE";
        for (std::size_t at = place.find(token); at != std::string::npos;
             at = place.find(token, at + package.size()))
            place.replace(at, token.size(), package);
        places.push_back(full_path(own + place));
    }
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
                  "    run-tests \"C:\\path\\to\\" RELAY_FILE_NAME "\"\n"
                  "verdict: FAILED (no " RELAY_FILE_NAME " found to test)\n");
    return false;
}

// cmd.exe splits a command line into arguments at these, outside quotes.
const std::string argument_breaks = " ;,=";

// Whether `path`, which names nothing, is the start of a name that cmd.exe
// cut at one of the argument breaks, or at an "&", which ends its command:
// its folder holds an entry whose name goes on from its last part with one.
bool looks_cut_short(const std::string &path)
{
    const std::size_t cut = path.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    const std::string start = path.substr(cut == std::string::npos ? 0 : cut + 1);
    auto same_letter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    for (const std::string &name : folder_entries(folder))
        if (name.size() > start.size() &&
            std::equal(start.begin(), start.end(), name.begin(), same_letter) &&
            (argument_breaks + "&").find(name[start.size()]) != std::string::npos)
            return true;
    return false;
}

const char put_it_in_quotes[] = "put the whole path in quotes, as in\n"
                                "    run-tests \"C:\\path with spaces\\" RELAY_FILE_NAME "\"\n";

// run-tests.cmd hands over its first argument as the relay's path, and its
// second, which it takes no more than a third.
int refuse_more_arguments(const std::string &first, const std::string &second)
{
    std::string said = "run-tests takes one argument, the path of the " RELAY_FILE_NAME
                       " to test, and was given more: \"" + first + "\", \"" + second + "\"";
    std::string example;
    bool cut = false;
    for (char at : argument_breaks) {
        const std::string joined = first + at + second;
        if (example.empty() && path_exists(joined))
            example = "    run-tests \"" + joined + "\"\n";
        cut = cut || !example.empty() || looks_cut_short(joined);
    }
    said += cut ? ".\nThey look like one path that was cut at a space or a \";\": " +
                      (example.empty() ? std::string(put_it_in_quotes)
                                       : "put the whole path in quotes:\n" + example)
                : ".\nrun-tests /? shows how to call it.\n";
    show(said + "verdict: FAILED (run-tests was given more than one argument)\n");
    return self_test_no_relay;
}

int self_test(std::vector<std::string> &args)
{
    tie_programs_to_this_run();
    std::string why_not_private;
    const bool name_is_private = start_tests(args, why_not_private);
    // What run-tests.cmd hands over: its first argument as the relay's path,
    // else the package to look for the relay from; and its second argument.
    std::string relay_given;
    std::string second;
    std::string package;
    for (const std::string &arg : args)
        for (auto [option, value] : {std::pair<std::string, std::string *>{"--relay=", &relay_given},
                                     {"--second-argument=", &second},
                                     {"--find-relay=", &package}})
            if (arg.compare(0, option.size(), option) == 0)
                *value = arg.substr(option.size());
    if (!second.empty())
        return refuse_more_arguments(relay_given, second);
    // An option is no path, unless a file is named so.
    if (!relay_given.empty() && (relay_given[0] == '-' || relay_given[0] == '/') &&
        !path_exists(relay_given)) {
        show("run-tests takes one argument, the path of the " RELAY_FILE_NAME " to test, or /? "
             "to show how to call it; \"" + relay_given + "\" is neither.\nverdict: FAILED "
             "(run-tests takes a relay's path or /?, not \"" + relay_given + "\")\n");
        return self_test_no_relay;
    }
    if (!relay_given.empty())
        use_relay_program(relay_given);
    else if (!find_relay(package))
        return self_test_no_relay;
    const std::string damaged = why_damaged(relay_program());
    if (!damaged.empty()) {
        show("The relay to test is " + relay_program() + ", but " + damaged + ".\n" +
             "verdict: FAILED (the " RELAY_FILE_NAME " at the " +
             (relay_given.empty() ? "place found" : "path given") + " is damaged: " + damaged +
             ")\n");
        return self_test_no_relay;
    }
    const std::string why_not = why_not_a_program(relay_program());
    if (!why_not.empty()) {
        const bool cut = !relay_given.empty() && why_not == "there is nothing at that path" &&
                         looks_cut_short(relay_program());
        show("The relay to test was to be " + relay_program() + ", but " + why_not + ".\n" +
             (cut ? "It looks like a path that was cut at a space or a \";\": " +
                        std::string(put_it_in_quotes)
                  : "") +
             "verdict: FAILED (no " RELAY_FILE_NAME " at the " +
             (relay_given.empty() ? "place found: " : "path given: ") + relay_program() + ": " +
             why_not + ")\n");
        return self_test_no_relay;
    }
    name_the_relay();
    if (!only_self_test_running()) {
        show("Another run of this self-test is going on, and two would take " RELAY_PIPE_NAME
             " from each other: let it end, then run run-tests again.\nverdict: FAILED (another "
             "self-test of itm-relay is running; no test ran)\n");
        return self_test_name_held;
    }
    if (!name_is_private) {
        show("Another program serves " RELAY_PIPE_NAME ", so no test can run: stop every "
             "itm-relay and every debugging tool that uses the pipe, then run run-tests "
             "again.\nverdict: FAILED (another program holds " RELAY_PIPE_NAME "; no test "
             "ran)\n");
        return self_test_name_held;
    }
    // Started once before the tests, so that a relay that Windows will not
    // start is not blamed on the relay.
    const RefusedStart refused = why_it_does_not_start(relay_program());
    if (!refused.reason.empty()) {
        show("Windows would not start it: " + refused.reason + ".\n" + refused.advice + "\n" +
             "verdict: FAILED (Windows would not start the relay: " + refused.reason +
             "; no test ran)\n");
        return self_test_relay_refused;
    }
    if (scratch_folder().empty())
        ::testing::AddGlobalTestEnvironment(new NoTestWithoutAScratchFolder);
    return self_test_verdict(RUN_ALL_TESTS());
}

} // namespace

int test_program(std::vector<std::string> args)
{
    // run-tests.cmd asks first whether the program starts at all from its path.
    if (args.size() == 2 && args[1] == "--can-start")
        return 0;
    if (std::find(args.begin(), args.end(), "--self-test") != args.end())
        return self_test_verdict_offset + self_test(args);
    return run_tests(args);
}
