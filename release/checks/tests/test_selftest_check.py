"""The self-test's suite of both ZIPs in one folder passes a run that does
what it should, and fails each that misbehaves, with the words for how;
whichever it is, it leaves no run folder behind."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from release.checks import selftest_check
from release.checks.scratch import scratch_folder
from release.checks.selftest_check.runner import DEEPEST_BASE, windows_path


# Stands in for Wine running run-tests.cmd: a good run without a filter,
# a run with one that the broken relay fails, each off in one way a case.
STUB_WINE_RUN = """#!/bin/sh
if [ "$STUB" = "meets Wine's start-up fault every time" ] ||
   { [ "$STUB" = "meets Wine's start-up fault once" ] && [ ! -e "$STUB_STATE" ]; }; then
  : > "$STUB_STATE"
  echo "Can't recognize 'itm-relay-tests.exe' as an internal or external command, or batch script."
  echo "verdict: FAILED (the test program itm-relay-tests.exe could not be started)"
  exit 5
fi
# As Windows starts no program from a path of 260 characters or more.
[ ${#PWD} -lt 240 ] || { echo "verdict: FAILED (the path $PWD is too long)"; exit 5; }
here=$(basename "$PWD")
[ "$STUB" = "names no relay" ] ||
  echo "Testing Z:$(cd "../${here%-selftest}" && pwd)/itm-relay.exe" | tr / '\\\\'
commit=c0ffee
[ "$STUB" = "names another commit" ] && commit=dead00
echo "Its version, 9.8.7, is this self-test's. The relay names no commit, so it may be any build of 9.8.7; this self-test was built from commit $commit."
case "${GTEST_FILTER:-all}" in
  all)
    [ "$STUB" = "leaves a program holding its output" ] && (sleep 12; :) &
    echo "verdict: passed"
    [ "$STUB" = "leaves a file" ] && echo trace > trace.txt
    [ "$STUB" = "passes with status 1" ] && exit 1
    exit 0 ;;
  *)
    [ "$STUB" = "fails naming no test" ] || echo "[  FAILED  ] Table/RelayPayload.hello"
    echo "verdict: FAILED (1 of 1 tests failed)"
    [ "$STUB" = "fails with status 0" ] && exit 0
    exit 1 ;;
esac
"""


@pytest.fixture
def folder():
    """A folder whose short path leaves room for the check's own folders
    within Windows' limit, as a build folder or a long TMPDIR may not."""
    with scratch_folder("checks", lambda path: len(windows_path(path)) <= DEEPEST_BASE // 2) as made:
        yield pathlib.Path(made)


BEHAVIOURS = [
    ("as it should", None),
    # Its folders then go where Windows can still start a program from them.
    ("as it should, with a long temporary folder", None),
    ("leaves a program holding its output", None),
    ("meets Wine's start-up fault once", None),
    ("meets Wine's start-up fault every time", 'and status 5, not "verdict: passed..." and 0'),
    ("passes with status 1", 'not "verdict: passed..." and 0'),
    ("leaves a file", "trace.txt'] behind"),
    ("fails with status 0", 'and status 0, not "verdict: FAILED (..." and 1'),
    ("fails naming no test", 'does not say "[  FAILED  ]"'),
    ("names no relay", 'does not say "Testing'),
    # Each line that a run must say, to the last.
    ("names another commit", 'does not say "this self-test was built from commit c0ffee"')]


@pytest.mark.parametrize("behaviour, words", BEHAVIOURS, ids=[case[0] for case in BEHAVIOURS])
def test_a_selftest_run(given, folder, monkeypatch, behaviour, words):
    stub = folder / "wine-run"
    stub.write_text(STUB_WINE_RUN)
    stub.chmod(0o755)
    broken = folder / "broken.exe"
    broken.write_bytes(b"MZ broken")
    build = folder / "build"
    build.mkdir()
    for name in (given.name + ".zip", given.name + "-selftest.zip"):
        shutil.copy(os.path.join(given.build, name), build)
    monkeypatch.setenv("STUB", behaviour)
    monkeypatch.setenv("STUB_STATE", str(folder / "stub-state"))
    # The check keeps the folders of the runs that it fails in the temporary folder.
    temporary = folder / ("a temporary folder with a long name " * 5 if "long" in behaviour else "")
    temporary.mkdir(exist_ok=True)
    monkeypatch.setenv("TMPDIR", str(temporary))
    suite = os.path.join(os.path.dirname(selftest_check.__file__), "test_full.py")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", suite, "-x", f"--basetemp={folder / 'pytest'}",
         "--build", str(build), "--name", given.name, "--broken-relay", str(broken),
         "--wine-run", str(stub), "--prefix", str(folder / "no-prefix"),
         "--statuses", "passed=0,failed=1,not_started=5", "--places", "itm-relay.exe",
         "--built-version", "9.8.7", "--commit", "c0ffee"],
        capture_output=True, text=True, timeout=300)
    output = done.stdout + done.stderr
    if words is None:
        assert done.returncode == 0, f"the suite failed a good run: {output}"
    else:
        assert done.returncode == 1 and words in output, f"the suite did not fail it so: {output}"
    assert not glob.glob(str(temporary / "itm-relay-tests-*")), "the suite left its run folders"
