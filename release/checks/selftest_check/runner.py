"""The self-test run as Windows users run it, under Wine's cmd.exe, from the
ZIPs themselves, in folders whose names hold spaces, ( ) & ^ @ ! and letters
that no ANSI code page holds all of: the Runner of the suites beside it.
Every run must end with a verdict line and leave the user's folders as it
found them. The cases' folders are made in the temporary folder, where the
length of their paths is known; each run's output goes to a log of its own,
which logs/index.txt names."""

import functools
import glob
import os
import re
import shutil
import struct
import subprocess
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
# What Wine says of a program that crashed, where no debugger takes it, and
# how long a crashed run may go on saying nothing more.
WINE_CRASHED = "wine: Unhandled "
CRASH_SECONDS = 10
# Windows' number for a file that is no program for it.
BAD_EXE_FORMAT = "(error 193)"
# Starts run-tests.cmd with %TEMP% set from the folder that holds this
# file, whatever letters its name has (a batch file itself is read in the
# OEM code page, so it names no such letters).
WITH_TEMP = '@echo off\r\nset "TEMP={temp}"\r\nset "TMP={tmp}"\r\ncd /d "%~dp0{selftest}"\r\nrun-tests\r\n'
# Types a line of README.txt in the self-test's folder.
TYPED_IN = '@echo off\r\ncd /d "%~dp0{selftest}"\r\n{line}\r\n'


def windows_path(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tree(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, files in os.walk(folder) for name in folders + files)


def files_named(folder, name):
    """Each file called `name` below `folder`, whose links are not followed:
    Wine links a user's Desktop, Documents and Downloads to the home folder,
    which may hold this very build, prefixes and all."""
    return {os.path.join(top, name) for top, _, files in os.walk(folder) if name in files}


# What a Wine process says of itself when it loses its server, which a loaded
# machine now and then makes one say while the session winds down after a run.
WINE_CLIENT_ERROR = "wine client error:"


def last_line(text):
    """The run's last line, but for Wine's words about itself."""
    lines = [line.strip() for line in text.splitlines()
             if line.strip() and not line.strip().startswith(WINE_CLIENT_ERROR)]
    return lines[-1] if lines else ""


# The signature of a version resource's fixed part, before its file version.
FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)


def with_version(exe, major, minor, patch):
    """The exe's bytes with the file version of its version resource changed."""
    data = bytearray(exe)
    at = data.find(FIXED_FILE_INFO)
    struct.pack_into("<II", data, at + 8, major << 16 | minor, patch << 16)
    return bytes(data)


def without_version(exe):
    """The exe's bytes with its version resource naming no version."""
    return exe.replace(FIXED_FILE_INFO, bytes(len(FIXED_FILE_INFO)), 1)


class Runner:
    """Runs the self-test of the ZIPs in `given.build` in folders below `runs`,
    in Wine's prefix `given.prefix`, a 32-bit Windows where `win32`."""

    def __init__(self, given, runs, win32=False):
        self.args = given
        self.status = {name: int(status) for name, status in
                       (pair.split("=") for pair in given.statuses.split(","))}
        self.runs = runs
        self.logs = os.path.join(runs, "logs")
        os.makedirs(self.logs)
        self.win32 = win32
        self.locale = None
        self.runs_started = 0

    def note(self, line):
        with open(os.path.join(self.logs, "index.txt"), "a") as index:
            index.write(line + "\n")

    def wine_env(self, **more):
        env = {key: value for key, value in os.environ.items()
               if key not in ("GTEST_FILTER", "CMDCMDLINE", "LANGUAGE") and not key.startswith("LC_")}
        if self.win32:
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
            # Made aside and then moved in whole, as suites side by side may
            # make the same one.
            making = tempfile.mkdtemp(prefix=f"{name}.", dir=folder)
            # localedef may warn, and exit 1, about a locale that it did make.
            done = subprocess.run(["localedef", "-i", language, "-f", charset, making],
                                  timeout=120, capture_output=True, text=True)
            try:
                os.rename(making, os.path.join(folder, name))
            except OSError:
                # Another suite's came first.
                shutil.rmtree(making, ignore_errors=True)
            # In another locale every case would test something else.
            assert os.path.isfile(made), (f"could not make the locale {name} with localedef "
                                          "(Debian's locales package has its sources): "
                                          f"{done.stderr.strip()}")
        self.locale = (name, folder)
        self.note(f"Wine in the locale {name}")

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
        self.runs_started += 1
        log = os.path.join(self.logs, f"{self.runs_started:03}.txt")
        self.note(f"{os.path.basename(log)}: {case}: in {cwd}: cmd.exe /c {script} "
                  f"{' '.join(script_args)}" + (f" (GTEST_FILTER={tests})" if tests else ""))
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
        """The status and output of a started run, which must end within
        `timeout`; a run whose cmd.exe crashed (Wine 10's may, and then
        stay) ends once it has said nothing more for CRASH_SECONDS, with
        the status None."""
        deadline = time.monotonic() + timeout
        quiet_since, size = time.monotonic(), -1
        while process.poll() is None and time.monotonic() < deadline:
            now = os.path.getsize(log)
            if now != size:
                quiet_since, size = time.monotonic(), now
            elif time.monotonic() - quiet_since > CRASH_SECONDS and WINE_CRASHED.encode() in \
                    open(log, "rb").read():
                break
            time.sleep(0.2)
        status = process.poll()
        if status is None:
            process.kill()
            process.wait(timeout=30)
            # What it left running would meet the next case.
            self.end_session()
        with open(log, "rb") as output:
            text = output.read().decode(errors="replace")
        if status is None and WINE_CRASHED not in text:
            raise AssertionError(f"{case}: run-tests.cmd did not end within {timeout} s")
        return status, text

    def run_once(self, case, cwd, script, script_args, tests, cmdcmdline, timeout):
        process, log = self.start(case, cwd, script, script_args, tests, cmdcmdline)
        return self.finish(case, process, log, timeout)

    def run(self, case, cwd, script="run-tests.cmd", script_args=(), tests=None,
            cmdcmdline=None, timeout=600, wanted=None):
        """Runs run-tests.cmd in `cwd`; returns its status and output. A run
        that is not `wanted` and met Wine's start-up fault gets one more try."""
        done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        if wanted is not None and not wanted(*done) and WINE_COULD_NOT_START in done[1]:
            self.note(f"{case}: Wine's cmd.exe could not start a program; once more")
            done = self.run_once(case, cwd, script, script_args, tests, cmdcmdline, timeout)
        return done

    @functools.cached_property
    def listed_verdicts(self):
        """The verdicts that the self-test's README.txt lists, as patterns in
        which its "..." stands for any words."""
        name = self.args.name + "-selftest"
        with zipfile.ZipFile(os.path.join(self.args.build, name + ".zip")) as archive:
            readme = archive.read(f"{name}/README.txt").decode()
        return [re.compile(".*".join(map(re.escape, re.split(r"\s*\.\.\.\s*", listed))) + "$")
                for listed in re.findall(r"^  (verdict: .+?)(?:  |\r?$)", readme, re.M)]

    def judge(self, case, done, verdict, status, says=(), runs_tests=True):
        """Checks a run's verdict line, its exit status, what its output
        `says`, that README.txt lists its verdict, and, where no test may
        run, that none did: the problems."""
        code, text = done
        last = last_line(text)
        problems = []
        if last.startswith("verdict: ") and not any(
                pattern.match(last) for pattern in self.listed_verdicts):
            problems.append(f"{case}: its verdict \"{last}\" is not among those that the "
                            "self-test's README.txt lists")
        if not last.startswith(verdict) or code != self.status[status]:
            problems.append(f"{case}: ended with \"{last}\" and status {code}, not "
                            f"\"{verdict}...\" and {self.status[status]} ({status})")
        problems += [f"{case}: does not say \"{words}\"" for words in says if words not in text]
        if not runs_tests and "[ RUN      ]" in text:
            problems.append(f"{case}: tests ran")
        return problems

    def expect(self, case, cwd, verdict, status, watched, says=(), runs_tests=True, **options):
        """Runs; judges the run, and requires the folder `watched` to be left
        as it was. Returns the output."""
        before = tree(watched)
        done = self.run(case, cwd, wanted=lambda code, text: last_line(text).startswith(verdict)
                        and code == self.status[status], **options)
        problems = self.judge(case, done, verdict, status, says, runs_tests)
        left = sorted(set(tree(watched)) - set(before))
        if left:
            problems.append(f"{case}: left {left} behind in {watched}")
        assert not problems, "; ".join(problems)
        return done[1]

    def its_own_build(self):
        """What a run says of a relay of its own version and build."""
        built_from = (f"commit {self.args.commit}" if self.args.commit
                      else "a source that names no commit")
        return [f"Its version, {self.args.built_version}, is this self-test's",
                f"so it may be any build of {self.args.built_version}",
                f"this self-test was built from {built_from}"]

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

    def places(self, selftest):
        """Where run-tests.cmd looks for the relay, in the order that its
        README gives."""
        return [os.path.normpath(os.path.join(selftest, place.replace("PACKAGE", self.args.name)))
                for place in self.args.places.split(",")]

    def wine_temporary_folders(self):
        """The folders that a test program leaves in Wine's %TEMP%."""
        users = os.path.join(self.args.prefix, "drive_c", "users", "*")
        return sorted(glob.glob(os.path.join(users, "Temp", "itm-relay-tests-*")) +
                      glob.glob(os.path.join(users, "AppData", "Local", "Temp", "itm-relay-tests-*")))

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

    def started_in_wine(self, program, args, log, first):
        """A program of the prefix's, started with its output in `log`, which
        must begin with `first`."""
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
        started.kill()
        started.wait(timeout=30)
        raise AssertionError(f"{program} was to begin with {first!r}, and began with {said!r} "
                             f"({os.path.getsize(log)} bytes)")

    def take_the_name(self, relay, log, while_running):
        """Starts the relay at `relay` again and again, as a user might, until
        one of them holds the pipe's name, while `while_running` runs: that
        one, or None."""
        deadline = time.monotonic() + 300
        while while_running.poll() is None and time.monotonic() < deadline:
            with open(log, "wb") as output:
                started = subprocess.Popen([self.args.wine_run, self.args.prefix, relay],
                                           stdout=output, stdin=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, env=self.wine_env())
            while started.poll() is None and time.monotonic() < deadline:
                with open(log, "rb") as output:
                    if output.read().startswith(b"pipe handle ok"):
                        return started
                time.sleep(0.01)
            started.kill()
            started.wait(timeout=30)
            # As a user tries again, not hundreds of times a second, which
            # would starve Wine's server, and with it the run's own relays.
            time.sleep(0.5)
        return None


class Kit:
    """A case's folder of downloads, the self-test's folder in it, and the
    relay that the cases test."""

    def __init__(self, runner, case, parent=None):
        self.downloads = runner.downloads(case, *([parent] if parent else []))
        runner.unpack(True, self.downloads)
        self.selftest = os.path.join(self.downloads, runner.args.name + "-selftest")
