// Load and fault cases: long random streams, a stalled reader, racing clients
// and many runs in a row.
#include "client_modes.h"
#include "payloads.h"
#include "relay_test_support.h"

#include <algorithm>
#include <memory>

namespace {

class RelayLoad : public RelayRun {
protected:
    RelayLoad() : RelayRun(LOAD_TEST_SECONDS) {}
};

// Checks a long output piece by piece as it comes, so that a 32-bit test need
// not hold the whole output and its expected copy at once.
class OutputCheck {
public:
    explicit OutputCheck(const std::string &relayed)
        : relayed_(relayed),
          size_before_the_end_(run_output_up_to("").size() + relayed.size() +
                               std::count(relayed.begin(), relayed.end(), '\n') *
                                   (as_console_text("\n").size() - 1))
    {
        pending_ = run_output_up_to("");
    }

    ::testing::AssertionResult check(const std::string &got)
    {
        while (pending_.size() < got.size() && !all_expected_) {
            const std::size_t slice = 1u << 20;
            pending_ += as_console_text(relayed_.substr(next_, slice));
            next_ += slice;
            if (next_ >= relayed_.size()) {
                pending_ += as_console_text(RELAY_SHUTTING_DOWN);
                all_expected_ = true;
            }
        }
        ::testing::AssertionResult same = same_bytes(got, pending_.substr(0, got.size()));
        if (!same)
            return same << " (in the piece that starts at output byte " << checked_ << ")";
        pending_.erase(0, got.size());
        checked_ += got.size();
        return same;
    }

    // True once exactly the whole expected output has been seen.
    bool complete() const { return all_expected_ && pending_.empty(); }
    // The bytes still to come before the last status line, which a good
    // relay prints at once after them.
    std::size_t still_to_come() const
    {
        return checked_ < size_before_the_end_ ? size_before_the_end_ - checked_ : 0;
    }
    std::size_t checked() const { return checked_; }

private:
    const std::string &relayed_;
    const std::size_t size_before_the_end_;
    std::string pending_;
    std::size_t next_ = 0;
    std::size_t checked_ = 0;
    bool all_expected_ = false;
};

// Under Wine every read of the pipe is a round trip through its server, which
// makes a stream many times slower than on Linux (bench/README.md has the
// figures): the Windows build streams a quarter, still 65536 reads of the relay.
#ifdef _WIN32
constexpr std::size_t random_stream_size = 64u << 20;
#else
constexpr std::size_t random_stream_size = 256u << 20;
#endif

TEST_F(RelayLoad, RandomStreamInRandomSizesArrivesWhole)
{
    const std::size_t size = random_stream_size;
    const std::string seed = "20261222";
    const std::string relayed = random_bytes(std::stoull(seed), size);
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    relay.take_output();
    ChildProcess client(own_program(), {"--send-random", seed, std::to_string(size)},
                        ChildProcess::Output::discarded);
    ASSERT_TRUE(client.started()) << client.start_failure();

    OutputCheck output(relayed);
    ASSERT_TRUE(output.check(as_console_text(RELAY_PIPE_HANDLE_OK)));
    // A loaded machine may make the stream slow, but once it has begun it
    // must keep coming; and once all of it has come, the end comes at once.
    ::testing::AssertionResult kept_up = ::testing::AssertionSuccess();
    while (kept_up) {
        const std::size_t to_come = output.still_to_come();
        const bool begun = output.checked() > run_output_up_to("").size();
        const Deadline next_piece = begun ? seconds_from_now(QUICK_TEST_SECONDS) : deadline;
        const std::size_t piece = to_come > 0 ? std::min<std::size_t>(to_come, 1u << 20) : 1;
        kept_up = read_while_they_run(relay, {&client}, to_come > 0 ? next_piece : soon(),
                                      [&](Deadline by) { return relay.read_at_least(piece, by); },
                                      begun);
        ASSERT_TRUE(output.check(relay.take_output()));
    }
    EXPECT_TRUE(output.complete()) << "only " << output.checked() << " bytes came: "
                                   << kept_up.message();
    // The read above ends at the stream's end; one that stopped short gets no more time.
    const Deadline answer_by = output.complete() ? soon() : seconds_from_now(0);
    EXPECT_EQ(relay.wait(answer_by), 0);
    EXPECT_EQ(client.wait(answer_by), client_wrote_all);
}

TEST_F(RelayLoad, StalledReaderSlowsTheClientAndLosesNothing)
{
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    const int large_case = payload_case_named("three_mebibytes");
    ASSERT_GE(large_case, 0);
    ChildProcess client(own_program(), {"--send-case", std::to_string(large_case)},
                        ChildProcess::Output::discarded);
    ASSERT_TRUE(client.started()) << client.start_failure();
    ASSERT_TRUE(read_while_they_run(relay, {&client}, deadline,
                                    [&](Deadline by) { return relay.read_at_least(256 * 1024, by); }));
    sleep_seconds(2);
    EXPECT_EQ(client.wait(seconds_from_now(0)), -1) << "the client got rid of everything while "
                                                       "nobody read";
    const std::string &payload = payload_cases[large_case].payload;
    read_while_they_run(relay, {&client}, deadline, [&](Deadline by) {
        return relay.read_expected(run_output_up_to(payload), by);
    });
    EXPECT_EQ(client.wait(soon()), client_wrote_all);
    EXPECT_TRUE(ends_having_relayed(relay, payload, soon()));
}

TEST_F(RelayLoad, RacingClientsGetOneWinnerAndNoneHangs)
{
    const std::size_t size = 1u << 20; // more than a socket buffer takes in without a reader
    const std::string letters = "ABCDEFGH";
    Relay relay;
    ASSERT_TRUE(relay_is_listening(relay, deadline));
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (char letter : letters)
        clients.push_back(std::make_unique<ChildProcess>(
            own_program(), std::vector<std::string>{"--send-letter", std::string(1, letter),
                                                    std::to_string(size)},
            ChildProcess::Output::discarded));
    std::vector<ChildProcess *> started;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->started())
            << "client " << letters[i] << " did not start: " << clients[i]->start_failure();
        started.push_back(clients[i].get());
    }
    // The winner's bytes may be slow to start; its end, and the losers', come at once.
    const ::testing::AssertionResult kept_up = read_while_they_run(
        relay, started, deadline, [&](Deadline by) {
            return relay.read_at_least(run_output_up_to(std::string(size, 'A')).size(), by);
        });
    for (const auto &client : clients)
        client->wait(soon_after(kept_up));
    ASSERT_TRUE(relay.read_to_end(soon_after(kept_up))) << kept_up.message();
    EXPECT_EQ(relay.wait(soon()), 0);

    std::string winners;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const int status = clients[i]->wait(soon());
        EXPECT_NE(status, -1) << "client " << letters[i] << " hangs";
        if (status == client_wrote_all)
            winners += letters[i];
    }
    ASSERT_EQ(winners.size(), 1u) << "clients that wrote everything: " << winners;
    EXPECT_TRUE(same_bytes(relay.output(), full_run_output(std::string(size, winners[0]))));
}

// A hundred, or as many as a slow start lets fit in half a minute; fewer
// once the run has failed, which more runs cannot mend.
TEST_F(RelayLoad, HundredRunsInARowEachGetThePipe)
{
    int runs = 100;
    for (int run = 0; run < runs; ++run) {
        if (run > 0 && the_run_has_failed()) {
            show("(The run has failed, so " + std::to_string(run) + " runs in a row stood in for " +
                 std::to_string(runs) + ".)\n");
            break;
        }
        Relay relay;
        const Deadline started = Clock::now();
        ASSERT_TRUE(relay_is_listening(relay, deadline)) << "run " << run;
        if (run == 0)
            runs = runs_in_a_row(runs, std::chrono::duration<double>(Clock::now() - started).count());
        ASSERT_TRUE(serves_a_client(relay, "run " + std::to_string(run) + "\n", deadline))
            << "run " << run;
    }
}

} // namespace
