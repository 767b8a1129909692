#!/usr/bin/env python3
"""Runs the self-test as a Windows user would, under Wine's cmd.exe, from
the ZIPs themselves, in folders whose names hold spaces and ( ) & ^ @ !.
  full        both ZIPs in one folder: every test passes against the relay,
              and the relay that drops its last chunk fails
  placements  the other places a user unpacks to (Explorer's Extract All,
              the exe alone, the exe beside run-tests.cmd), each with the
              tests that depend on where things are, against the relay and
              the broken one; no relay at all; another program holding the
              pipe name; and the pause that keeps a double-clicked window
Every run must leave the user's folders as it found them. The folders are
made below the build folder, and kept when a check fails.
Run as: check_selftest.py MODE --build DIR --name PACKAGE --broken-relay EXE
                          --wine-run WINE_RUN --prefix PREFIX"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

# What cmd.exe treats specially, in a folder such as a second download lands in.
AWKWARD = "Downloads (1) & ^ @ !"
# cmd.exe keeps the quotes of `cmd /c "path"` only for a path without
# ( ) & ^ @, as cmd /? says, so a run by full path needs a plainer folder.
PLAIN = "Downloads with spaces"
# The tests that depend on where the relay and the self-test are.
WHERE_THINGS_ARE = "RelayRun.Readme*:RelayLoop.*:Table/RelayPayload.ArrivesWholeAndInOrder/hello"
CATCHES_THE_BROKEN_RELAY = "Table/RelayPayload.ArrivesWholeAndInOrder/hello"
# How Explorer starts a double-clicked batch file, and what a console that
# the user typed into shows. Wine's cmd.exe leaves %cmdcmdline% empty, but
# takes a variable of that name from the environment, as cmd.exe does.
DOUBLE_CLICKED = 'C:\\Windows\\system32\\cmd.exe /c ""{script}" "'
TYPED_IN_A_CONSOLE = '"C:\\Windows\\system32\\cmd.exe" '


def windows_path(path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tree(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, folders, files in os.walk(folder) for name in folders + files)


class Runner:
    def __init__(self, args):
        self.args = args
        # A folder of this run's own, kept when the run fails, for a look.
        self.runs = tempfile.mkdtemp(prefix=f"selftest-{args.mode}-", dir=args.build)
        self.problems = []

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

    def run(self, case, cwd, script="run-tests.cmd", script_args=(), tests=None,
            cmdcmdline=None, timeout=1100):
        """Runs run-tests.cmd in `cwd`, with a key ready on its standard
        input; returns its status and output, or None if it hung."""
        command = [self.args.wine_run, self.args.prefix, "cmd.exe", "/c", script, *script_args]
        env = {key: value for key, value in os.environ.items()
               if key not in ("GTEST_FILTER", "CMDCMDLINE")}
        if tests:
            env["GTEST_FILTER"] = tests
        if cmdcmdline:
            env["CMDCMDLINE"] = cmdcmdline
        print(f"== {case}: in {cwd}: cmd.exe /c {script} {' '.join(script_args)}"
              + (f" (GTEST_FILTER={tests})" if tests else ""), flush=True)
        process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output, _ = process.communicate(b"\r\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            print(output.decode(errors="replace"))
            self.problems.append(f"{case}: run-tests.cmd did not end within {timeout} s")
            return None
        text = output.decode(errors="replace")
        print(text)
        return process.returncode, text

    def expect(self, case, cwd, verdict, status, watched, **options):
        """Runs; checks the verdict line, the exit status, and that the
        folder `watched` is left as it was. Returns the output."""
        before = tree(watched)
        done = self.run(case, cwd, **options)
        if done is None:
            return ""
        code, text = done
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        last = lines[-1] if lines else ""
        if not last.startswith(verdict) or code != status:
            self.problems.append(f"{case}: ended with \"{last}\" and status {code}, not "
                                 f"\"{verdict}...\" and {status}")
        left = sorted(set(tree(watched)) - set(before))
        if left:
            self.problems.append(f"{case}: left {left} behind in {watched}")
        return text

    def passes_and_catches(self, case, cwd, relay, watched, tests=None, **options):
        """The relay at `relay` passes; with the broken one in its place, the run fails."""
        self.expect(case, cwd, "verdict: passed", 0, watched, tests=tests, **options)
        shutil.copy(relay, relay + ".good")
        shutil.copy(self.args.broken_relay, relay)
        text = self.expect(case + ", broken relay", cwd, "verdict: FAILED (", 1, watched,
                           tests=CATCHES_THE_BROKEN_RELAY, **options)
        if text and "[  FAILED  ]" not in text:
            self.problems.append(f"{case}, broken relay: no test is named as failed")
        os.replace(relay + ".good", relay)

    def full(self):
        downloads = self.downloads("one folder")
        self.unpack(False, downloads)
        self.unpack(True, downloads)
        self.passes_and_catches("both ZIPs in one folder",
                                os.path.join(downloads, self.args.name + "-selftest"),
                                os.path.join(downloads, self.args.name, "itm-relay.exe"), downloads)

    def placements(self):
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

        downloads = self.downloads("exe alone")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        tools = os.path.join(downloads, "tools (x86)")
        os.makedirs(tools)
        relay = os.path.join(tools, "itm-relay.exe")
        with zipfile.ZipFile(os.path.join(self.args.build, name + ".zip")) as archive:
            with open(relay, "wb") as exe:
                exe.write(archive.read(f"{name}/itm-relay.exe"))
        self.passes_and_catches("the exe alone, named", selftest, relay, downloads,
                                tests=WHERE_THINGS_ARE, script_args=[windows_path(relay)])

        downloads = self.downloads("exe beside")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        beside = os.path.join(selftest, "itm-relay.exe")
        shutil.copy(relay, beside)
        self.passes_and_catches("the exe beside run-tests.cmd", selftest, beside, downloads,
                                tests=WHERE_THINGS_ARE)
        self.held_name(selftest, beside, downloads)

        downloads = self.downloads("no relay")
        self.unpack(True, downloads)
        selftest = os.path.join(downloads, name + "-selftest")
        text = self.expect("no relay anywhere", selftest,
                           "verdict: FAILED (no itm-relay.exe found to test)", 2, downloads)
        if text and f"Unpack {name}.zip" not in text:
            self.problems.append("no relay anywhere: it does not say what to unpack")
        self.expect("a relay path that is not there", selftest,
                    "verdict: FAILED (no itm-relay.exe at the path given)", 2, downloads,
                    script_args=[windows_path(os.path.join(downloads, "missing.exe"))])
        self.pauses_only_in_its_own_window(selftest)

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
        holder = subprocess.Popen([self.args.wine_run, self.args.prefix, relay],
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            first = holder.stdout.readline()
            if b"pipe handle ok" not in first:
                self.problems.append(f"the relay that was to hold the name said {first!r}")
                return
            text = self.expect("another program holds the name", selftest,
                               "verdict: FAILED (another program holds", 3, watched)
            if text and text.count("Another program serves") != 1:
                self.problems.append("another program holds the name: not said exactly once")
        finally:
            holder.kill()
            holder.communicate()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("full", "placements"))
    parser.add_argument("--build", required=True, help="the build folder that holds the ZIPs")
    parser.add_argument("--name", required=True, help="the relay ZIP's name without .zip")
    parser.add_argument("--broken-relay", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--prefix", required=True, help="a Wine prefix of this check's own")
    args = parser.parse_args()
    runner = Runner(args)
    try:
        runner.full() if args.mode == "full" else runner.placements()
    finally:
        # Ends the prefix's session, and with it every program still in it.
        if shutil.which("wineserver"):
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=args.prefix))
    if not runner.problems:
        shutil.rmtree(runner.runs, ignore_errors=True)
    for problem in runner.problems:
        print(problem)
    print(f"{args.mode}: {'FAILED' if runner.problems else 'passed'}")
    return 1 if runner.problems else 0


if __name__ == "__main__":
    sys.exit(main())
