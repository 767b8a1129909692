"""The fixtures of the tests of the release checks, which are `given` the
programs, texts and ZIPs built (the top conftest.py): `passes` and
`rejects`, which run a check and judge it, and `run`, which runs one for a
test to judge."""

import subprocess
import sys

import pytest


def run_check(module, *arguments):
    """Runs the check `module` of release.checks: its status and its words."""
    done = subprocess.run([sys.executable, "-m", "release.checks." + module, *arguments],
                          capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


def ending(output, lines=3):
    return " | ".join(output.strip().splitlines()[-lines:])


@pytest.fixture
def run():
    """run(module, *arguments): the check's status and its words."""
    return run_check


@pytest.fixture
def passes():
    """passes(module, *arguments): the check passes the good input."""
    def judge(module, *arguments):
        status, output = run_check(module, *arguments)
        assert status == 0, f"the check failed the good input with status {status}: {ending(output)}"
    return judge


@pytest.fixture
def rejects():
    """rejects(words, module, *arguments): the check fails the bad input
    and says `words`."""
    def judge(words, module, *arguments):
        status, output = run_check(module, *arguments)
        assert status != 0, f"the check passed it: {ending(output)}"
        assert words in output, f"the check failed it without saying {words!r}: {ending(output)}"
    return judge
