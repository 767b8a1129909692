#!/usr/bin/env python3
"""Runs the command lines of README.md, release/README.md and
bench/README.md that the other tests do not run, as the README gives them,
and requires what it says of them; ctest runs each test alone. Where the
machine cannot run one, the run ends with status 77 and says why."""

import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time



def block_after(readme, phrase):
    """The lines of the first code block after the line that holds `phrase`."""
    lines = readme.splitlines()
    start = next(i for i, line in enumerate(lines) if phrase in line)
    opening = next(i for i in range(start, len(lines)) if lines[i].startswith("```"))
    closing = next(i for i in range(opening + 1, len(lines)) if lines[i].startswith("```"))
    return lines[opening + 1:closing]


# What a test reads of one program's output at most, as the harness does: a
# program that floods its output fails at once rather than fill memory.
MOST_OUTPUT_HELD = 64 << 20
# A good relay answers in moments once what it answers has happened.
ANSWER_SECONDS = 5


def shown(output):
    """What a program printed, for a message: all of a short output, else its
    start and its end, with its length."""
    if len(output) <= 240:
        return f"{output!r} ({len(output)} bytes)"
    return (f"{output[:160]!r} ... {output[-80:]!r} ({len(output)} bytes; the first 160 and "
            "the last 80 shown)")


class Started:
    """A shell line started in a session of its own, its output read
    against deadlines; it and all it started are killed when it goes."""

    def __init__(self, line, cwd, env=None):
        self.line = line
        self.output = b""
        self.process = subprocess.Popen(["sh", "-c", line], cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, start_new_session=True, env=env)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def read(self, seconds, wanted=None):
        """Reads until the output begins with `wanted`, or with None until its
        end: False at the deadline, once the output parts from `wanted`, at the
        end before `wanted` came, or past MOST_OUTPUT_HELD."""
        deadline = time.monotonic() + seconds
        while wanted is None or not self.output.startswith(wanted):
            left = deadline - time.monotonic()
            if (wanted is not None and not wanted.startswith(self.output[:len(wanted)])) or \
                    len(self.output) > MOST_OUTPUT_HELD or left <= 0 or \
                    not self.selector.select(left):
                return False
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return wanted is None
            self.output += chunk
        return True

    def end(self):
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.process.stdout.close()


def a_relay_of_the_run_made_no_pipe():
    """Whether the harness has noted, in the run's state that ctest names,
    that a relay of this run made no pipe (its made_no_pipe_fact)."""
    state = os.environ.get("ITM_RELAY_RUN_STATE")
    return bool(state) and os.path.exists(os.path.join(state, "a-relay-made-no-pipe"))


def listens(relay, start_seconds, listening, pipe_exists):
    """Waits until the relay's output begins with `listening`: the whole
    start time while the pipe is not there yet, which a loaded machine or a
    build makes slow, and the answer time once it is, or once a relay of the
    run has made no pipe. False as soon as the output parts from it or
    ends."""
    deadline = time.monotonic() + (ANSWER_SECONDS if a_relay_of_the_run_made_no_pipe()
                                   else start_seconds)
    while not relay.read(min(1, deadline - time.monotonic()), listening):
        if relay.process.poll() is not None or not listening.startswith(relay.output[:len(listening)]) \
                or time.monotonic() >= deadline:
            return False
        if deadline - time.monotonic() > ANSWER_SECONDS and pipe_exists():
            deadline = time.monotonic() + ANSWER_SECONDS
    return True


def assert_serves(server, feed, cwd, start_seconds, wanted, pipe_exists):
    """Starts the `server` line and runs the `feed` line once the server says
    its pipe exists: the server must print `wanted` whole and exit 0."""
    relay = Started(server, cwd)
    try:
        listening = wanted[:wanted.index(b"client connected")]
        assert listens(relay, start_seconds, listening, pipe_exists), \
            f"`{server}` printed {shown(relay.output)}, not {listening!r}"
        fed = subprocess.run(["sh", "-c", feed], cwd=cwd, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, start_new_session=True)
        assert fed.returncode == 0, \
            f"`{feed}` exited {fed.returncode}: {fed.stderr.decode(errors='replace')}"
        ended = relay.read(ANSWER_SECONDS)
        status = relay.process.wait(ANSWER_SECONDS) if ended else None
        assert relay.output == wanted and status == 0, \
            f"`{server}`, fed by `{feed}`, printed {shown(relay.output)} and " \
            f"{'exited ' + str(status) if ended else 'did not end'}, not {wanted!r} and 0"
    finally:
        relay.end()


def in_a_network_of_its_own(request, source):
    """Runs this test again in a network namespace of its own, where the
    relay it starts meets no other relay: how that ended, or None where none
    can be made."""
    basetemp = request.config.option.basetemp
    for unshare in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
        if shutil.which("unshare") and subprocess.run([*unshare, "true"], capture_output=True,
                                                      timeout=60).returncode == 0:
            again = [*unshare, sys.executable, "-m", "pytest",
                     f"{request.node.path}::{request.node.name}", "--source", source,
                     "--in-own-network", *([f"--basetemp={basetemp}-own-network"] if basetemp
                                           else [])]
            return subprocess.run(again, capture_output=True, text=True, timeout=660)
    return None


def copy_of_the_source(source, folder):
    """The source as it is, without its builds and git's store."""
    copy = os.path.join(folder, "source")
    shutil.copytree(source, copy, symlinks=True,
                    ignore=lambda at, names: ["build", ".git"] if at == source else [])
    return copy


def test_scripts_run_starts_the_relay_that_the_socat_line_reaches(request, given, source,
                                                                   skip_all):
    """scripts/run, in a copy of the source: it builds the relay and starts
    it, and the socat line of "Try it on Linux" reaches it."""
    if not given.in_own_network:
        done = in_a_network_of_its_own(request, source)
        if done is None:
            skip_all("no network namespace may be made here, so the relay that "
                     "scripts/run starts could meet another")
        why = [line for line in done.stdout.splitlines() if "Error: " in line]
        assert done.returncode == 0, "in a network of its own: " + " | ".join(
            why or done.stdout.strip().splitlines()[-3:])
        return
    with open(os.path.join(source, "README.md")) as readme:
        text = readme.read()
    run_line = block_after(text, "## Start here")[0].split("#")[0].strip()
    feed_line = block_after(text, "In the second:")[0]
    with tempfile.TemporaryDirectory(prefix="itm-relay-readme-") as folder:
        copy = copy_of_the_source(source, folder)
        # The socket that the feed line names, as the harness looks for it.
        socket = " @" + feed_line.split("ABSTRACT-CONNECT:")[1].split()[0]

        def socket_exists():
            with open("/proc/net/unix") as sockets:
                return any(line.rstrip("\n").endswith(socket) for line in sockets)
        assert_serves(run_line, feed_line, copy, 600,
                      b"building build/linux/itm-relay\n"
                      b"pipe handle ok\nclient connected\nhello\nshutting down\n",
                      socket_exists)


def test_the_wine_lines_relay(source, build):
    """The two lines of release/README.md's "Trying the Windows program
    under Wine", with this build's folder for build/windows-x64: the relay
    under Wine, and cmd.exe's echo into it."""
    with open(os.path.join(source, "release", "README.md")) as readme:
        server, feed = block_after(readme.read(), "## Trying the Windows program under Wine")

    def for_this_build(line):
        return line.replace('"$PWD/build/windows-x64/', '"\0').replace(
            " build/windows-x64/", " \0").replace("\0", build + "/")
    prefix = os.path.join(build, "wine-prefix")

    def pipe_exists():
        return subprocess.run([os.path.join(source, "scripts", "wine-run"), prefix,
                               os.path.join(build, "itm-relay-tests.exe"), "--pipe-exists"],
                              capture_output=True, timeout=120).returncode == 0
    # cmd.exe's echo ends its line with CR LF, which the relay's text-mode
    # output turns into CR CR LF.
    assert_serves(for_this_build(server), for_this_build(feed), source, 300,
                  b"pipe handle ok\r\nclient connected\r\nhello\r\r\nshutting down\r\n",
                  pipe_exists)


def table_rows(lines):
    """Each row of a table of figures by its label: the cells after it."""
    rows = {}
    for line in lines:
        label, _, cells = line.partition("  ")
        if cells.strip() and "(" in label:
            rows[label.strip()] = cells.split()
    return rows


def test_bench_run_prints_the_table_of_its_readme(source):
    """bench/run linux, one round, in a copy of the source: it prints the
    Linux table of bench/README.md, with a figure in every cell."""
    with open(os.path.join(source, "bench", "README.md")) as readme:
        shown_table = block_after(readme.read(), "One run on")
    linux = shown_table[shown_table.index(next(line for line in shown_table
                                               if line.startswith("Linux build"))):]
    linux = linux[:linux.index("")]
    columns, wanted = linux[1].split(), table_rows(linux)
    with tempfile.TemporaryDirectory(prefix="itm-relay-readme-") as folder:
        copy = copy_of_the_source(source, folder)
        bench = Started("bench/run linux 2>&1", copy, dict(os.environ, ROUNDS="1"))
        try:
            ended = bench.read(540)
            status = bench.process.wait(ANSWER_SECONDS) if ended else None
        finally:
            bench.end()
    printed = bench.output.decode(errors="replace").splitlines()
    assert status == 0 and "Linux build, medians of 1 rounds" in printed, \
        f"ROUNDS=1 bench/run linux {'exited ' + str(status) if ended else 'did not end'} " \
        f"and printed {shown(bench.output)}"
    table = printed[printed.index("Linux build, medians of 1 rounds"):]
    got = table_rows(table)
    assert table[1].split() == columns, \
        f"the columns are {table[1].split()}, not {columns} as bench/README.md shows"
    assert list(got) == list(wanted), \
        f"the rows are {list(got)}, not {list(wanted)} as bench/README.md shows"
    for label, cells in got.items():
        # A ratio of two zeros is "-" in bench/README.md too.
        assert [cell == "-" for cell in cells] == [cell == "-" for cell in wanted.get(label, cells)], \
            f"{label}: {cells}, where bench/README.md shows {wanted.get(label)}"
