#!/usr/bin/env python3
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
              relay; no relay at all; a folder, a file that is not a program
              and a path that is not there, given as the relay; another
              program holding the pipe name; %TEMP% in such a folder, and
              missing; long paths; and the pause that keeps a double-clicked
              window
Every run must end with a verdict line and leave the user's folders as it
found them. The check stops at the first case that fails; the folders are
made below the build folder, and kept when it fails.
Run as: check_selftest.py MODE --build DIR --name PACKAGE --broken-relay EXE
                          --wine-run WINE_RUN --prefix PREFIX"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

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
# How Explorer starts a double-clicked batch file, and what a console that
# the user typed into shows. Wine's cmd.exe leaves %cmdcmdline% empty, but
# takes a variable of that name from the environment, as cmd.exe does.
DOUBLE_CLICKED = 'C:\\Windows\\system32\\cmd.exe /c ""{script}" "'
TYPED_IN_A_CONSOLE = '"C:\\Windows\\system32\\cmd.exe" '
# Wine's cmd.exe says this of a program that it could not start, which
# under load happens now and then to a program that starts well otherwise.
WINE_COULD_NOT_START = "Can't recognize '"
# Starts run-tests.cmd with %TEMP% set from the folder that holds this
# file, whatever letters its name has (a batch file itself is read in the
# OEM code page, so it names no such letters).
WITH_TEMP = '@echo off\r\nset "TEMP=%~dp0{temp}"\r\nset "TMP=%~dp0{temp}"\r\ncd /d "%~dp0{selftest}"\r\nrun-tests\r\n'


class StopCheck(Exception):
    """A case has failed: the cases after it would only meet the same fault."""


def end_session(args):
    """Ends the prefix's Wine session, with every program still in it, by
    the wine-end beside wine-run; a stand-in for wine-run has none."""
    wine_end = os.path.join(os.path.dirname(args.wine_run), "wine-end")
    if os.path.exists(wine_end):
        subprocess.run([wine_end, args.prefix], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)


def windows_path(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tree(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, files in os.walk(folder) for name in folders + files)


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


class Runner:
    def __init__(self, args):
        self.args = args
        # A folder of this run's own, kept when the run fails, for a look.
        self.runs = tempfile.mkdtemp(prefix=f"selftest-{args.mode}-", dir=args.build)
        self.logs = os.path.join(self.runs, "logs")
        os.makedirs(self.logs)
        self.problems = []
        self.locale = None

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

    def run_once(self, case, cwd, script, script_args, tests, cmdcmdline, timeout):
        command = [self.args.wine_run, self.args.prefix, "cmd.exe", "/c", script, *script_args]
        env = {key: value for key, value in os.environ.items()
               if key not in ("GTEST_FILTER", "CMDCMDLINE", "LANGUAGE") and not key.startswith("LC_")}
        if tests:
            env["GTEST_FILTER"] = tests
        if cmdcmdline:
            env["CMDCMDLINE"] = cmdcmdline
        if self.locale:
            env["LANG"], env["LOCPATH"] = self.locale
        print(f"== {case}: in {cwd}: cmd.exe /c {script} {' '.join(script_args)}"
              + (f" (GTEST_FILTER={tests})" if tests else ""), flush=True)
        # The output goes to a file, so that a program that outlives
        # run-tests.cmd holding it keeps nothing here waiting.
        log = os.path.join(self.logs, f"{len(os.listdir(self.logs)):03}.txt")
        with open(log, "wb") as output:
            process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                       stdout=output, stderr=subprocess.STDOUT)
            try:
                process.stdin.write(b"\r\n")
                process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                process.wait(timeout=timeout)
                hung = False
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=30)
                hung = True
        with open(log, "rb") as output:
            text = output.read().decode(errors="replace")
        print(text, flush=True)
        if hung:
            # What it left running would meet the next case.
            end_session(self.args)
            self.problems.append(f"{case}: run-tests.cmd did not end within {timeout} s")
            return None
        return process.returncode, text

    def run(self, case, cwd, script="run-tests.cmd", script_args=(), tests=None,
            cmdcmdline=None, timeout=600, wanted=None):
        """Runs run-tests.cmd in `cwd`, with a key ready on its standard
        input; returns its status and output, or None if it hung. A run that
        is not `wanted` and met Wine's start-up fault gets one more try. A
        failing relay fails the first case, so that is where the check stops."""
        if self.problems:
            raise StopCheck()
        done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        if (done is not None and wanted is not None and not wanted(*done)
                and WINE_COULD_NOT_START in done[1]):
            print(f"{case}: Wine's cmd.exe could not start a program; once more", flush=True)
            done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        return done

    def expect(self, case, cwd, verdict, status, watched, says=(), **options):
        """Runs; checks the verdict line, the exit status, what the output
        `says`, and that the folder `watched` is left as it was. Returns the
        output."""
        before = tree(watched)
        done = self.run(case, cwd, wanted=lambda code, text: last_line(text).startswith(verdict)
                        and code == status, **options)
        if done is None:
            return ""
        code, text = done
        last = last_line(text)
        if not last.startswith(verdict) or code != status:
            self.problems.append(f"{case}: ended with \"{last}\" and status {code}, not "
                                 f"\"{verdict}...\" and {status}")
        for words in says:
            if words not in text:
                self.problems.append(f"{case}: does not say \"{words}\"")
        left = sorted(set(tree(watched)) - set(before))
        if left:
            self.problems.append(f"{case}: left {left} behind in {watched}")
        return text

    def passes_and_catches(self, case, cwd, relay, watched, tests=None, **options):
        """The relay at `relay` passes; with the broken one in its place, the run fails."""
        self.expect(case, cwd, "verdict: passed", 0, watched, tests=tests,
                    says=[f"Testing {windows_path(relay)}"], **options)
        shutil.copy(relay, relay + ".good")
        shutil.copy(self.args.broken_relay, relay)
        self.expect(case + ", broken relay", cwd, "verdict: FAILED (", 1, watched,
                    tests=CATCHES_THE_BROKEN_RELAY, says=["[  FAILED  ]"], **options)
        os.replace(relay + ".good", relay)

    def relay_bytes(self):
        with zipfile.ZipFile(os.path.join(self.args.build, self.args.name + ".zip")) as archive:
            return archive.read(f"{self.args.name}/itm-relay.exe")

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
        tools = os.path.join(downloads, "tools (x86)")
        os.makedirs(tools)
        relay = os.path.join(tools, "itm-relay.exe")
        with open(relay, "wb") as exe:
            exe.write(self.relay_bytes())
        self.passes_and_catches("the exe alone, named", selftest, relay, downloads,
                                tests=WHERE_THINGS_ARE,
                                script_args=["..\\tools (x86)\\itm-relay.exe"])
        self.wrong_relays(selftest, downloads)

        downloads = self.downloads("exe beside")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        beside = os.path.join(selftest, "itm-relay.exe")
        with open(beside, "wb") as exe:
            exe.write(self.relay_bytes())
        self.passes_and_catches("the exe beside run-tests.cmd", selftest, beside, downloads,
                                tests=WHERE_THINGS_ARE)
        self.held_name(selftest, beside, downloads)
        self.temporary_folders(downloads, selftest)

        self.search_order()
        self.long_paths()

        downloads = self.downloads("no relay", PLAIN)
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        self.expect("no relay anywhere", selftest,
                    "verdict: FAILED (no itm-relay.exe found to test)", 2, downloads,
                    says=[f"Unpack {name}.zip"] +
                    [windows_path(place) for place in self.places(selftest)])
        self.pauses_only_in_its_own_window(selftest)

    def places(self, selftest):
        """Where run-tests.cmd looks for the relay, in the order that its
        README gives: beside itself, in the relay ZIP's folder beside its
        own, where Extract All puts that ZIP, and loose in the folder that
        holds its own."""
        name = self.args.name
        parent = os.path.dirname(selftest)
        return [os.path.join(selftest, "itm-relay.exe"),
                os.path.join(parent, name, "itm-relay.exe"),
                os.path.join(os.path.dirname(parent), name, name, "itm-relay.exe"),
                os.path.join(parent, "itm-relay.exe")]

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
                if later >= chosen:
                    os.makedirs(os.path.dirname(other), exist_ok=True)
                    if later == chosen:
                        with open(other, "wb") as exe:
                            exe.write(self.relay_bytes())
                    else:
                        shutil.copy(self.args.broken_relay, other)
            self.expect(f"search order, relay in place {chosen + 1} of {len(places)}", selftest,
                        "verdict: passed", 0, downloads, tests=CATCHES_THE_BROKEN_RELAY,
                        says=[f"Testing {windows_path(place)}"])

    def wrong_relays(self, selftest, watched):
        """What is not a relay gets exit status 2 and a verdict that names it
        and what is wrong, and no test runs."""
        for case, given, wrong in (
                ("a relay path that is not there", "..\\missing.exe", "there is nothing at that path"),
                ("a folder as the relay", "..\\tools (x86)", "it is a folder"),
                ("a folder with a trailing backslash as the relay", "..\\tools (x86)\\",
                 "it is a folder"),
                ("a text file as the relay", "README.txt", "it is not a Windows program")):
            path = windows_path(os.path.normpath(os.path.join(selftest, given.replace("\\", "/"))))
            text = self.expect(case, selftest, "verdict: FAILED (no itm-relay.exe at the path given",
                               2, watched, script_args=[given], says=[path, wrong])
            if "[ RUN      ]" in text:
                self.problems.append(f"{case}: tests ran")

    def temporary_folders(self, downloads, selftest):
        """%TEMP% in a folder that no ANSI code page spells takes the tests'
        files, and gets none left behind; a %TEMP% that is not there ends the
        run with a verdict, and nothing is written anywhere."""
        temp = os.path.join(downloads, "Temp")
        os.makedirs(temp)
        for case, folder, verdict, status, tests in (
                ("%TEMP% in a folder that the code page cannot spell", "Temp",
                 "verdict: passed", 0, WHERE_THINGS_ARE),
                ("%TEMP% that is not there", "no such folder",
                 "verdict: FAILED (", 4, None)):
            with open(os.path.join(downloads, "with-temp.cmd"), "w", newline="") as script:
                script.write(WITH_TEMP.format(temp=folder, selftest=os.path.basename(selftest)))
            root = set(os.listdir("/"))
            text = self.expect(case, downloads, verdict, status, downloads, script="with-temp.cmd",
                               tests=tests)
            if status != 0 and "could not run" not in last_line(text):
                self.problems.append(f"{case}: the verdict does not say that tests could not run")
            if os.listdir(temp):
                self.problems.append(f"{case}: left {os.listdir(temp)} in %TEMP%")
            if set(os.listdir("/")) != root:
                self.problems.append(f"{case}: wrote {sorted(set(os.listdir('/')) - root)} into "
                                     "the root of the drive")
            os.remove(os.path.join(downloads, "with-temp.cmd"))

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
            os.makedirs(os.path.dirname(relay), exist_ok=True)
            with open(relay, "wb") as exe:
                exe.write(self.relay_bytes())
        # Run in its folder: cmd.exe /c takes no second quoted argument after
        # a quoted script path.
        for case, script_args, good_ends in (
                ("the test program past 260 characters", [],
                 ((0, "verdict: passed"), (5, "the test program itm-relay-tests.exe could not be started"))),
                ("a relay past 260 characters, named", ["r" * 40 + "\\itm-relay.exe"],
                 ((0, "verdict: passed"), (5, "could not be started"), (2, "its path is too long")))):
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

    def held_name(self, selftest, relay, watched):
        """Another program that holds the pipe name is said once, and no test runs."""
        log = os.path.join(self.logs, "holder.txt")
        with open(log, "wb") as output:
            holder = subprocess.Popen([self.args.wine_run, self.args.prefix, relay],
                                      stdout=output, stdin=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and holder.poll() is None:
                with open(log, "rb") as output:
                    if b"pipe handle ok" in output.read():
                        break
                time.sleep(0.1)
            with open(log, "rb") as output:
                first = output.read()
            if b"pipe handle ok" not in first:
                self.problems.append(f"the relay that was to hold the name said {first!r}")
                return
            text = self.expect("another program holds the name", selftest,
                               "verdict: FAILED (another program holds", 3, watched)
            if text and text.count("Another program serves") != 1:
                self.problems.append("another program holds the name: not said exactly once")
        finally:
            holder.kill()
            holder.wait(timeout=30)
            # The relay itself runs on in the Wine session.
            end_session(self.args)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("full", "quick", "placements"))
    parser.add_argument("--build", required=True, help="the build folder that holds the ZIPs")
    parser.add_argument("--name", required=True, help="the relay ZIP's name without .zip")
    parser.add_argument("--broken-relay", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True, help="a Wine prefix of this check's own")
    args = parser.parse_args()
    runner = Runner(args)
    try:
        if args.mode == "placements":
            runner.placements()
        else:
            runner.full(WHERE_THINGS_ARE if args.mode == "quick" else None)
    except StopCheck:
        print("stopped at the first case that failed", flush=True)
    finally:
        end_session(args)
    if not runner.problems:
        shutil.rmtree(runner.runs, ignore_errors=True)
    for problem in runner.problems:
        print(problem)
    print(f"{args.mode}: {'FAILED' if runner.problems else 'passed'}")
    return 1 if runner.problems else 0


if __name__ == "__main__":
    sys.exit(main())
