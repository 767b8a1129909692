"""What the self-test meets besides a good relay, each named by its
verdict: a relay of another version or of none, another program in the
relay's place, a relay that crashes at once or once its client connects,
that ends at once, that ends its lines in LF alone, that is slow to make
its pipe; another program holding the pipe name, with and without a
client, and taking it during the run; two runs at once; and a run killed
from outside, and the run after it."""

import os
import shutil
import signal
import time

import pytest

from release.checks.selftest_check.runner import (
    CATCHES_THE_BROKEN_RELAY, PLACEMENTS_LOCALE, Kit, last_line, with_version, without_version)

LOCALE = PLACEMENTS_LOCALE
# The test during which a run is killed: its client waits for a reader.
STALLED_READER = "RelayLoad.StalledReaderSlowsTheClientAndLosesNothing"


# A relay of another version, or one that names none, passes, and the
# verdict says so; a program that names none and makes no pipe is no relay,
# but a broken relay that names none is one. (case, its bytes, the verdict,
# what the run says, and what it must not.)
NOT_ITM_RELAY = "the program names no version of its own and never made the pipe: it is not itm-relay"


def broken_relay(runner):
    with open(runner.args.broken_relay, "rb") as exe:
        return exe.read()


def windows_program(runner, name):
    with open(os.path.join(runner.args.prefix, "drive_c", "windows", "system32", name), "rb") as exe:
        return exe.read()


OTHER_VERSIONS = [
    ("a relay of another version", lambda runner: with_version(runner.relay_bytes(), 0, 9, 0),
     "verdict: passed, but the relay is version 0.9.0", "Its version is 0.9.0, NOT that of",
     NOT_ITM_RELAY),
    ("a relay that names no version", lambda runner: without_version(runner.relay_bytes()),
     "verdict: passed, but the relay names no version", "It names no version of its own",
     NOT_ITM_RELAY),
    ("another program", lambda runner: windows_program(runner, "hostname.exe"),
     "verdict: FAILED (the relay printed \"", NOT_ITM_RELAY, "verdict: passed"),
    ("a broken relay that names no version", lambda runner: without_version(broken_relay(runner)),
     "verdict: FAILED (", "[  FAILED  ]", NOT_ITM_RELAY),
]


@pytest.mark.parametrize("case, made, verdict, says, unsaid", OTHER_VERSIONS,
                         ids=[case[0] for case in OTHER_VERSIONS])
def test_a_relay_of_another_version_is_named_with_its_version(runner, exe_alone, case, made,
                                                              verdict, says, unsaid):
    relay = os.path.join(exe_alone.downloads, "older", "itm-relay.exe")
    runner.put_relay(relay, made(runner))
    try:
        said = runner.expect(case, exe_alone.selftest, verdict,
                             "passed" if verdict.startswith("verdict: passed") else "failed",
                             exe_alone.downloads, tests=CATCHES_THE_BROKEN_RELAY,
                             script_args=["..\\older\\itm-relay.exe"], says=[says])
        assert unsaid not in said, f"{case}: it says \"{unsaid}\""
    finally:
        shutil.rmtree(os.path.dirname(relay))


# A relay that fails every test in one way is named by what it did, first in
# the verdict, and fails at once: with the tests that waited longest for
# one, after one that starts it as the others do. (case, the relay broken
# so, the verdict's start)
WAITED_LONGEST = ("RelayRun.SecondCopyCannotTakeThePipe:RelayLoop.WhenTheNameIsFree*:"
                  "Table/RelayEarlyClient.*:" + CATCHES_THE_BROKEN_RELAY)
WHAT_IT_DID = [
    ("a relay that crashes", "crashes_at_once",
     "verdict: FAILED (the relay crashed: access violation, 0xC0000005; "),
    ("a relay that crashes once its client connects", "crashes_after_connecting",
     "verdict: FAILED (the relay crashed: access violation, 0xC0000005; "),
    ("a relay that ends at once", "exits_at_once",
     "verdict: FAILED (the relay ended, with status 1, without making the pipe; "),
    ("a relay whose lines end in LF alone", "other_line_ends",
     "verdict: FAILED (the relay made its pipe, but its line \"pipe handle ok\" ends in LF "
     "alone, where Windows' text mode writes CR LF"),
    ("a relay that never says that it made its pipe", "never_listens",
     "verdict: FAILED (the relay made its pipe, but it never said \"pipe handle ok\"; "),
]


@pytest.mark.parametrize("case, kind, verdict", WHAT_IT_DID, ids=[case[0] for case in WHAT_IT_DID])
def test_what_a_relay_did_leads_the_verdict(runner, exe_alone, case, kind, verdict):
    relay = os.path.join(exe_alone.downloads, "broken", "itm-relay.exe")
    with open(os.path.join(runner.args.broken_relays, f"broken_relay_{kind}.exe"), "rb") as exe:
        runner.put_relay(relay, exe.read())
    try:
        runner.expect(case, exe_alone.selftest, verdict, "failed", exe_alone.downloads,
                      tests=WAITED_LONGEST, script_args=["..\\broken\\itm-relay.exe"])
    finally:
        shutil.rmtree(os.path.dirname(relay))


def test_a_slow_start_passes_and_is_said_with_what_it_cost(runner, exe_alone):
    """A relay that takes 3 s to make its pipe, as where an antivirus program
    scans each start, passes, in a run that tries fewer runs in a row and
    says so (after that the broken relay names no version)."""
    relay = os.path.join(exe_alone.downloads, "slow", "itm-relay.exe")
    with open(os.path.join(runner.args.broken_relays, "broken_relay_slow_to_make_its_pipe.exe"),
              "rb") as exe:
        runner.put_relay(relay, exe.read())
    try:
        runner.expect("a relay slow to make its pipe", exe_alone.selftest,
                      "verdict: passed, but the relay names no version", "passed",
                      exe_alone.downloads,
                      tests="RelayLoad.HundredRunsInARowEachGetThePipe:" + CATCHES_THE_BROKEN_RELAY,
                      script_args=["..\\slow\\itm-relay.exe"],
                      says=["; the relay took up to ", "runs in a row stood in for 100"])
    finally:
        shutil.rmtree(os.path.dirname(relay))

@pytest.mark.parametrize("with_a_client", [False, True], ids=["idle", "with a client"])
def test_another_program_holding_the_name_is_said_once(runner, exe_beside, with_a_client):
    """Another program that holds the pipe name, idle or with a client
    connected, is said once, and no test runs."""
    case = "another program holds the name" + (", with a client" if with_a_client else "")
    log = os.path.join(runner.logs, "holder.txt")
    started = []
    try:
        started.append(runner.started_in_wine(exe_beside.relay, [], log, b"pipe handle ok\r\n"))
        if with_a_client:
            started.append(runner.started_in_wine(
                os.path.join(exe_beside.selftest, "itm-relay-tests.exe"), ["--stay-connected"],
                os.path.join(runner.logs, "client.txt"), b""))
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                with open(log, "rb") as output:
                    if output.read(64) == b"pipe handle ok\r\nclient connected\r\n":
                        break
                time.sleep(0.1)
            else:
                raise AssertionError(f"{case}: the client did not connect")
        text = runner.expect(case, exe_beside.selftest, "verdict: FAILED (another program holds",
                             "name_held", exe_beside.downloads, runs_tests=False)
        assert text.count("Another program serves") == 1, f"{case}: not said exactly once"
    finally:
        for program in started:
            program.kill()
            program.wait(timeout=30)
        # The relay itself runs on in the Wine session.
        runner.end_session()


# The tests that meet another program taking the name between them: all but
# the load tests and the one that waits, so that there are gaps enough.
BETWEEN_TESTS = "*-RelayLoad.*:RelayRun.WithoutAClient*"
TAKEN = "verdict: FAILED (another program took \\\\.\\pipe\\"


def test_another_program_taking_the_name_during_the_run_is_named(runner, exe_beside):
    """An itm-relay that a user starts while the self-test runs takes the
    name between two tests: the verdict names it, and the tests that it
    spoiled, not the relay."""
    case = "another program takes the name during the run"
    process, log = runner.start(case, exe_beside.selftest, "run-tests.cmd", (), BETWEEN_TESTS, None)
    thief = None
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            with open(log, "rb") as output:
                if b"[       OK ]" in output.read():
                    break
            time.sleep(0.1)
        thief = runner.take_the_name(exe_beside.relay, os.path.join(runner.logs, "thief.txt"),
                                     process)
        done = runner.finish(case, process, log, 600)
    finally:
        if thief:
            thief.kill()
            thief.wait(timeout=30)
        runner.end_session()
    assert thief, f"{case}: the run ended before another relay could take the name"
    problems = runner.judge(case, done, TAKEN, "name_held",
                            says=["[       OK ]", "[  FAILED  ]", "while these tests ran"])
    # The tests that it names as spoiled are among those that failed.
    listed = done[1].split("while these tests ran", 1)[-1].split("verdict:", 1)[0]
    spoiled = [line.strip() for line in listed.splitlines()[1:] if line.startswith("    ")]
    failed = {line.split("]", 1)[1].strip().split(",")[0]
              for line in done[1].splitlines() if line.startswith("[  FAILED  ] ")}
    problems += [f"{case}: {test} is named as spoiled, and did not fail" for test in spoiled
                 if test not in failed]
    assert not problems and spoiled, "; ".join(problems) or f"{case}: no test named as spoiled"


def test_two_runs_at_once_never_meet(runner, exe_beside):
    """Two self-tests started together in two folders do not take the name
    from each other: each passes, or says at once that the other runs."""
    other = Kit(runner, "a second run")
    shutil.copy(exe_beside.relay, os.path.join(other.selftest, "itm-relay.exe"))
    runs = [runner.start(f"two runs at once, run {number}", selftest, "run-tests.cmd", (),
                         "Table/RelayPayload.*", None)
            for number, selftest in ((1, exe_beside.selftest), (2, other.selftest))]
    ends = [runner.finish("two runs at once", process, log, 600) for process, log in runs]
    true_ends = [("passed", "verdict: passed"),
                 ("name_held", "verdict: FAILED (another self-test of itm-relay is running")]
    for number, (status, text) in enumerate(ends, 1):
        assert any(status == runner.status[name] and last_line(text).startswith(verdict)
                   for name, verdict in true_ends), \
            f"two runs at once, run {number}: ended with \"{last_line(text)}\" and status {status}"


def kill_the_test_programs(runner):
    """Kills the prefix's running self-test program and its clients from
    outside, as Task Manager would, with no time to end their own programs."""
    killed = runner.prefix_processes(b"itm-relay-tests")
    for process in killed:
        os.kill(process, signal.SIGKILL)
    return killed


def test_a_run_killed_from_outside_ends_without_a_verdict_and_the_next_cleans_up(runner,
                                                                                 exe_beside):
    """The test program and its client killed from outside while the relay
    streams leave run-tests.cmd to say that it ended without a verdict,
    with a status of its own, and no relay running; the next run passes
    and removes the folder that it left in %TEMP%, though it is in use at
    first."""
    case = "the test program killed from outside"
    selftest = exe_beside.selftest
    process, log = runner.start(case, selftest, "run-tests.cmd", (), STALLED_READER, None)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        with open(log, "rb") as output:
            if f"[ RUN      ] {STALLED_READER}".encode() in output.read():
                break
        time.sleep(0.1)
    # While the client waits for a reader.
    time.sleep(1)
    killed = kill_the_test_programs(runner)
    problems = runner.judge(case, runner.finish(case, process, log, 120),
                            "verdict: FAILED (the test program ended without a verdict",
                            "no_verdict")
    assert not problems, "; ".join(problems)
    assert killed, f"{case}: no test program was running to kill"
    deadline = time.monotonic() + 10
    while runner.prefix_processes(b"itm-relay.exe") and time.monotonic() < deadline:
        time.sleep(0.1)
    running = runner.prefix_processes(b"itm-relay.exe")
    left = runner.wine_temporary_folders()
    assert left, f"{case}: it left no folder in %TEMP%, so the next run's removing it is not tried"
    try:
        assert not running, f"{case}: the relay it started runs on after 10 s"
        runner.expect("the run after a killed one", selftest, "verdict: passed", "passed",
                      exe_beside.downloads, tests=CATCHES_THE_BROKEN_RELAY)
    finally:
        runner.end_session()
    still = sorted(set(runner.wine_temporary_folders()) & set(left))
    assert not still, f"the run after a killed one left {still} in %TEMP%"
