"""tests/plant-faults, in a small project of its own with a real cmake and
ctest: it names the tests that killed a fault, a pytest suite's with its
case, and the other tests of each run where they differ; says which
survived, did not apply (its text missing, or there twice) or did not
build; counts a fault that one run of two passes as survived; judges
nothing when the unchanged project fails or the list is no list of
faults; and leaves no clone behind."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

PROJECT = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(toy NONE)
enable_testing()
add_test(NAME value_is_42 COMMAND ${CMAKE_COMMAND} -DFILE=${CMAKE_SOURCE_DIR}/value.txt
         -P ${CMAKE_SOURCE_DIR}/check.cmake)
add_test(NAME also_passes COMMAND ${CMAKE_COMMAND} -E true)
add_test(NAME first_run_only COMMAND sh ${CMAKE_SOURCE_DIR}/first-run-only.sh)
add_test(NAME fails_in_the_first_run COMMAND sh ${CMAKE_SOURCE_DIR}/one-run.sh first)
add_test(NAME fails_in_the_second_run COMMAND sh ${CMAKE_SOURCE_DIR}/one-run.sh second)
add_test(NAME a_pytest_suite COMMAND sh ${CMAKE_SOURCE_DIR}/suite.sh)
""",
    "check.cmake": """file(READ ${FILE} value)
if(NOT value STREQUAL "42\\n")
  message(FATAL_ERROR "the value is ${value}")
endif()
""",
    # As a test that a loaded machine fails now and then: it fails where
    # "fail" stands, in the first run of a clone only.
    "first-run-only.sh": """[ pass = pass ] && exit 0
[ -e "$TMPDIR/ran" ] && exit 0
: > "$TMPDIR/ran"
exit 1
""",
    # Where "steady" stands, each passes; else the first fails in the first
    # run of a clone, the second in the second.
    "one-run.sh": """[ steady = steady ] && exit 0
if [ -e "$TMPDIR/$1-ran" ]; then [ "$1" = first ]; else : > "$TMPDIR/$1-ran"; [ "$1" = second ]; fi
""",
    # What a pytest suite prints of a case that fails: it fails where
    # "broken" stands.
    "suite.sh": """[ sound = sound ] && exit 0
printf 'F.\\nFAILED test_lists.py::test_a_list[delta] - AssertionError: it passed\\n'
exit 1
""",
    "value.txt": "42\n",
    "README": "a toy\n",
    "twice.txt": "same and same\n",
    "CMakePresets.json": json.dumps({
        "version": 6,
        "configurePresets": [{"name": "toy", "generator": "Ninja",
                              "binaryDir": "${sourceDir}/build/toy"}],
        "buildPresets": [{"name": "toy", "configurePreset": "toy"}],
        "testPresets": [{"name": "toy", "configurePreset": "toy"}]}),
}

KILLED = {"name": "another value", "file": "value.txt", "from": "42", "to": "43"}
SURVIVES = {"name": "another README", "file": "README", "from": "toy", "to": "game"}
BY_CHANCE = {"name": "a test that fails by chance", "file": "first-run-only.sh",
             "from": "[ pass = pass ]", "to": "[ pass = fail ]"}
ELSEWHERE = {"name": "text that is not there", "file": "README", "from": "chess", "to": "go"}
TWICE = {"name": "text that is there twice", "file": "twice.txt", "from": "same", "to": "other"}
UNBUILT = {"name": "a broken build", "file": "CMakeLists.txt", "from": "enable_testing()",
           "to": "enable_testing("}
OTHER_TESTS = {"name": "other tests in each run", "file": "one-run.sh",
               "from": "[ steady = steady ]", "to": "[ steady = shaky ]"}
IN_A_SUITE = {"name": "a pytest case", "file": "suite.sh", "from": "[ sound = sound ]",
              "to": "[ sound = broken ]"}

# (case, the faults, the lines it must print, its exit status); the
# project's value starts as 42 but where the case breaks it in HEAD.
CASES = [
    ("each verdict", [KILLED, SURVIVES, BY_CHANCE, ELSEWHERE, TWICE, UNBUILT, OTHER_TESTS,
                      IN_A_SUITE],
     ["toy: the unchanged clone passed twice (",
      "toy another value: killed by value_is_42 (", "toy another README: SURVIVED (",
      "toy a test that fails by chance: SURVIVED: its run 2 passed, and the other failed "
      "first_run_only",
      "toy text that is not there: does not apply: README does not hold its text",
      "toy text that is there twice: does not apply: its text is 2 times in twice.txt",
      "toy a broken build: does not build: ",
      "toy other tests in each run: killed, by other tests in each run: fails_in_the_first_run "
      "in the first; fails_in_the_second_run in the second",
      "toy a pytest case: killed by a_pytest_suite (test_a_list[delta])",
      "toy: 3 of 8 faults killed"], 1),
    ("every fault killed", [KILLED], ["toy another value: killed by value_is_42",
                                      "toy: 1 of 1 faults killed"], 0),
    ("an unchanged project that fails", [SURVIVES],
     ["plant-faults: nothing judged: the unchanged clone fails value_is_42"], 2),
    ("a list of other things", {"not": "a list"}, ["plant-faults: "], 2),
    ("a fault without its keys", [{"name": "no file"}], ["plant-faults: "], 2),
]

def project(folder, value):
    for name, text in PROJECT.items():
        (folder / name).write_text(value.join(text.split("42", 1)) if name == "value.txt" else text)
    # The tool, and the reader of test results that it takes from scripts/.
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for tool in ("tests/plant-faults", "scripts/test_results.py"):
        (folder / os.path.dirname(tool)).mkdir(exist_ok=True)
        shutil.copy(os.path.join(source, tool), folder / tool)
    for command in (["init", "-q"], ["add", "-A"],
                    ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "toy"]):
        subprocess.run(["git", *command], cwd=folder, check=True)


@pytest.mark.parametrize("case, faults, lines, status", CASES, ids=[case[0] for case in CASES])
def test_each_fault_gets_its_verdict(given, tmp_path, case, faults, lines, status):
    toy = tmp_path / "toy"
    toy.mkdir()
    project(toy, "41" if "fails" in case else "42")
    listed = tmp_path / "faults.json"
    listed.write_text(json.dumps(faults))
    # A short temporary folder of the case's own, where the clones go.
    temporary = tempfile.mkdtemp(prefix="pft-", dir="/tmp")
    env = dict(os.environ, TMPDIR=temporary,
               PATH=os.pathsep.join([os.path.dirname(given.cmake), os.environ["PATH"]]))
    try:
        done = subprocess.run([sys.executable, str(toy / "tests" / "plant-faults"), "toy",
                               str(listed)], capture_output=True, text=True, timeout=300, env=env)
        left = os.listdir(temporary)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)
    said = (done.stdout + done.stderr).splitlines()
    assert done.returncode == status, f"status {done.returncode}: {done.stdout}{done.stderr}"
    for line in lines:
        assert any(printed.startswith(line) for printed in said), \
            f"it does not say \"{line}\": {done.stdout}{done.stderr}"
    assert "Traceback" not in done.stderr, done.stderr
    assert not left, f"it left {left} behind"
