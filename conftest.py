"""What every pytest suite of the project shares: the options that ctest
gives them (cmake/python_tools.cmake's add_pytest), as `given`, and
skip_all.

ctest names each option. A plain "python3 -m pytest", at the top or in a
suite's folder, names none: each suite then takes the options that ctest
would give it from the first build folder that records them (--from-build,
or build/<preset> in CMakePresets.json's order), and a suite that none
records is left out, and named in one line that says what to build."""

import argparse
import json
import os
import sys

import pytest

from release.checks import SKIPPED

SOURCE = os.path.dirname(os.path.abspath(__file__))

# Every option of every suite, by name, with what it names.
OPTIONS = {
    "source": "the source tree",
    "build": "the build folder that holds the ZIPs",
    "name": "the relay ZIP's name without .zip",
    "relay": "the relay as built",
    "selftest": "the self-test's program as built",
    "readme": "the self-test's README.txt as built",
    "kernel32": "the KERNEL32 calls that the oldest Windows has",
    "built-version": "the version that the build makes",
    "copyright": "the copyright line of the programs",
    "commit": "the commit that the build names",
    "notices": "the notices that the mingw-w64 licence file must carry",
    "relay-notices": "the notices of the relay ZIP",
    "selftest-notices": "the notices of the self-test ZIP",
    "relay-files": "the files that the relay ZIP holds",
    "selftest-files": "the files that the self-test ZIP holds",
    "places": "where run-tests.cmd looks for the relay, PATH,..., PACKAGE the ZIP's name",
    "statuses": "run-tests.cmd's statuses, NAME=STATUS,...",
    "broken-relay": "a relay that drops its last chunk",
    "broken-relays": "the folder of the relays broken on purpose, broken_relay_KIND.exe",
    "out": "where the signing leaves the signed ZIPs for the signed self-test",
    "wine-run": "scripts/wine-run, or a stand-in",
    "prefix": "a Wine prefix of the suite's own",
    "library": "a DLL, which Windows will not start",
    "shows-its-command-line": "a program that prints the command line it was given",
    "x64-relay": "the relay built for x64, for the x86 self-test",
    "cmake": "the build's cmake",
    "ctest": "the build's ctest",
}
FLAGS = {
    "quick": "only the self-test's tests that depend on where things are, as for the signed ZIPs",
    "in-own-network": "the test runs in a network namespace of its own already",
}


def pytest_addoption(parser):
    for option, what in OPTIONS.items():
        parser.addoption("--" + option, help=what)
    for flag, what in FLAGS.items():
        parser.addoption("--" + flag, action="store_true", help=what)
    parser.addoption("--from-build", help="the build folder whose recorded options the suites "
                     "take where none are given; by default the first build/<preset> that has them")


def pytest_configure(config):
    # As ctest runs them: the checks that the suites start as modules find
    # the source tree, and nothing writes bytecode into it.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [SOURCE, *filter(None, [os.environ.get("PYTHONPATH")])])
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    sys.dont_write_bytecode = True


def options_named(config):
    """Whether the command line names any suite option, as ctest does."""
    return any(config.getoption(name.replace("-", "_")) for name in [*OPTIONS, *FLAGS])


def build_folders(config):
    if config.getoption("from_build"):
        return [os.path.abspath(config.getoption("from_build"))]
    with open(os.path.join(SOURCE, "CMakePresets.json")) as presets:
        names = [preset["name"] for preset in json.load(presets)["configurePresets"]
                 if not preset.get("hidden")]
    return [os.path.join(SOURCE, "build", name) for name in names]


def recorded_options(build, suite):
    """The options that `build` records for the suite at `suite` (a path in
    the source), one list for each of its ctest tests."""
    folder = os.path.join(build, "pytest-suites")
    found = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name)) as record:
            lines = record.read().splitlines()
        if lines and lines[0] == suite:
            found.append(lines[1:])
    return found


def parsed(options):
    parser = argparse.ArgumentParser(add_help=False)
    for option in OPTIONS:
        parser.add_argument("--" + option)
    for flag in FLAGS:
        parser.add_argument("--" + flag, action="store_true")
    return parser.parse_known_args(options)[0]


# The suites that a plain run leaves out, as no build records their options.
UNRECORDED = []


def pytest_collection_modifyitems(config, items):
    """In a plain run, leaves out each suite that no build folder records,
    to be named once in the summary, in place of a skip for each test."""
    if options_named(config):
        return
    recorded = {}
    for item in items:
        suite = os.path.relpath(str(item.path), SOURCE)
        if suite not in recorded and "given" in item.fixturenames:
            recorded[suite] = any(recorded_options(build, suite)
                                  for build in build_folders(config))
    left_out = [item for item in items
                if not recorded.get(os.path.relpath(str(item.path), SOURCE), True)]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if item not in left_out]
    UNRECORDED[:] = sorted(suite for suite, found in recorded.items() if not found)


def pytest_sessionfinish(session, exitstatus):
    # A plain run that could run nothing has done what it could.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and UNRECORDED:
        session.exitstatus = pytest.ExitCode.OK


def pytest_terminal_summary(terminalreporter, config):
    for suite in UNRECORDED:
        # The Windows downloads' suites run in the Windows presets, the rest in linux's.
        preset = "windows-x64" if suite.startswith("release" + os.sep) else "linux"
        terminalreporter.write_line(
            f"skipped {suite}: no build records its options; build the preset that runs it "
            f"(cmake --preset {preset} && cmake --build --preset {preset}), or name a build "
            "folder with --from-build")


@pytest.fixture(scope="module")
def given(request):
    """The suite's options as attributes (--built-version as built_version):
    the command line's, else the first build folder's record of them, where
    the first of its ctest tests by name gives each option that it names,
    and the others only those that it lacks."""
    if options_named(request.config):
        return request.config.option
    suite = os.path.relpath(str(request.path), SOURCE)
    for build in build_folders(request.config):
        records = recorded_options(build, suite)
        if records:
            merged = {}
            for options in records:
                for key, value in vars(parsed(options)).items():
                    if merged.get(key) is None:
                        merged[key] = value
            return argparse.Namespace(**merged)
    pytest.skip(f"{suite} needs a build folder that records its options, and none of "
                f"{', '.join(build_folders(request.config))} does: configure a preset that "
                "runs it (cmake --preset NAME), or name a build folder with --from-build")


@pytest.fixture(scope="session")
def skip_all(request):
    """skip_all(reason): ends the whole run as skipped, saying why in a line
    that begins "skipped: ", where scripts/test's summary reads it; in a
    plain pytest run of many suites, only the tests that asked are skipped."""
    def skip(reason):
        if not options_named(request.config):
            pytest.skip(f"skipped: {reason}")
        with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
            print(f"skipped: {reason}")
        pytest.exit(f"skipped: {reason}", returncode=SKIPPED)
    return skip
