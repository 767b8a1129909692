"""scripts/test-presets, the loop of scripts/test, against stand-ins for
cmake, ctest, the compilers and Wine, with JUnit files that a real ctest
wrote: its closing lines and exit status, scenario by scenario."""

import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

SKIPS = ["  skipped skips_with_a_reason: socat is not installed",
         "  skipped Table/Peer.Served/root: needs root to run the relay as another user"]
# What the failing tests of the JUnit file print, as the first line of each cause.
FAILURES = [
    "  failed Table/Relay.Serves/hello: e2e.cpp:40: Value of: serves(relay) "
    "Actual: false (the relay said nothing) Expected: true",
    "  failed Relay.EndsAfterAFailure: after an earlier failure cut its answer time, e2e.cpp:52: "
    "Value of: ends(relay) Actual: false (the relay did not end) Expected: true",
    "  failed a_pytest_suite: test_s.py::test_lists[delta] - AssertionError: the list is "
    "refused (and 1 more)",
    "  failed a_pytest_suite_that_cannot_set_up: test_s.py::test_signs - ValueError: a name of 72 "
    "letters (and 1 more)",
    "  failed a_cmake_check: the manual page says \"shutting down.\"",
    "  failed stopped_at_its_limit: stopped at its time limit of 1 s"]

# Per preset: what its stand-ins do ("passes", "skips" for a run with two
# skipped tests, "tests fail" for one where five more fail, "fails, none
# failed" for a ctest that fails without a failed test, "configure fails",
# "build fails", "no compiler", "unreadable" for a JUnit file that is not
# one, "killed" for a preset whose shell dies in the build), with or
# without Wine; then the closing lines, where {PRESET} stands for that
# preset's compiler, and the exit status that must follow. None for the
# presets runs test-presets with no preset named, each of the project's
# passing; {} with none named and none listed.
SCENARIOS = [
    ("every preset passes",
     {"linux": "passes", "linux-asan": "passes", "windows-x86": "passes", "windows-x64": "passes"},
     True,
     ["linux: passed, 1 tests", "linux-asan: passed, 1 tests", "windows-x86: passed, 1 tests",
      "windows-x64: passed, 1 tests", "verdict: passed"], 0),
    ("skipped tests are named with their reasons and not counted as passed",
     {"linux": "skips", "windows-x64": "passes"}, True,
     ["linux: passed, 1 tests, 2 skipped", *SKIPS, "windows-x64: passed, 1 tests",
      "verdict: passed"], 0),
    ("each failed test is named with its cause",
     {"linux": "passes", "linux-asan": "tests fail"}, True,
     ["linux: passed, 1 tests", "linux-asan: FAILED, 6 of 7 tests failed", *FAILURES, *SKIPS,
      "verdict: FAILED (linux-asan)"], 1),
    ("a failed preset fails the verdict, naming the step",
     {"linux": "passes", "linux-asan": "configure fails", "windows-x86": "build fails",
      "windows-x64": "fails, none failed"}, True,
     ["linux: passed, 1 tests",
      "linux-asan: FAILED, cmake --preset linux-asan failed: its log above says why",
      "windows-x86: FAILED, its build failed: its log above says why",
      "windows-x64: FAILED, ctest ended with status 8, though no test failed: its log above "
      "says why", "verdict: FAILED (linux-asan windows-x86 windows-x64)"], 1),
    ("without Wine the Windows programs are built but not run",
     {"windows-x86": "skips", "windows-x64": "passes"}, False,
     ["windows-x86: built and checked, 1 tests passed; the exe was not run: Wine is not installed",
      *SKIPS,
      "windows-x64: built and checked, 1 tests passed; the exe was not run: Wine is not installed",
      "verdict: passed"], 0),
    ("a preset without its compiler is skipped",
     {"linux": "passes", "windows-x86": "no compiler"}, True,
     ["linux: passed, 1 tests", "windows-x86: skipped, no {windows-x86} compiler",
      "verdict: passed"], 0),
    ("test results that cannot be read fail the preset",
     {"linux": "unreadable"}, True,
     ["linux: FAILED, its test results could not be read", "verdict: FAILED (linux)"], 1),
    ("a preset whose shell was killed on the way fails",
     {"linux": "passes", "windows-x64": "killed"}, True,
     ["linux: passed, 1 tests", "windows-x64: FAILED, it reported nothing",
      "verdict: FAILED (windows-x64)"], 1),
    ("with no preset named, each of the project's runs", None, True, None, 0),
    ("no preset to run fails", {}, True,
     ["verdict: FAILED (cmake --list-presets=configure named no preset)"], 1),
]

STUB_CMAKE = """#!/bin/sh
# cmake --preset P, or cmake --build --preset P; the real cmake lists the
# presets and names a toolchain's compiler.
case $1 in
  --list-presets*) [ -n "$STUB_NO_PRESETS" ] && exit 0; exec "$REAL_CMAKE" "$@" ;;
  -DTOOLCHAIN=*) exec "$REAL_CMAKE" "$@" ;;
esac
for preset; do :; done
case " $STUB_CONFIGURE_FAILS " in *" $preset "*) [ "$1" = --preset ] && exit 1 ;; esac
case " $STUB_BUILD_FAILS " in *" $preset "*) [ "$1" = --build ] && exit 1 ;; esac
case " $STUB_KILLED " in *" $preset "*) [ "$1" = --build ] && kill -KILL $PPID ;; esac
exit 0
"""
STUB_CTEST = """#!/bin/sh
# ctest --preset P --parallel N --output-junit FILE, or ctest --preset P
# --show-only=json-v1, which the real ctest answers for the JUnit project.
case $3 in --show-only=*) exec "$REAL_CTEST" --test-dir "$STUB_PROJECT" "$3" ;; esac
preset=$2; junit=$6
eval "outcome=\\$STUB_CTEST_$(echo "$preset" | tr - _)"
case $outcome in
  "tests fail") cp "$STUB_FAILS_JUNIT" "$junit"; exit 8 ;;
  "fails, none failed") cp "$STUB_PASSES_JUNIT" "$junit"; exit 8 ;;
  skips) cp "$STUB_SKIPS_JUNIT" "$junit" ;;
  unreadable) echo "not a JUnit file" >"$junit" ;;
  *) cp "$STUB_PASSES_JUNIT" "$junit" ;;
esac
"""


def write_script(path, text):
    with open(path, "w") as script:
        script.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture(scope="module")
def junit(given, tmp_path_factory):
    """JUnit files of the fixture project, as this machine's ctest writes them."""
    folder = tmp_path_factory.mktemp("junit")
    build = folder / "junit-project"
    subprocess.run([given.cmake, "-S", os.path.join(given.source, "tests", "scripts",
                                                    "junit_project"),
                    "-B", build, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL)
    files = {"project": str(build)}
    for kind, selection in (("passes", ["-R", "^passes$"]), ("skips", ["-R", "passes|skips|Peer"]),
                            ("fails", [])):
        files[kind] = str(folder / (kind + ".xml"))
        subprocess.run([given.ctest, "--test-dir", build, *selection, "--output-junit",
                        files[kind]], check=kind == "passes" or kind == "skips",
                       stdout=subprocess.DEVNULL)
    return files


def project_presets(given):
    """The configure presets that CMakePresets.json gives, in its order."""
    with open(os.path.join(given.source, "CMakePresets.json")) as presets:
        return [preset["name"] for preset in json.load(presets)["configurePresets"]
                if not preset.get("hidden")]


def compilers(given, presets):
    """Each preset's compiler: g++, or the one its toolchain file names."""
    names = {}
    for preset in presets:
        names[preset] = "g++"
        if preset.startswith("windows-"):
            names[preset] = subprocess.run(
                [given.cmake, f"-DTOOLCHAIN={given.source}/cmake/toolchain-{preset}.cmake",
                 "-P", os.path.join(given.source, "cmake", "toolchain_compiler.cmake")],
                check=True, capture_output=True, text=True).stdout.strip()
    return names


def stand_ins(folder, presets, compiler_of, wine):
    """A folder for PATH that holds only the stand-ins and the real tools
    that the scripts use, so that no real compiler or Wine is found."""
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder)
    for tool in ("sh", "bash", "env", "mktemp", "rm", "cat", "cp", "grep", "nproc", "dirname",
                 "tr", "sed"):
        os.symlink(shutil.which(tool), os.path.join(bin_folder, tool))
    os.symlink(sys.executable, os.path.join(bin_folder, "python3"))
    write_script(os.path.join(bin_folder, "cmake"), STUB_CMAKE)
    write_script(os.path.join(bin_folder, "ctest"), STUB_CTEST)
    for preset, outcome in presets.items():
        compiler = os.path.join(bin_folder, compiler_of[preset])
        if outcome != "no compiler" and not os.path.exists(compiler):
            write_script(compiler, "#!/bin/sh\n")
    if wine:
        write_script(os.path.join(bin_folder, "wine"), "#!/bin/sh\n")
    return bin_folder


@pytest.mark.parametrize("presets, wine, expected, status",
                         [pytest.param(*rest, id=name) for name, *rest in SCENARIOS])
def test_closing_lines(given, junit, tmp_path, presets, wine, expected, status):
    named = list(presets or [])
    if presets is None:
        presets = {preset: "passes" for preset in project_presets(given)}
        expected = [f"{preset}: passed, 1 tests" for preset in presets] + ["verdict: passed"]
    compiler_of = compilers(given, presets)
    expected = [line.format_map(compiler_of) for line in expected]
    env = {"PATH": stand_ins(tmp_path, presets, compiler_of, wine), "TMPDIR": str(tmp_path),
           "REAL_CMAKE": given.cmake, "STUB_NO_PRESETS": "" if presets else "yes",
           "REAL_CTEST": given.ctest, "STUB_PROJECT": junit["project"],
           "STUB_PASSES_JUNIT": junit["passes"], "STUB_SKIPS_JUNIT": junit["skips"],
           "STUB_FAILS_JUNIT": junit["fails"],
           "STUB_CONFIGURE_FAILS": " ".join(p for p, o in presets.items()
                                            if o == "configure fails"),
           "STUB_BUILD_FAILS": " ".join(p for p, o in presets.items() if o == "build fails"),
           "STUB_KILLED": " ".join(p for p, o in presets.items() if o == "killed")}
    for preset, outcome in presets.items():
        env["STUB_CTEST_" + preset.replace("-", "_")] = outcome
    done = subprocess.run([os.path.join(given.source, "scripts", "test-presets"), *named],
                          env=env, capture_output=True, text=True, timeout=120)
    closing = done.stdout.splitlines()[-len(expected):]
    assert (closing, done.returncode) == (expected, status), (
        f"ended with {closing} and status {done.returncode}, not {expected} and {status} "
        f"(its standard error: {' '.join(done.stderr.split())})")
    # Its logs go with it.
    left = [entry for entry in os.listdir(tmp_path) if entry.startswith("itm-relay-presets.")]
    assert not left, f"test-presets left {left} in the temporary folder"


def test_the_cut_answer_time_is_known_in_the_words_that_the_tests_print(given):
    sys.path.insert(0, os.path.join(given.source, "scripts"))
    from test_results import ANSWER_TIME_CUT
    with open(os.path.join(given.source, "tests", "harness", "relay_test_support.cpp")) as source:
        assert ANSWER_TIME_CUT in source.read(), (
            f"the test programs no longer print \"{ANSWER_TIME_CUT}\" once a test has failed; "
            "give scripts/test_results.py their words")


@pytest.mark.parametrize("failing, status, runs, said", [
    ("cmake", 1, False, None),
    ("wine", 0, True, "could not install mingw-w64 and Wine; the Windows presets are skipped"),
    ("osslsigncode", 0, True, "could not install osslsigncode and SoftHSM2; the signing checks"),
], ids=["what every preset needs", "Wine", "the signing's tools"])
def test_what_a_failed_install_stops(given, tmp_path, failing, status, runs, said):
    """scripts/test ends, with status 1 and no preset run, when the packages
    that every preset needs cannot be installed; without the others it says
    what is missing and runs the presets."""
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for script in ("test", "install-test-packages"):
        shutil.copy(os.path.join(given.source, "scripts", script), scripts)
    write_script(scripts / "install-packages",
                 f"#!/bin/sh\ncase \" $* \" in *\" {failing} \"*) exit 1 ;; esac\n")
    marker = tmp_path / "presets-ran"
    write_script(scripts / "test-presets", f"#!/bin/sh\n: > '{marker}'\n")
    done = subprocess.run([scripts / "test"], capture_output=True, text=True, timeout=120)
    ran = marker.exists()
    assert (done.returncode, ran) == (status, runs), (
        f"scripts/test exited {done.returncode} and {'ran' if ran else 'did not run'} the "
        f"presets, not {status} and {'ran' if runs else 'none'}")
    assert said is None or said in done.stdout, f"it said {done.stdout!r}, not {said!r}"


def pytest_run(source, folder, *arguments):
    """A pytest run of the suites in `folder` with the project's conftest.py,
    as a suite's folder has it: its status and its lines."""
    # An ini file of its own keeps the project's conftest.py, which -p loads,
    # from being found again above a temporary folder in the build folder.
    (folder / "pytest.ini").write_text("[pytest]\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-q",
                           "-c", str(folder / "pytest.ini"), "-p", "no:cacheprovider",
                           str(folder), *arguments],
                          cwd=folder, env=dict(os.environ, PYTHONPATH=os.path.abspath(source)),
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


@pytest.mark.parametrize("options, status, said", [
    (["--source", "{source}"], 77, "skipped: what it needs is missing"),
    ([], 0, "1 skipped"),
], ids=["as ctest runs it", "as a plain pytest run"])
def test_a_suite_that_cannot_run_here_reports_as_skipped(given, tmp_path, options, status, said):
    """skip_all ends a pytest run that ctest gives options with ctest's
    status for a skip, 77, and the "skipped: " line with its reason that the
    summary reads; in a plain run it skips its own test alone."""
    (tmp_path / "test_cannot_run.py").write_text(
        "def test_it(skip_all):\n    skip_all('what it needs is missing')\n")
    code, lines, errors = pytest_run(given.source, tmp_path,
                                     *[option.format(source=given.source) for option in options])
    assert code == status and any(said in line for line in lines), (
        f"the run ended with status {code}, saying {' | '.join(lines[-3:])} "
        f"{' '.join(errors.split()[-12:])}")


@pytest.mark.parametrize("records, said", [
    ({"a.txt": ["--build", "/first"], "b.txt": ["--build", "/second", "--name", "second"]},
     "1 passed"),
    ({}, "no build records its options; build the preset that runs it"),
], ids=["recorded", "not recorded"])
def test_a_plain_run_takes_the_options_that_the_build_records(given, tmp_path, records, said):
    """Without options, a suite takes those of the build folder's records of
    its ctest tests: the first by name gives each option that it names, the
    others what it lacks; a suite that nothing records is left out, in one
    line that says what to build."""
    suite = tmp_path / "suite" / "test_recorded.py"
    suite.parent.mkdir()
    suite.write_text("def test_it(given):\n"
                     "    assert (given.build, given.name, given.quick) == ('/first', 'second', False)\n")
    (tmp_path / "build" / "pytest-suites").mkdir(parents=True)
    for name, options in records.items():
        (tmp_path / "build" / "pytest-suites" / name).write_text(
            "\n".join([os.path.relpath(suite, given.source), *options]) + "\n")
    code, lines, errors = pytest_run(given.source, suite.parent, "-rs",
                                     "--from-build", str(tmp_path / "build"))
    assert code == 0 and any(said in line for line in lines), (
        f"the run ended with status {code}, saying {' | '.join(lines[-3:])} "
        f"{' '.join(errors.split()[-12:])}")
