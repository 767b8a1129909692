"""The places other than one folder where a user unpacks to (Explorer's
Extract All, the exe alone, the exe beside run-tests.cmd), each with the
tests that depend on where things are, against the relay and the broken
one; the order in which run-tests.cmd looks for the relay; no relay at all;
a folder, a file that is not a program, a path that is not there and a
library, given as the relay; how to call it, and a path cut at a space or
a ";"; %TEMP% in such a folder, and missing; README.txt's log line in a kit
that cannot be written to; long paths and a folder whose name holds a "%";
a test program that Windows will not start; and the pause that keeps a
double-clicked window."""

import os
import re
import shutil

import pytest

from release.checks.selftest_check.runner import (
    BAD_EXE_FORMAT, CATCHES_THE_BROKEN_RELAY, DOUBLE_CLICKED, PLACEMENTS_LOCALE, PLAIN, TYPED_IN,
    TYPED_IN_A_CONSOLE, WHERE_THINGS_ARE, WITH_TEMP, Kit, files_named, last_line, windows_path)

LOCALE = PLACEMENTS_LOCALE


def test_extract_all_started_by_path_from_another_folder(runner):
    # Extract All offers a folder named like the ZIP, which then holds the
    # ZIP's own folder; and the user starts run-tests.cmd by its path.
    name = runner.args.name
    downloads = runner.downloads("extract all", PLAIN)
    runner.unpack(False, os.path.join(downloads, name))
    runner.unpack(True, os.path.join(downloads, name + "-selftest"))
    script = os.path.join(downloads, name + "-selftest", name + "-selftest", "run-tests.cmd")
    runner.passes_and_catches("Extract All, started by path from another folder", downloads,
                              os.path.join(downloads, name, name, "itm-relay.exe"), downloads,
                              tests=WHERE_THINGS_ARE, script=windows_path(script))


def test_the_exe_alone_named(runner, exe_alone):
    runner.passes_and_catches("the exe alone, named", exe_alone.selftest, exe_alone.relay,
                              exe_alone.downloads, tests=WHERE_THINGS_ARE,
                              script_args=["..\\tools (x86)\\itm-relay.exe"])


@pytest.fixture
def library(runner, exe_alone):
    """A library named like the relay, which Windows will not start."""
    library = os.path.join(exe_alone.downloads, "library", "itm-relay.exe")
    os.makedirs(os.path.dirname(library))
    shutil.copy(runner.args.library, library)
    yield library
    shutil.rmtree(os.path.dirname(library))


# What is not a relay gets its own verdict and status, which name it and
# what is wrong, and no test runs.
NOT_A_RELAY = [
    ("a relay path that is not there", "..\\missing.exe", "no itm-relay.exe at the path given",
     "no_relay", ["there is nothing at that path"]),
    ("a folder as the relay", "..\\tools (x86)", "no itm-relay.exe at the path given",
     "no_relay", ["it is a folder"]),
    ("a folder with a trailing backslash as the relay", "..\\tools (x86)\\",
     "no itm-relay.exe at the path given", "no_relay", ["it is a folder"]),
    ("a text file as the relay", "README.txt", "no itm-relay.exe at the path given",
     "no_relay", ["it is not a Windows program"]),
    ("a library as the relay", "..\\library\\itm-relay.exe",
     "Windows would not start the relay", "relay_refused", [BAD_EXE_FORMAT, "a library (a DLL)"]),
    ("an empty file as the relay", "..\\empty\\itm-relay.exe",
     "the itm-relay.exe at the path given is damaged", "no_relay",
     ["it is empty", "unpack the ZIP again"]),
    ("the relay's first 10 KB as the relay", "..\\cut\\itm-relay.exe",
     "the itm-relay.exe at the path given is damaged", "no_relay",
     ["it is cut short, 10240 bytes of the", "unpack the ZIP again"]),
]


@pytest.fixture
def damaged(runner, exe_alone):
    """An empty itm-relay.exe, and one of the relay's first 10 KB, as an
    unpacking that was cut short leaves them."""
    made = [os.path.join(exe_alone.downloads, folder) for folder in ("empty", "cut")]
    runner.put_relay(os.path.join(made[0], "itm-relay.exe"), b"")
    runner.put_relay(os.path.join(made[1], "itm-relay.exe"), runner.relay_bytes()[:10240])
    yield made
    for folder in made:
        shutil.rmtree(folder)


@pytest.mark.parametrize("case, typed, verdict, status, wrong", NOT_A_RELAY,
                         ids=[case[0] for case in NOT_A_RELAY])
def test_what_is_not_a_relay_is_named(runner, exe_alone, library, damaged, case, typed, verdict,
                                      status, wrong):
    selftest = exe_alone.selftest
    path = windows_path(os.path.normpath(os.path.join(selftest, typed.replace("\\", "/"))))
    said = runner.expect(case, selftest, "verdict: FAILED (" + verdict, status, exe_alone.downloads,
                         script_args=[typed], says=[path, *wrong], runs_tests=False)
    # Only a path that another entry goes on from looks cut at a space.
    assert "cut at a space" not in said, f"{case}: it says the path looks cut at a space"


@pytest.mark.parametrize("flag", ["/?", "-h", "--help"])
def test_how_to_call_it_is_shown(runner, exe_alone, flag):
    status, text = runner.run(f"run-tests {flag}", exe_alone.selftest, script_args=[flag])
    assert status == 0 and "[ RUN" not in text and \
        'run-tests "C:\\path\\to\\itm-relay.exe"' in text, \
        f"run-tests {flag}: status {status}, and it does not just show how to call it"


@pytest.fixture
def semicolon_relay(runner, exe_alone):
    relay = os.path.join(exe_alone.downloads, "x;y", "itm-relay.exe")
    runner.put_relay(relay)
    yield relay
    shutil.rmtree(os.path.dirname(relay))


# The arguments that a path without quotes falls apart into, given whole to
# cmd.exe as a user types them: more than one ends the run at once, and a
# path that looks cut at a space or a ";" gets the quoted path to type.
MORE_THAN_ONE = "verdict: FAILED (run-tests was given more than one argument"
CUT_PATHS = [
    ("two arguments", ["one", "two"], MORE_THAN_ONE, ["run-tests /? shows how to call it"]),
    ("a path cut at a space", ["..\\tools", "(x86)\\itm-relay.exe"], MORE_THAN_ONE,
     ['put the whole path in quotes:', 'run-tests "..\\tools (x86)\\itm-relay.exe"']),
    ("a path cut at a \";\"", ["..\\x;y\\itm-relay.exe"], MORE_THAN_ONE,
     ['run-tests "..\\x;y\\itm-relay.exe"']),
    ("a folder's name cut at its space", ["..\\tools"],
     "verdict: FAILED (no itm-relay.exe at the path given",
     ["looks like a path that was cut at a space", "put the whole path in quotes"]),
    ("an option", ["--verbose"], "verdict: FAILED (run-tests takes a relay's path or /?, not "
     "\"--verbose\")", ["run-tests takes one argument, the path of the itm-relay.exe to test"]),
]


@pytest.mark.parametrize("case, typed, verdict, says", CUT_PATHS, ids=[case[0] for case in CUT_PATHS])
def test_a_path_that_fell_apart_is_told_how_to_type(runner, exe_alone, semicolon_relay, case,
                                                    typed, verdict, says):
    runner.expect(case, exe_alone.selftest, verdict, "no_relay", exe_alone.downloads,
                  script_args=typed, says=says, runs_tests=False)


def test_a_kit_without_its_test_program_says_so(runner):
    """A self-test folder whose itm-relay-tests.exe an antivirus program or a
    half unpacking took away says that it is missing, and where."""
    kit = Kit(runner, "a kit without its test program")
    os.remove(os.path.join(kit.selftest, "itm-relay-tests.exe"))
    runner.expect("a kit without its test program", kit.selftest,
                  "verdict: FAILED (the test program itm-relay-tests.exe is missing beside "
                  "run-tests.cmd", "not_started", kit.downloads,
                  says=["unpack the self-test's ZIP again, whole"], runs_tests=False)


def test_the_exe_beside_run_tests(runner, exe_beside):
    runner.passes_and_catches("the exe beside run-tests.cmd", exe_beside.selftest, exe_beside.relay,
                              exe_beside.downloads, tests=WHERE_THINGS_ARE)


@pytest.fixture(scope="module")
def temp(exe_beside):
    temp = os.path.join(exe_beside.downloads, "Temp")
    os.makedirs(temp)
    return temp


# %TEMP% in a folder that no ANSI code page spells takes the tests' files,
# and gets none left behind; a temporary folder that is not there ends the
# run with a verdict that counts the tests that could not run, names the
# variable to set (TMP, which Windows reads first, where it is set), and
# nothing is written anywhere. (TEMP, TMP: folders in the downloads' folder,
# or none.)
TEMPORARY_FOLDERS = [
    ("%TEMP% in a folder that the code page cannot spell", "Temp", "Temp", "verdict: passed",
     "passed", WHERE_THINGS_ARE, ()),
    ("%TEMP% and %TMP% that are not there", "no such folder", "no such folder",
     "verdict: FAILED (", "incomplete", None,
     ["set TMP (which Windows reads before TEMP) to a folder that exists"]),
    ("only %TMP% not there", "Temp", "no such folder", "verdict: FAILED (", "incomplete", None,
     ["set TMP (which Windows reads before TEMP) to a folder that exists"]),
    ("%TEMP% not there, and no %TMP%", "no such folder", None, "verdict: FAILED (", "incomplete",
     None, ["set TEMP to a folder that exists"]),
]


@pytest.mark.parametrize("case, temp_folder, tmp_folder, verdict, status, tests, says",
                         TEMPORARY_FOLDERS, ids=["unspellable", "missing", "TMP missing",
                                                 "TEMP missing"])
def test_the_temporary_folder_is_used_and_left_clean(runner, exe_beside, temp, case, temp_folder,
                                                     tmp_folder, verdict, status, tests, says):
    downloads = exe_beside.downloads
    script = os.path.join(downloads, "with-temp.cmd")
    in_downloads = lambda folder: "" if folder is None else "%~dp0" + folder
    with open(script, "w", newline="") as out:
        out.write(WITH_TEMP.format(temp=in_downloads(temp_folder), tmp=in_downloads(tmp_folder),
                                   selftest=os.path.basename(exe_beside.selftest)))
    root = set(os.listdir("/"))
    try:
        text = runner.expect(case, downloads, verdict, status, downloads, script="with-temp.cmd",
                             tests=tests, says=says)
    finally:
        os.remove(script)
    counted = re.search(r"\((\d+) of (\d+) tests could not run", last_line(text))
    assert status == "passed" or (counted and counted[1] == counted[2] != "0"), \
        f"{case}: the verdict does not count the tests that could not run"
    assert not os.listdir(temp), f"{case}: left {os.listdir(temp)} in %TEMP%"
    assert set(os.listdir("/")) == root, \
        f"{case}: wrote {sorted(set(os.listdir('/')) - root)} into the root of the drive"


def readme_log_lines(selftest):
    with open(os.path.join(selftest, "README.txt"), encoding="utf-8") as readme:
        lines = [line.strip() for line in readme.read().split("When it fails")[-1].splitlines()]
    return [line for line in lines if line.startswith("run-tests >")]


@pytest.mark.parametrize("which", [0, 1], ids=["in the user's folder", "in the temporary folder"])
def test_the_readmes_log_line_in_a_kit_that_cannot_be_written_to(runner, exe_beside, which):
    """Each of README.txt's lines that keep a log, the user's folder's and
    the temporary folder's for where that cannot be written to, typed in a
    self-test folder that cannot be written to, as on a CD: the log holds
    the run, in the user's folders, and nothing lands in the kit. (As root,
    Wine writes where the modes forbid it, so there it shows only where the
    log goes.)"""
    downloads, selftest = exe_beside.downloads, exe_beside.selftest
    typed = readme_log_lines(selftest)[which:]
    assert typed, f"the self-test's README.txt gives no line {which + 1} that keeps a log"
    log_name = re.search(r'\\([^\\"]+)"', typed[0])[1]
    users = os.path.join(runner.args.prefix, "drive_c", "users")
    earlier = files_named(users, log_name)
    with open(os.path.join(downloads, "typed-in.cmd"), "w", newline="") as script:
        script.write(TYPED_IN.format(selftest=os.path.basename(selftest), line=typed[0]))
    modes = {path: os.stat(path).st_mode for path in [selftest] +
             [os.path.join(selftest, name) for name in os.listdir(selftest)]}
    for path in modes:
        os.chmod(path, modes[path] & ~0o222)
    try:
        status, _ = runner.run(f"README.txt's log line, {typed[0]}", downloads,
                               script="typed-in.cmd", tests=CATCHES_THE_BROKEN_RELAY)
    finally:
        for path, mode in modes.items():
            os.chmod(path, mode)
        os.remove(os.path.join(downloads, "typed-in.cmd"))
    made = sorted(files_named(users, log_name) - earlier)
    logged = b""
    for path in made:
        with open(path, "rb") as log:
            logged = log.read()
        os.remove(path)
    assert status == runner.status["passed"] and \
        last_line(logged.decode(errors="replace")) == "verdict: passed", \
        f"README.txt's log line ended with status {status} and logged {logged[-200:]!r} in " \
        f"{made}, not the run with its verdict"


def test_the_relay_is_looked_for_in_the_readmes_order(runner):
    """With the relay in one place and broken ones in every later place,
    run-tests.cmd tests the relay and passes."""
    downloads = runner.downloads("search order")
    selftest = os.path.join(downloads, "Downloads", runner.args.name + "-selftest")
    os.makedirs(os.path.dirname(selftest))
    runner.unpack(True, os.path.dirname(selftest))
    places = runner.places(selftest)
    for chosen, place in enumerate(places):
        for later, other in enumerate(places):
            if os.path.exists(other):
                os.remove(other)
            if later == chosen:
                runner.put_relay(other)
            elif later > chosen:
                os.makedirs(os.path.dirname(other), exist_ok=True)
                shutil.copy(runner.args.broken_relay, other)
        runner.expect(f"search order, relay in place {chosen + 1} of {len(places)}", selftest,
                      "verdict: passed", "passed", downloads, tests=CATCHES_THE_BROKEN_RELAY,
                      says=[f"Testing {windows_path(place)}"])


def selftest_so_deep(runner, case, program_length):
    """The self-test unpacked into a folder of its own so deep that the
    test program's path is `program_length` characters long, with a relay
    beside it: its folder."""
    downloads = runner.downloads(case, PLAIN)
    folder_length = program_length - len("\\itm-relay-tests.exe")
    selftest = downloads
    while len(windows_path(selftest)) < folder_length - 60:
        selftest = os.path.join(selftest, "a folder with a long name")
    selftest = os.path.join(selftest, "x" * (folder_length - len(windows_path(selftest)) - 1))
    runner.unpack(True, downloads)
    os.makedirs(os.path.dirname(selftest), exist_ok=True)
    os.replace(os.path.join(downloads, runner.args.name + "-selftest"), selftest)
    runner.put_relay(os.path.join(selftest, "itm-relay.exe"))
    return selftest


@pytest.fixture(scope="module")
def long_selftest(runner):
    """The self-test's folder just short enough for cmd.exe to run
    run-tests.cmd by its path, but not the test program: paths of 260
    characters or more, which Windows starts no program from."""
    return selftest_so_deep(runner, "long paths", 262)


@pytest.fixture(scope="module")
def selftest_at_260(runner):
    """The test program's path at 260 characters, the first that Windows
    starts no program from. (Wine starts none from 259 either, which
    Windows does, so that the last good length is not tried here.)"""
    return selftest_so_deep(runner, "the first path too long", 260)



@pytest.fixture(scope="module")
def deep_selftest(runner):
    """The self-test's folder too deep for cmd.exe to give run-tests.cmd's
    folder, and the test program past 320 characters: run by its full path,
    as no cmd.exe starts in a folder so deep."""
    return selftest_so_deep(runner, "a deep folder", 330)


@pytest.fixture(scope="module")
def percent_selftest(runner):
    """The self-test in a folder whose name holds a "%", which Wine's cmd.exe
    loses from the path of run-tests.cmd's folder."""
    return Kit(runner, "100% unpacked", PLAIN).selftest


# Paths that break run-tests.cmd or the start of a program, each run from
# the self-test's folder or by its full path from the folder above (cmd.exe
# /c takes no second quoted argument after a quoted script path). Each ends
# with a verdict that names the path as the cause, never with the advice
# for a program that Windows refused. (case, the self-test's fixture, by
# full path, arguments, the endings that are good, by status name, each
# with the length of the path that is too long where it names one: that of
# the test program as {program}, of run-tests.cmd as {script})
TOO_LONG = ("not_started", "{program} characters long, Windows starts no program from a path of 260")
PATHS_THAT_BREAK = [
    ("the test program past 260 characters", "long_selftest", False, [],
     (("passed", "verdict: passed"), TOO_LONG)),
    ("the test program at 260 characters", "selftest_at_260", False, [],
     (("passed", "verdict: passed"), TOO_LONG)),
    ("the test program past 260 characters, by full path", "long_selftest", True, [],
     (("passed", "verdict: passed"), TOO_LONG,
      ("not_started", "is not where run-tests.cmd looks for it"))),
    ("the self-test's folder too deep for cmd.exe, by full path", "deep_selftest", True, [],
     (("not_started", "{script} characters long, too long for cmd.exe"),)),
    ("a folder whose name holds a \"%\"", "percent_selftest", False, [],
     (("passed", "verdict: passed"),
      ("not_started", "is not where run-tests.cmd looks for it: the folder's name"))),
]


def cmd_runs_a_script_in(runner, folder):
    """Whether this cmd.exe runs a batch file of `folder` by its full path."""
    probe = os.path.join(folder, "probe.cmd")
    with open(probe, "w", newline="") as script:
        script.write("@echo the probe ran\r\n")
    try:
        _, text = runner.run("a probe of cmd.exe", os.path.dirname(folder),
                             script=windows_path(probe), timeout=30)
    except AssertionError:
        text = ""
    finally:
        os.remove(probe)
    return "the probe ran" in text


@pytest.mark.parametrize("case, selftest, by_full_path, script_args, good_ends", PATHS_THAT_BREAK,
                         ids=["program", "at 260", "program by path", "deep by path", "percent"])
def test_a_path_that_breaks_the_start_is_named(request, runner, case, selftest, by_full_path,
                                               script_args, good_ends):
    selftest = request.getfixturevalue(selftest)
    script = os.path.join(selftest, "run-tests.cmd")
    if by_full_path and not cmd_runs_a_script_in(runner, selftest):
        # Wine 10's cmd.exe overruns its buffer on such a path, and crashes
        # or hangs, where Windows' runs the script, which the case needs.
        pytest.skip(f"{case}: this Wine's cmd.exe does not run a batch file at that depth, so "
                    "it cannot be judged here")
    status, text = runner.run(case, os.path.dirname(selftest) if by_full_path else selftest,
                              script=windows_path(script) if by_full_path else "run-tests.cmd",
                              script_args=script_args, tests=CATCHES_THE_BROKEN_RELAY,
                              wanted=lambda code, text: last_line(text).startswith("verdict: "))
    last = last_line(text)
    lengths = dict(program=len(windows_path(os.path.join(selftest, "itm-relay-tests.exe"))),
                   script=len(windows_path(script)))
    # A path too long for what reads it is named so, with its length, before
    # any other cause.
    assert any(status == runner.status[name] and
               words.format(**lengths) in (last if name == "passed" else text)
               for name, words in good_ends) and "Smart App Control" not in text \
        and "names no version" not in text and "is missing beside" not in text, \
        f"{case}: ended with \"{last}\" and status {status}"


@pytest.fixture(scope="module")
def long_relay(runner):
    """A relay whose path is past 300 characters, in folders whose long names
    have short ones."""
    folder = runner.downloads("a relay with a long path", PLAIN)
    while len(windows_path(folder)) < 300:
        folder = os.path.join(folder, f"a folder with a long name {len(folder) % 97}")
    relay = os.path.join(folder, "itm-relay.exe")
    runner.put_relay(relay)
    return relay


def test_a_relay_with_a_path_too_long_to_start_is_named_so(runner, exe_alone, long_relay):
    """Named by its full path from a kit at a short one: it passes, where its
    short form starts it, or its path is named as the cause, with its
    length, before any other."""
    case = "a relay past 300 characters"
    status, text = runner.run(case, exe_alone.selftest, script_args=[windows_path(long_relay)],
                              tests=CATCHES_THE_BROKEN_RELAY,
                              wanted=lambda code, text: last_line(text).startswith("verdict: "))
    length = len(windows_path(long_relay))
    good_ends = (("passed", "verdict: passed"),
                 ("no_relay", f"{length} characters long, too long for Windows"),
                 ("relay_refused", f"{length} characters long, and Windows starts no program"))
    assert any(status == runner.status[name] and words in text for name, words in good_ends) \
        and "names no version" not in text, \
        f"{case}: ended with \"{last_line(text)}\" and status {status}"


def test_a_test_program_that_windows_will_not_start_is_named(runner):
    """A test program that Windows refuses to start, as a policy or an
    antivirus program may: run-tests.cmd says so, with its own status."""
    kit = Kit(runner, "a refused test program", PLAIN)
    shutil.copy(runner.args.library, os.path.join(kit.selftest, "itm-relay-tests.exe"))
    runner.expect("a test program that Windows will not start", kit.selftest,
                  "verdict: FAILED (the test program itm-relay-tests.exe could not be started)",
                  "not_started", kit.downloads, says=["Windows would not start the test program"],
                  runs_tests=False)


def split_as_windows_does(line):
    """The arguments that Windows' C runtime makes of a command line: a
    quote toggles quoting; 2n backslashes before a quote are n, and 2n+1
    are n and a quote that is part of the argument."""
    arguments, argument, quoted, started, at = [], "", False, False, 0
    while at < len(line):
        if line[at] == "\\":
            count = len(line[at:]) - len(line[at:].lstrip("\\"))
            at += count
            if at < len(line) and line[at] == '"':
                argument += "\\" * (count // 2) + '"' * (count % 2)
                at += count % 2
            else:
                argument += "\\" * count
        elif line[at] == '"':
            quoted, started, at = not quoted, True, at + 1
        elif line[at] in " \t" and not quoted:
            if argument or started:
                arguments.append(argument)
            argument, started, at = "", False, at + 1
        else:
            argument, at = argument + line[at], at + 1
    return arguments + ([argument] if argument or started else [])


def test_a_quoted_path_that_ends_in_a_backslash_reaches_the_program_whole(runner):
    """run-tests.cmd puts its argument in quotes for its program, where a
    backslash at its end would escape the closing quote on Windows. Wine
    splits such a command line otherwise, and quotes an argument that it
    hands cmd.exe itself: so the path is typed, as a user types it, and the
    check splits the program's command line as Windows does."""
    kit = Kit(runner, "arguments as split", PLAIN)
    shutil.copy(runner.args.shows_its_command_line, os.path.join(kit.selftest, "itm-relay-tests.exe"))
    with open(os.path.join(kit.downloads, "typed-in.cmd"), "w", newline="") as script:
        script.write(TYPED_IN.format(selftest=os.path.basename(kit.selftest),
                                     line='run-tests "..\\tools (x86)\\"'))
    _, text = runner.run("a path that ends in a backslash, typed", kit.downloads,
                         script="typed-in.cmd")
    shown = [line for line in text.splitlines() if line.startswith("command line: ")]
    assert shown, f"the stand-in program did not show its command line: {text[-300:]!r}"
    arguments = split_as_windows_does(shown[-1][len("command line: "):].strip())
    options = [argument.split("=", 1)[0] + "=" * ("=" in argument) for argument in arguments[1:]]
    assert options == ["--self-test", "--relay=", "--second-argument=", "--find-relay="] and \
        arguments[2].startswith("--relay=..\\tools (x86)\\"), \
        f"Windows would split run-tests.cmd's command line into {arguments[1:]}"


@pytest.fixture(scope="module")
def no_relay(runner):
    return Kit(runner, "no relay", PLAIN)


def test_no_relay_anywhere_names_each_place(runner, no_relay):
    runner.expect("no relay anywhere", no_relay.selftest,
                  "verdict: FAILED (no itm-relay.exe found to test)", "no_relay",
                  no_relay.downloads, says=[f"Unpack {runner.args.name}.zip"] +
                  [windows_path(place) for place in runner.places(no_relay.selftest)])


@pytest.mark.parametrize("case, pauses", [("typed in a console", False), ("double-clicked", True)],
                         ids=["typed", "double-clicked"])
def test_it_pauses_only_in_its_own_window(runner, no_relay, case, pauses):
    script = windows_path(os.path.join(no_relay.selftest, "run-tests.cmd"))
    cmdcmdline = DOUBLE_CLICKED.format(script=script) if pauses else TYPED_IN_A_CONSOLE
    _, text = runner.run(f"pause when {case}", no_relay.selftest, cmdcmdline=cmdcmdline,
                         timeout=120)
    assert ("Press any key" in text) == pauses, \
        f"{case}: run-tests.cmd {'did not wait' if pauses else 'waited'} for a key"
