"""Runs the self-test as Windows users would, under Wine's cmd.exe, from
the ZIPs themselves, in folders whose names hold spaces, ( ) & ^ @ ! and
letters that no ANSI code page holds all of, under two Windows locales.
  full        both ZIPs in one folder: every test passes against the relay,
              and the relay that drops its last chunk fails
  quick       the same with the tests that depend on where things are, as
              for the signed ZIPs
  placements  the other places a user unpacks to (Explorer's Extract All,
              the exe alone, the exe beside run-tests.cmd), each with the
              tests that depend on where things are, against the relay and
              the broken one; the order in which run-tests.cmd looks for the
              relay; no relay at all; a folder, a file that is not a program,
              a path that is not there, a library and a relay of another
              version, given as the relay; how to call it, and a path cut at
              a space or a ";"; another program holding the pipe name, with
              and without a client; %TEMP% in such a folder, and missing; a
              run killed from outside, and the run after it; README.txt's log
              line in a kit that cannot be written to; long paths; and the
              pause that keeps a double-clicked window
  32-bit      in a 32-bit Windows (a prefix of WINEARCH=win32): the x64
              self-test says that it is for 64-bit Windows, and the x86 one
              says that Windows will not start the x64 relay (--x64-relay)
Every run must end with a verdict line and leave the user's folders as it
found them. The check stops at the first case that fails; the folders are
made in the temporary folder, where the length of their paths is known, and
removed at the end; when a case fails, the runs' logs are kept in the build
folder, and named.
Run as: python3 -m release.checks.check_selftest MODE --build DIR --name PACKAGE
            --broken-relay EXE --wine-run WINE_RUN --prefix PREFIX --statuses N=S,...
            --version V --commit C [--library DLL] [--x64-relay EXE]
Exit status 0 passed, 1 failed, 77 skipped."""

import argparse
import glob
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

from release.checks import SKIPPED
from release.checks.scratch import scratch_folder

# What cmd.exe treats specially, in a folder such as a second download lands
# in, and a user's name in Cyrillic, accented Latin, Chinese and an emoji.
AWKWARD = "Downloads (1) & ^ @ ! Иван José 日本 😀"
# Wine passes its own command line through the ANSI code page, and cmd.exe
# keeps the quotes of `cmd /c "path"` only for a path without ( ) & ^ @, as
# cmd /? says: a run by full path needs a plain folder.
PLAIN = "Downloads with spaces"
# Wine's ANSI code page follows the locale: 1252 spells none of Иван, 日本
# and 😀, and 1251 none of é, 日本 and 😀.
FULL_RUN_LOCALE = "ru_RU.UTF-8"
PLACEMENTS_LOCALE = "en_US.UTF-8"
# The tests that depend on where the relay and the self-test are.
WHERE_THINGS_ARE = "RelayRun.Readme*:RelayLoop.*:Table/RelayPayload.ArrivesWholeAndInOrder/hello"
CATCHES_THE_BROKEN_RELAY = "Table/RelayPayload.ArrivesWholeAndInOrder/hello"
# A test that takes seconds, during which the run is killed.
SLOW_TEST = "RelayRun.WithoutAClientItWaitsAndUsesNoProcessorTime"
# The cases' folders go below one of this many characters at most (as Wine
# shows it), so that none of them comes near the 260 that Windows starts no
# program from, but where a case goes there on purpose.
DEEPEST_BASE = 100
# How Explorer starts a double-clicked batch file, and what a console that
# the user typed into shows. Wine's cmd.exe leaves %cmdcmdline% empty, but
# takes a variable of that name from the environment, as cmd.exe does.
DOUBLE_CLICKED = 'C:\\Windows\\system32\\cmd.exe /c ""{script}" "'
TYPED_IN_A_CONSOLE = '"C:\\Windows\\system32\\cmd.exe" '
# Wine's cmd.exe says this of a program that it could not start, which
# under load happens now and then to a program that starts well otherwise.
WINE_COULD_NOT_START = "Can't recognize '"
# Windows' number for a file that is no program for it.
BAD_EXE_FORMAT = "(error 193)"
# Starts run-tests.cmd with %TEMP% set from the folder that holds this
# file, whatever letters its name has (a batch file itself is read in the
# OEM code page, so it names no such letters).
WITH_TEMP = '@echo off\r\nset "TEMP=%~dp0{temp}"\r\nset "TMP=%~dp0{temp}"\r\ncd /d "%~dp0{selftest}"\r\nrun-tests\r\n'
# Types a line of README.txt in the self-test's folder.
TYPED_IN = '@echo off\r\ncd /d "%~dp0{selftest}"\r\n{line}\r\n'


class StopCheck(Exception):
    """A case has failed: the cases after it would only meet the same fault."""


class SkipCheck(Exception):
    """The machine cannot give what the cases need; the check says why."""


def windows_path(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tree(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, files in os.walk(folder) for name in folders + files)


# What a Wine process says of itself when it loses its server, which a loaded
# machine now and then makes one say while the session winds down after a run.
WINE_CLIENT_ERROR = "wine client error:"


def last_line(text):
    """The run's last line, but for Wine's words about itself."""
    lines = [line.strip() for line in text.splitlines()
             if line.strip() and not line.strip().startswith(WINE_CLIENT_ERROR)]
    return lines[-1] if lines else ""


def shown(text, most=20000):
    """A run's output for the log: all of a short one, else its start and its
    end, with its length."""
    if len(text) <= most:
        return text
    return (f"{text[:most // 2]}\n... ({len(text)} characters in all; the first and the last "
            f"{most // 2} shown)\n{text[-most // 2:]}")


def with_version(exe, major, minor, patch):
    """The exe's bytes with the file version of its version resource changed."""
    data = bytearray(exe)
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    struct.pack_into("<II", data, at + 8, major << 16 | minor, patch << 16)
    return bytes(data)


class Runner:
    def __init__(self, args, runs):
        self.args = args
        self.status = {name: int(status) for name, status in
                       (pair.split("=") for pair in args.statuses.split(","))}
        # A folder of this run's own, whose logs are kept when the run fails.
        self.runs = runs
        self.logs = os.path.join(self.runs, "logs")
        os.makedirs(self.logs)
        self.problems = []
        self.locale = None

    def wine_env(self, **more):
        env = {key: value for key, value in os.environ.items()
               if key not in ("GTEST_FILTER", "CMDCMDLINE", "LANGUAGE") and not key.startswith("LC_")}
        if self.args.mode == "32-bit":
            env["WINEARCH"] = "win32"
        if self.locale:
            env["LANG"], env["LOCPATH"] = self.locale
        env.update({key: value for key, value in more.items() if value})
        return env

    def end_session(self):
        """Ends the prefix's Wine session, with every program still in it, by
        the wine-end beside wine-run; a stand-in for wine-run has none."""
        wine_end = os.path.join(os.path.dirname(self.args.wine_run), "wine-end")
        if os.path.exists(wine_end):
            subprocess.run([wine_end, self.args.prefix], env=self.wine_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def use_locale(self, name):
        """Runs Wine in `name` from here on, made into this check's own folder
        where the machine lacks it, so that no root is needed."""
        folder = os.path.join(os.path.dirname(os.path.abspath(self.args.prefix)), "locales")
        made = os.path.join(folder, name, "LC_CTYPE")
        if not os.path.isfile(made):
            language, charset = name.split(".")
            os.makedirs(folder, exist_ok=True)
            # localedef may warn, and exit 1, about a locale that it did make.
            done = subprocess.run(["localedef", "-i", language, "-f", charset,
                                   os.path.join(folder, name)], timeout=120,
                                  capture_output=True, text=True)
            if not os.path.isfile(made):
                # In another locale every case would test something else.
                self.problems.append(f"could not make the locale {name} with localedef "
                                     f"(Debian's locales package has its sources): "
                                     f"{done.stderr.strip()}")
                raise StopCheck()
        self.locale = (name, folder)
        print(f"== Wine in the locale {name}", flush=True)

    def downloads(self, case, parent=AWKWARD):
        """A fresh folder for one case, below one of the awkward names."""
        folder = os.path.join(self.runs, parent, case)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    def unpack(self, selftest, into):
        name = self.args.name + ("-selftest" if selftest else "") + ".zip"
        with zipfile.ZipFile(os.path.join(self.args.build, name)) as archive:
            archive.extractall(into)

    def start(self, case, cwd, script, script_args, tests, cmdcmdline):
        """Starts run-tests.cmd, with a key ready on its standard input, its
        output going to a file of its own, so that a program that outlives
        it holding its output keeps nothing here waiting."""
        command = [self.args.wine_run, self.args.prefix, "cmd.exe", "/c", script, *script_args]
        print(f"== {case}: in {cwd}: cmd.exe /c {script} {' '.join(script_args)}"
              + (f" (GTEST_FILTER={tests})" if tests else ""), flush=True)
        log = os.path.join(self.logs, f"{len(os.listdir(self.logs)):03}.txt")
        with open(log, "wb") as output:
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.PIPE, stdout=output,
                                       stderr=subprocess.STDOUT,
                                       env=self.wine_env(GTEST_FILTER=tests, CMDCMDLINE=cmdcmdline))
        try:
            process.stdin.write(b"\r\n")
            process.stdin.close()
        except BrokenPipeError:
            pass
        return process, log

    def finish(self, case, process, log, timeout):
        """The status and output of a started run, or None if it hung."""
        try:
            process.wait(timeout=timeout)
            hung = False
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
            hung = True
        with open(log, "rb") as output:
            text = output.read().decode(errors="replace")
        print(shown(text), flush=True)
        if hung:
            # What it left running would meet the next case.
            self.end_session()
            self.problems.append(f"{case}: run-tests.cmd did not end within {timeout} s")
            return None
        return process.returncode, text

    def run_once(self, case, cwd, script, script_args, tests, cmdcmdline, timeout):
        process, log = self.start(case, cwd, script, script_args, tests, cmdcmdline)
        return self.finish(case, process, log, timeout)

    def run(self, case, cwd, script="run-tests.cmd", script_args=(), tests=None,
            cmdcmdline=None, timeout=600, wanted=None):
        """Runs run-tests.cmd in `cwd`; returns its status and output, or None
        if it hung. A run that is not `wanted` and met Wine's start-up fault
        gets one more try. A failing relay fails the first case, so that is
        where the check stops."""
        if self.problems:
            raise StopCheck()
        done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        if (done is not None and wanted is not None and not wanted(*done)
                and WINE_COULD_NOT_START in done[1]):
            print(f"{case}: Wine's cmd.exe could not start a program; once more", flush=True)
            done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        return done

    def judge(self, case, done, verdict, status, says=(), runs_tests=True):
        """Checks a run's verdict line, its exit status, what its output
        `says`, and, where no test may run, that none did. Returns the output."""
        if done is None:
            return ""
        code, text = done
        last = last_line(text)
        if not last.startswith(verdict) or code != self.status[status]:
            self.problems.append(f"{case}: ended with \"{last}\" and status {code}, not "
                                 f"\"{verdict}...\" and {self.status[status]} ({status})")
        for words in says:
            if words not in text:
                self.problems.append(f"{case}: does not say \"{words}\"")
        if not runs_tests and "[ RUN      ]" in text:
            self.problems.append(f"{case}: tests ran")
        return text

    def expect(self, case, cwd, verdict, status, watched, says=(), runs_tests=True, **options):
        """Runs; judges the run, and requires the folder `watched` to be left
        as it was. Returns the output."""
        before = tree(watched)
        done = self.run(case, cwd, wanted=lambda code, text: last_line(text).startswith(verdict)
                        and code == self.status[status], **options)
        text = self.judge(case, done, verdict, status, says, runs_tests)
        left = sorted(set(tree(watched)) - set(before))
        if left:
            self.problems.append(f"{case}: left {left} behind in {watched}")
        return text

    def its_own_build(self):
        """What a run says of a relay of its own version and build."""
        built_from = (f"commit {self.args.commit}" if self.args.commit
                      else "a source that names no commit")
        return [f"Its version is that of itm-relay {self.args.version}", built_from]

    def passes_and_catches(self, case, cwd, relay, watched, tests=None, **options):
        """The relay at `relay` passes; with the broken one in its place, the run fails."""
        self.expect(case, cwd, "verdict: passed", "passed", watched, tests=tests,
                    says=[f"Testing {windows_path(relay)}", *self.its_own_build()], **options)
        shutil.copy(relay, relay + ".good")
        shutil.copy(self.args.broken_relay, relay)
        self.expect(case + ", broken relay", cwd, "verdict: FAILED (", "failed", watched,
                    tests=CATCHES_THE_BROKEN_RELAY, says=["[  FAILED  ]"], **options)
        os.replace(relay + ".good", relay)

    def relay_bytes(self):
        with zipfile.ZipFile(os.path.join(self.args.build, self.args.name + ".zip")) as archive:
            return archive.read(f"{self.args.name}/itm-relay.exe")

    def put_relay(self, path, data=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as exe:
            exe.write(self.relay_bytes() if data is None else data)

    def full(self, tests=None):
        self.use_locale(FULL_RUN_LOCALE)
        downloads = self.downloads("one folder")
        self.unpack(False, downloads)
        self.unpack(True, downloads)
        self.passes_and_catches("both ZIPs in one folder",
                                os.path.join(downloads, self.args.name + "-selftest"),
                                os.path.join(downloads, self.args.name, "itm-relay.exe"), downloads,
                                tests=tests)

    def placements(self):
        self.use_locale(PLACEMENTS_LOCALE)
        name = self.args.name
        # Extract All offers a folder named like the ZIP, which then holds the
        # ZIP's own folder; and the user starts run-tests.cmd by its path.
        downloads = self.downloads("extract all", PLAIN)
        self.unpack(False, os.path.join(downloads, name))
        self.unpack(True, os.path.join(downloads, name + "-selftest"))
        script = os.path.join(downloads, name + "-selftest", name + "-selftest", "run-tests.cmd")
        self.passes_and_catches("Extract All, started by path from another folder", downloads,
                                os.path.join(downloads, name, name, "itm-relay.exe"), downloads,
                                tests=WHERE_THINGS_ARE, script=windows_path(script))

        # The relay named by a path relative to the folder that the user is in.
        downloads = self.downloads("exe alone")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        relay = os.path.join(downloads, "tools (x86)", "itm-relay.exe")
        self.put_relay(relay)
        self.passes_and_catches("the exe alone, named", selftest, relay, downloads,
                                tests=WHERE_THINGS_ARE,
                                script_args=["..\\tools (x86)\\itm-relay.exe"])
        self.wrong_relays(selftest, downloads)
        self.arguments(selftest, downloads)
        self.another_version(selftest, downloads)

        downloads = self.downloads("exe beside")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        beside = os.path.join(selftest, "itm-relay.exe")
        self.put_relay(beside)
        self.passes_and_catches("the exe beside run-tests.cmd", selftest, beside, downloads,
                                tests=WHERE_THINGS_ARE)
        for with_a_client in (False, True):
            self.held_name(selftest, beside, downloads, with_a_client)
        self.temporary_folders(downloads, selftest)
        self.killed_from_outside(selftest, downloads)
        self.log_line_in_a_read_only_kit(downloads, selftest)

        self.search_order()
        self.long_paths()

        downloads = self.downloads("no relay", PLAIN)
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        self.expect("no relay anywhere", selftest,
                    "verdict: FAILED (no itm-relay.exe found to test)", "no_relay", downloads,
                    says=[f"Unpack {name}.zip"] +
                    [windows_path(place) for place in self.places(selftest)])
        self.pauses_only_in_its_own_window(selftest)

    def thirty_two_bit(self):
        """On a 32-bit Windows, the x64 self-test says that it is for 64-bit
        Windows before it starts anything; the x86 one starts, and says that
        Windows will not start the x64 relay, and which ZIPs to take."""
        # Wine makes the prefix at its first program; one that is not
        # 32-bit would test nothing here.
        done = subprocess.run([self.args.wine_run, self.args.prefix, "cmd.exe", "/c",
                               "echo %PROCESSOR_ARCHITECTURE% %PROCESSOR_ARCHITEW6432%"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=self.wine_env(), timeout=300)
        if done.stdout.split() != ["x86", "%PROCESSOR_ARCHITEW6432%"]:
            print("skipped: Wine made no 32-bit Windows here (WINEARCH=win32 needs Debian's "
                  f"wine32): it said {(done.stdout + done.stderr).strip()[-300:]!r}")
            raise SkipCheck()
        downloads = self.downloads("32-bit Windows", PLAIN)
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, self.args.name + "-selftest")
        if self.args.name.endswith("-x64"):
            self.expect("the x64 self-test on a 32-bit Windows", selftest,
                        "verdict: FAILED (this self-test is for 64-bit Windows", "not_started",
                        downloads, says=["windows-x86"], runs_tests=False)
        else:
            relay = os.path.join(downloads, "x64", "itm-relay.exe")
            os.makedirs(os.path.dirname(relay))
            shutil.copy(self.args.x64_relay, relay)
            self.expect("the x64 relay on a 32-bit Windows", selftest,
                        "verdict: FAILED (Windows would not start the relay", "relay_refused",
                        downloads, script_args=["..\\x64\\itm-relay.exe"], runs_tests=False,
                        says=[BAD_EXE_FORMAT, "program for 64-bit Windows", "windows-x86"])

    def places(self, selftest):
        """Where run-tests.cmd looks for the relay, in the order that its
        README gives."""
        return [os.path.normpath(os.path.join(selftest, place.replace("PACKAGE", self.args.name)))
                for place in self.args.places.split(",")]

    def search_order(self):
        """With the relay in one place and broken ones in every later place,
        run-tests.cmd tests the relay and passes."""
        downloads = self.downloads("search order")
        selftest = os.path.join(downloads, "Downloads", self.args.name + "-selftest")
        os.makedirs(os.path.dirname(selftest))
        self.unpack(True, os.path.dirname(selftest))
        places = self.places(selftest)
        for chosen, place in enumerate(places):
            for later, other in enumerate(places):
                if os.path.exists(other):
                    os.remove(other)
                if later == chosen:
                    self.put_relay(other)
                elif later > chosen:
                    os.makedirs(os.path.dirname(other), exist_ok=True)
                    shutil.copy(self.args.broken_relay, other)
            self.expect(f"search order, relay in place {chosen + 1} of {len(places)}", selftest,
                        "verdict: passed", "passed", downloads, tests=CATCHES_THE_BROKEN_RELAY,
                        says=[f"Testing {windows_path(place)}"])

    def wrong_relays(self, selftest, watched):
        """What is not a relay gets its own verdict and status, which name it
        and what is wrong, and no test runs: a path with nothing at it, a
        folder or a text file, and a library that Windows will not start."""
        library = os.path.join(os.path.dirname(selftest), "library", "itm-relay.exe")
        os.makedirs(os.path.dirname(library))
        shutil.copy(self.args.library, library)
        for case, given, verdict, status, wrong in (
                ("a relay path that is not there", "..\\missing.exe", "no itm-relay.exe at the path given",
                 "no_relay", ["there is nothing at that path"]),
                ("a folder as the relay", "..\\tools (x86)", "no itm-relay.exe at the path given",
                 "no_relay", ["it is a folder"]),
                ("a folder with a trailing backslash as the relay", "..\\tools (x86)\\",
                 "no itm-relay.exe at the path given", "no_relay", ["it is a folder"]),
                ("a text file as the relay", "README.txt", "no itm-relay.exe at the path given",
                 "no_relay", ["it is not a Windows program"]),
                ("a library as the relay", "..\\library\\itm-relay.exe",
                 "Windows would not start the relay", "relay_refused",
                 [BAD_EXE_FORMAT, "a library (a DLL)"])):
            path = windows_path(os.path.normpath(os.path.join(selftest, given.replace("\\", "/"))))
            self.expect(case, selftest, "verdict: FAILED (" + verdict, status, watched,
                        script_args=[given], says=[path, *wrong], runs_tests=False)
        shutil.rmtree(os.path.dirname(library))

    def arguments(self, selftest, watched):
        """How to call it, shown for each way of asking; and the arguments
        that a path without quotes falls apart into, given whole to cmd.exe
        as a user types them: more than one ends the run at once, and a path
        that looks cut at a space or a ";" gets the quoted path to type."""
        for flag in ("/?", "-h", "--help"):
            done = self.run(f"run-tests {flag}", selftest, script_args=[flag])
            if done is not None and (done[0] != 0 or "[ RUN" in done[1] or
                                     'run-tests "C:\\path\\to\\itm-relay.exe"' not in done[1]):
                self.problems.append(f"run-tests {flag}: status {done[0]}, and it does not "
                                     "just show how to call it")
        semicolon = os.path.join(os.path.dirname(selftest), "x;y", "itm-relay.exe")
        self.put_relay(semicolon)
        verdict = "verdict: FAILED (run-tests was given more than one argument"
        for case, typed, verdict_begins, says in (
                ("two arguments", ["one", "two"], verdict, ["run-tests /? shows how to call it"]),
                ("a path cut at a space", ["..\\tools", "(x86)\\itm-relay.exe"], verdict,
                 ['put the whole path in quotes:', 'run-tests "..\\tools (x86)\\itm-relay.exe"']),
                ("a path cut at a \";\"", ["..\\x;y\\itm-relay.exe"], verdict,
                 ['run-tests "..\\x;y\\itm-relay.exe"']),
                ("a folder's name cut at its space", ["..\\tools"],
                 "verdict: FAILED (no itm-relay.exe at the path given",
                 ["looks like a path that was cut at a space", "put the whole path in quotes"])):
            self.expect(case, selftest, verdict_begins, "no_relay", watched, script_args=typed,
                        says=says, runs_tests=False)
        shutil.rmtree(os.path.dirname(semicolon))

    def another_version(self, selftest, watched):
        """A relay of another version is named with its version, plainly,
        and so is the verdict that it passes."""
        relay = os.path.join(os.path.dirname(selftest), "older", "itm-relay.exe")
        self.put_relay(relay, with_version(self.relay_bytes(), 0, 9, 0))
        self.expect("a relay of another version", selftest,
                    "verdict: passed, but the relay is version 0.9.0", "passed", watched,
                    tests=CATCHES_THE_BROKEN_RELAY, script_args=["..\\older\\itm-relay.exe"],
                    says=[f"Its version is 0.9.0, NOT that of itm-relay {self.args.version}"])
        shutil.rmtree(os.path.dirname(relay))

    def wine_temporary_folders(self):
        """The folders that a test program leaves in Wine's %TEMP%."""
        users = os.path.join(self.args.prefix, "drive_c", "users", "*")
        return sorted(glob.glob(os.path.join(users, "Temp", "itm-relay-tests-*")) +
                      glob.glob(os.path.join(users, "AppData", "Local", "Temp", "itm-relay-tests-*")))

    def temporary_folders(self, downloads, selftest):
        """%TEMP% in a folder that no ANSI code page spells takes the tests'
        files, and gets none left behind; a %TEMP% that is not there ends the
        run with a verdict that counts the tests that could not run, says
        what to do, and nothing is written anywhere."""
        temp = os.path.join(downloads, "Temp")
        os.makedirs(temp)
        for case, folder, verdict, status, tests, says in (
                ("%TEMP% in a folder that the code page cannot spell", "Temp",
                 "verdict: passed", "passed", WHERE_THINGS_ARE, ()),
                ("%TEMP% that is not there", "no such folder",
                 "verdict: FAILED (", "incomplete", None, ["set TEMP to a folder that exists"])):
            with open(os.path.join(downloads, "with-temp.cmd"), "w", newline="") as script:
                script.write(WITH_TEMP.format(temp=folder, selftest=os.path.basename(selftest)))
            root = set(os.listdir("/"))
            text = self.expect(case, downloads, verdict, status, downloads, script="with-temp.cmd",
                               tests=tests, says=says)
            counted = re.search(r"\((\d+) of (\d+) tests could not run", last_line(text))
            if status != "passed" and not (counted and counted[1] == counted[2] != "0"):
                self.problems.append(f"{case}: the verdict does not count the tests that could "
                                     "not run")
            if os.listdir(temp):
                self.problems.append(f"{case}: left {os.listdir(temp)} in %TEMP%")
            if set(os.listdir("/")) != root:
                self.problems.append(f"{case}: wrote {sorted(set(os.listdir('/')) - root)} into "
                                     "the root of the drive")
            os.remove(os.path.join(downloads, "with-temp.cmd"))

    def prefix_processes(self, *names):
        """The live processes of this check's prefix whose command lines name
        one of `names`, by their ids."""
        found = []
        for process in glob.glob("/proc/[0-9]*"):
            try:
                with open(os.path.join(process, "cmdline"), "rb") as cmdline:
                    words = cmdline.read()
                with open(os.path.join(process, "environ"), "rb") as environ:
                    ours = f"WINEPREFIX={self.args.prefix}".encode() in environ.read().split(b"\0")
                with open(os.path.join(process, "stat"), "rb") as stat:
                    dead = stat.read().rsplit(b")", 1)[-1].split()[0] == b"Z"
            except (OSError, IndexError):
                continue
            if ours and not dead and any(name in words for name in names):
                found.append(int(os.path.basename(process)))
        return found

    def kill_the_test_program(self):
        """Kills the prefix's running self-test program from outside, as
        Task Manager would, with no time to end its own programs, and waits
        until those have gone with it: Wine lets go of their files only then."""
        killed = self.prefix_processes(b"--self-test")
        for process in killed:
            os.kill(process, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while self.prefix_processes(b"itm-relay") and time.monotonic() < deadline:
            time.sleep(0.1)
        return killed

    def killed_from_outside(self, selftest, watched):
        """A test program killed from outside mid-test leaves run-tests.cmd
        to say that it ended without a verdict, with a status of its own;
        the next run passes and removes the folder that it left in %TEMP%."""
        case = "the test program killed from outside"
        if self.problems:
            raise StopCheck()
        process, log = self.start(case, selftest, "run-tests.cmd", (), SLOW_TEST, None)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            with open(log, "rb") as output:
                if f"[ RUN      ] {SLOW_TEST}".encode() in output.read():
                    break
            time.sleep(0.1)
        killed = self.kill_the_test_program()
        self.judge(case, self.finish(case, process, log, 120),
                   "verdict: FAILED (the test program ended without a verdict", "no_verdict")
        if not killed:
            self.problems.append(f"{case}: no test program was running to kill")
        left = self.wine_temporary_folders()
        if not left:
            self.problems.append(f"{case}: it left no folder in %TEMP%, so the next run's "
                                 "removing it is not tried")
        self.expect("the run after a killed one", selftest, "verdict: passed", "passed", watched,
                    tests=CATCHES_THE_BROKEN_RELAY)
        still = sorted(set(self.wine_temporary_folders()) & set(left))
        if still:
            self.problems.append(f"the run after a killed one left {still} in %TEMP%")

    def log_line_in_a_read_only_kit(self, downloads, selftest):
        """README.txt's line that keeps a log, typed in a self-test folder
        that cannot be written to, as on a CD: the log holds the run, in the
        user's folder, and nothing lands in the kit. (As root, Wine writes
        where the modes forbid it, so there it shows only where the log goes.)"""
        with open(os.path.join(selftest, "README.txt"), encoding="utf-8") as readme:
            lines = [line.strip() for line in readme.read().split("When it fails")[-1].splitlines()]
        typed = [line for line in lines if line.startswith("run-tests >")]
        if not typed:
            self.problems.append("the self-test's README.txt gives no line that keeps a log")
            return
        log_name = re.search(r'\\([^\\"]+)"', typed[0])[1]
        users = os.path.join(self.args.prefix, "drive_c", "users")
        earlier = set(glob.glob(os.path.join(users, "*", log_name)))
        with open(os.path.join(downloads, "typed-in.cmd"), "w", newline="") as script:
            script.write(TYPED_IN.format(selftest=os.path.basename(selftest), line=typed[0]))
        modes = {path: os.stat(path).st_mode for path in [selftest] +
                 [os.path.join(selftest, name) for name in os.listdir(selftest)]}
        for path in modes:
            os.chmod(path, modes[path] & ~0o222)
        try:
            done = self.run(f"README.txt's log line, {typed[0]}", downloads,
                            script="typed-in.cmd", tests=CATCHES_THE_BROKEN_RELAY)
        finally:
            for path, mode in modes.items():
                os.chmod(path, mode)
        os.remove(os.path.join(downloads, "typed-in.cmd"))
        made = sorted(set(glob.glob(os.path.join(users, "*", log_name))) - earlier)
        if done is None:
            return
        logged = b""
        for path in made:
            with open(path, "rb") as log:
                logged = log.read()
            os.remove(path)
        if done[0] != self.status["passed"] or last_line(logged.decode(errors="replace")) != "verdict: passed":
            self.problems.append(f"README.txt's log line ended with status {done[0]} and logged "
                                 f"{logged[-200:]!r} in {made}, not the run with its verdict")

    def long_paths(self):
        """Paths of 260 characters or more, which Windows starts no program
        from, still end with a verdict: the self-test's folder just short
        enough for cmd.exe to run run-tests.cmd by its path, but not the
        test program; and a relay deeper still, given by its path."""
        downloads = self.downloads("long paths", PLAIN)
        folder_length = 260 - len("\\itm-relay-tests.exe") + 2
        selftest = downloads
        while len(windows_path(selftest)) < folder_length - 60:
            selftest = os.path.join(selftest, "a folder with a long name")
        selftest = os.path.join(selftest, "x" * (folder_length - len(windows_path(selftest)) - 1))
        self.unpack(True, downloads)
        os.makedirs(os.path.dirname(selftest), exist_ok=True)
        os.replace(os.path.join(downloads, self.args.name + "-selftest"), selftest)
        for relay in (os.path.join(selftest, "itm-relay.exe"),
                      os.path.join(selftest, "r" * 40, "itm-relay.exe")):
            self.put_relay(relay)
        not_started = self.status["not_started"]
        # Run in its folder: cmd.exe /c takes no second quoted argument after
        # a quoted script path.
        for case, script_args, good_ends in (
                ("the test program past 260 characters", [],
                 ((self.status["passed"], "verdict: passed"),
                  (not_started, "the test program itm-relay-tests.exe could not be started"))),
                ("a relay past 260 characters, named", ["r" * 40 + "\\itm-relay.exe"],
                 ((self.status["passed"], "verdict: passed"), (not_started, "could not be started"),
                  (self.status["no_relay"], "its path is too long")))):
            done = self.run(case, selftest, script_args=script_args, tests=CATCHES_THE_BROKEN_RELAY,
                            wanted=lambda code, text: last_line(text).startswith("verdict: "))
            if done is not None and not any(code == done[0] and words in last_line(done[1])
                                            for code, words in good_ends):
                self.problems.append(f"{case}: ended with \"{last_line(done[1])}\" and status "
                                     f"{done[0]}")

    def pauses_only_in_its_own_window(self, selftest):
        script = windows_path(os.path.join(selftest, "run-tests.cmd"))
        for case, cmdcmdline, pauses in (
                ("typed in a console", TYPED_IN_A_CONSOLE, False),
                ("double-clicked", DOUBLE_CLICKED.format(script=script), True)):
            done = self.run(f"pause when {case}", selftest, cmdcmdline=cmdcmdline, timeout=120)
            if done is not None and ("Press any key" in done[1]) != pauses:
                self.problems.append(f"{case}: run-tests.cmd "
                                     f"{'did not wait' if pauses else 'waited'} for a key")

    def started_in_wine(self, program, args, log, first):
        """A program of the prefix's, started with its output in `log`; None,
        and the case's problem, unless that output begins with `first`."""
        with open(log, "wb") as output:
            started = subprocess.Popen([self.args.wine_run, self.args.prefix, program, *args],
                                       stdout=output, stdin=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=self.wine_env())
        deadline = time.monotonic() + 120
        said = b""
        while time.monotonic() < deadline and started.poll() is None and first.startswith(said):
            with open(log, "rb") as output:
                said = output.read(len(first))
            if said == first:
                return started
            time.sleep(0.1)
        with open(log, "rb") as output:
            said = output.read(240)
        self.problems.append(f"{program} was to begin with {first!r}, and began with {said!r} "
                             f"({os.path.getsize(log)} bytes)")
        started.kill()
        started.wait(timeout=30)
        return None

    def held_name(self, selftest, relay, watched, with_a_client):
        """Another program that holds the pipe name, idle or with a client
        connected, is said once, and no test runs."""
        case = "another program holds the name" + (", with a client" if with_a_client else "")
        log = os.path.join(self.logs, "holder.txt")
        holder = self.started_in_wine(relay, [], log, b"pipe handle ok\r\n")
        client = None
        try:
            if holder is None:
                return
            if with_a_client:
                client = self.started_in_wine(os.path.join(selftest, "itm-relay-tests.exe"),
                                              ["--stay-connected"], os.path.join(self.logs, "client.txt"),
                                              b"")
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    with open(log, "rb") as output:
                        if output.read(64) == b"pipe handle ok\r\nclient connected\r\n":
                            break
                    time.sleep(0.1)
                else:
                    self.problems.append(f"{case}: the client did not connect")
                    return
            text = self.expect(case, selftest, "verdict: FAILED (another program holds",
                               "name_held", watched, runs_tests=False)
            if text and text.count("Another program serves") != 1:
                self.problems.append(f"{case}: not said exactly once")
        finally:
            for program in (holder, client):
                if program is not None:
                    program.kill()
                    program.wait(timeout=30)
            # The relay itself runs on in the Wine session.
            self.end_session()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("full", "quick", "placements", "32-bit"))
    parser.add_argument("--build", required=True, help="the build folder that holds the ZIPs")
    parser.add_argument("--name", required=True, help="the relay ZIP's name without .zip")
    parser.add_argument("--broken-relay", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True, help="a Wine prefix of this check's own")
    parser.add_argument("--statuses", required=True, help="run-tests.cmd's statuses, NAME=STATUS,...")
    parser.add_argument("--places", required=True,
                        help="where run-tests.cmd looks for the relay, PATH,..., PACKAGE the ZIP's name")
    parser.add_argument("--version", required=True, help="the version that the self-test tests")
    parser.add_argument("--commit", default="", help="the commit that it was built from")
    parser.add_argument("--library", help="a DLL, which Windows will not start")
    parser.add_argument("--x64-relay", help="the relay built for x64, for the x86 self-test")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, args.name + ".zip")):
        print(f"skipped: {args.build} holds no {args.name}.zip to test, as where the check "
              "that makes it was skipped")
        return SKIPPED
    with scratch_folder(f"selftest-{args.mode}") as runs:
        return check(args, Runner(args, runs))


def check(args, runner):
    if len(windows_path(runner.runs)) > DEEPEST_BASE:
        print(f"skipped: the temporary folder makes the cases' folders begin with "
              f"{windows_path(runner.runs)}, {len(windows_path(runner.runs))} characters; they "
              f"need a start of at most {DEEPEST_BASE}, as Windows starts no program from a path "
              "of 260 characters or more: set TMPDIR to a shorter folder")
        return SKIPPED
    try:
        if args.mode == "placements":
            runner.placements()
        elif args.mode == "32-bit":
            runner.thirty_two_bit()
        else:
            runner.full(WHERE_THINGS_ARE if args.mode == "quick" else None)
    except StopCheck:
        print("stopped at the first case that failed", flush=True)
    except SkipCheck:
        return SKIPPED
    finally:
        runner.end_session()
    if runner.problems:
        # The logs tell what happened; the unpacked ZIPs would only fill the disk.
        kept = os.path.join(args.build, f"selftest-{args.mode}-logs")
        shutil.rmtree(kept, ignore_errors=True)
        shutil.move(runner.logs, kept)
        print(f"The runs' logs are kept in {kept}")
    for problem in runner.problems:
        print(problem)
    print(f"{args.mode}: {'FAILED' if runner.problems else 'passed'}")
    return 1 if runner.problems else 0


if __name__ == "__main__":
    sys.exit(main())
