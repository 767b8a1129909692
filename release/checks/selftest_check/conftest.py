"""The runner of the self-test's runs, with what they are `given` (the top
conftest.py):
one for each suite, in a folder of its own below the temporary folder,
whose logs are kept in the build folder, and named, when a case fails. The
suites stop at the first case that fails (pytest -x): the cases after it
would meet the same fault."""

import os
import shutil

import pytest

from release.checks.scratch import scratch_folder
from release.checks.selftest_check.runner import DEEPEST_BASE, Kit, Runner, windows_path


@pytest.fixture(scope="module")
def runner(request, given, skip_all):
    """The suite's runner; a 32-bit Windows where the module's WIN32 says so."""
    suite = request.module.__name__.rsplit(".", 1)[-1][len("test_"):]
    if not os.path.exists(os.path.join(given.build, given.name + ".zip")):
        skip_all(f"{given.build} holds no {given.name}.zip to test, as where the check "
                 "that makes it was skipped")
    # The cases' folders need a short start, as Windows starts no program
    # from a path of 260 characters or more.
    with scratch_folder(f"selftest-{suite}",
                        lambda path: len(windows_path(path)) <= DEEPEST_BASE) as runs:
        made = Runner(given, runs, win32=getattr(request.module, "WIN32", False))
        if hasattr(request.module, "LOCALE"):
            made.use_locale(request.module.LOCALE)
        failed = request.session.testsfailed
        try:
            yield made
        finally:
            made.end_session()
        if request.session.testsfailed > failed:
            # The logs tell what happened; the unpacked ZIPs would only fill the disk.
            kept = os.path.join(given.build, f"selftest-{suite}{'-quick' if given.quick else ''}-logs")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.move(made.logs, kept)
            with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
                print(f"\nThe runs' logs are kept in {kept}, named in its index.txt")


@pytest.fixture(scope="module")
def exe_alone(runner):
    """The relay named by a path relative to the folder that the user is in."""
    kit = Kit(runner, "exe alone")
    kit.relay = os.path.join(kit.downloads, "tools (x86)", "itm-relay.exe")
    runner.put_relay(kit.relay)
    return kit


@pytest.fixture(scope="module")
def exe_beside(runner):
    """The relay beside run-tests.cmd, in the self-test's own folder."""
    kit = Kit(runner, "exe beside")
    kit.relay = os.path.join(kit.selftest, "itm-relay.exe")
    runner.put_relay(kit.relay)
    return kit
