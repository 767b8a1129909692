#include "client_modes.h"

#include "payloads.h"
#include "relay_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

int send_random(std::uint64_t seed, std::size_t size)
{
    const std::string bytes = random_bytes(seed, size);
    std::mt19937_64 chunk_sizes(seed ^ 0x5eed);
    PipeClient client;
    if (!client.connect())
        return client_refused;
    for (std::size_t at = 0; at < size;) {
        const std::size_t chunk = 1 + chunk_sizes() % 65536;
        if (!client.write(bytes.substr(at, chunk)))
            return client_write_failed;
        at += chunk;
    }
    return client_wrote_all;
}

int send(const std::string &bytes, bool forever)
{
    PipeClient client;
    if (!client.connect())
        return client_refused;
    do {
        if (!client.write(bytes))
            return client_write_failed;
    } while (forever);
    return client_wrote_all;
}

int send_showing_progress(const std::string &bytes)
{
    PipeClient client;
    if (!client.connect())
        return client_refused;
    show("c");
    for (std::size_t at = 0; at < bytes.size(); at += progress_piece) {
        if (!client.write(bytes.substr(at, progress_piece)))
            return client_write_failed;
        show(".");
    }
    return client_wrote_all;
}

int flood(std::size_t size)
{
    const std::string piece(1u << 16, 'x');
    for (std::size_t written = 0; written < size; written += piece.size())
        if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
            return 1;
    return 0;
}

int stay_connected()
{
    PipeClient client;
    if (!client.connect())
        return client_refused;
    sleep_seconds(60);
    return client_wrote_all;
}

int start_relay()
{
    ChildProcess relay(sibling_program(RELAY_FILE_NAME), {});
    const ::testing::AssertionResult listening =
        relay_is_listening(relay, seconds_from_now(QUICK_TEST_SECONDS));
    if (!listening) {
        show(std::string("the relay did not listen: ") + listening.message() + "\n");
        return 1;
    }
    std::printf("relay started\n");
    std::fflush(stdout);
    sleep_seconds(60);
    return 0;
}

int write_then_mark(const std::string &file)
{
    std::fputs("x", stdout);
    std::fflush(stdout);
    return write_file(file, "") ? 0 : 1;
}

int show_scratch_folder(bool hold)
{
    if (!write_file(scratch_folder() + "/left.txt", "bytes"))
        return 1;
    show(scratch_folder() + (hold ? "\n" : ""));
    if (hold)
        sleep_seconds(60);
    return 0;
}

// The answer time that a test of a run is given.
class ShowsItsAnswerTime : public ::testing::Test {
protected:
    void TestBody() override
    {
        char said[40];
        std::snprintf(said, sizeof said, "answer time: %g s\n", answer_time());
        show(said);
    }
};

class FailsOnPurpose : public ShowsItsAnswerTime {
    void TestBody() override
    {
        ShowsItsAnswerTime::TestBody();
        ADD_FAILURE() << "failed on purpose";
    }
};

// A test whose relay another program took the name from.
class RefusedTheName : public ShowsItsAnswerTime {
    void TestBody() override
    {
        ShowsItsAnswerTime::TestBody();
        const Deadline deadline = seconds_from_now(QUICK_TEST_SECONDS);
        ChildProcess another(relay_program(), {});
        ASSERT_TRUE(relay_is_listening(another, deadline));
        Relay refused;
        EXPECT_TRUE(relay_is_listening(refused, deadline));
    }
};

int fail_then_show_answer_time(bool refused)
{
    ::testing::RegisterTest("AfterAFailure", "Fails", nullptr, nullptr, __FILE__, __LINE__,
                            [refused]() -> ::testing::Test * {
                                if (refused)
                                    return new RefusedTheName;
                                return new FailsOnPurpose;
                            });
    ::testing::RegisterTest("AfterAFailure", "ShowsItsAnswerTime", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> ::testing::Test * { return new ShowsItsAnswerTime; });
    std::vector<std::string> args{own_program(), "--gtest_filter=AfterAFailure.*"};
    std::string why_not_private;
    start_tests(args, why_not_private);
    return RUN_ALL_TESTS();
}

} // namespace

int run_as_client(const std::vector<std::string> &args)
{
    if (args.size() == 1 && args[0] == "--start-relay")
        return start_relay();
    if (args.size() == 2 && args[0] == "--write-then-mark")
        return write_then_mark(args[1]);
    if (args.size() == 1 && (args[0] == "--show-scratch-folder" || args[0] == "--hold-scratch-folder"))
        return show_scratch_folder(args[0] == "--hold-scratch-folder");
    if (args.size() == 2 && args[0] == "--send-case")
        return send(payload_cases[std::atoi(args[1].c_str())].payload, false);
    if (args.size() == 2 && args[0] == "--send-case-showing")
        return send_showing_progress(payload_cases[std::atoi(args[1].c_str())].payload);
    if (args.size() == 1 && args[0] == "--send-forever")
        return send(repeated(endless_line, 64), true);
    if (args.size() == 3 && args[0] == "--send-random")
        return send_random(std::strtoull(args[1].c_str(), nullptr, 10),
                           std::strtoull(args[2].c_str(), nullptr, 10));
    if (args.size() == 2 && (args[0] == "--print-then-wait" || args[0] == "--print-then-end")) {
        show(args[1]);
        if (args[0] == "--print-then-wait")
            sleep_seconds(60);
        return 0;
    }
#ifndef _WIN32
    if (args.size() == 3 && args[0] == "--take-turn") {
        std::string why_not;
        ::unsetenv(turn_held_by_a_caller);
        if (!wait_for_the_turn(args[1], why_not))
            return 1;
        show("turn");
        for (const Deadline deadline = seconds_from_now(60);
             !path_exists(args[2]) && Clock::now() < deadline;)
            sleep_seconds(0.01);
        return 0;
    }
#endif
    if (args.size() == 1 && (args[0] == "--fail-then-show-answer-time" ||
                             args[0] == "--be-refused-then-show-answer-time"))
        return fail_then_show_answer_time(args[0] == "--be-refused-then-show-answer-time");
    if (args.size() == 1 && args[0] == "--pipe-exists")
        return pipe_exists() ? 0 : 1;
    if (args.size() == 2 && args[0] == "--flood")
        return flood(std::strtoull(args[1].c_str(), nullptr, 10));
    if (args.size() == 1 && args[0] == "--stay-connected")
        return stay_connected();
    if (args.size() == 3 && args[0] == "--send-letter")
        return send(std::string(std::strtoull(args[2].c_str(), nullptr, 10), args[1][0]), false);
    return -1;
}
