"""tests/plant-faults, in a small project of its own with a real cmake and
ctest: it names the tests that killed a fault, says which survived, did not
apply or did not build, counts a fault that one run of two passes as
survived, judges nothing when the unchanged project fails, and leaves no
clone behind."""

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
    "value.txt": "42\n",
    "README": "a toy\n",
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
UNBUILT = {"name": "a broken build", "file": "CMakeLists.txt", "from": "enable_testing()",
           "to": "enable_testing("}

# (case, the faults, the lines it must print, its exit status); the
# project's value starts as 42 but where the case breaks it in HEAD.
CASES = [
    ("each verdict", [KILLED, SURVIVES, BY_CHANCE, ELSEWHERE, UNBUILT],
     ["toy another value: killed by value_is_42", "toy another README: SURVIVED",
      "toy a test that fails by chance: SURVIVED",
      "toy text that is not there: does not apply: README does not hold its text",
      "toy a broken build: does not build: ", "toy: 1 of 5 faults killed"], 1),
    ("every fault killed", [KILLED], ["toy another value: killed by value_is_42",
                                      "toy: 1 of 1 faults killed"], 0),
    ("an unchanged project that fails", [SURVIVES],
     ["plant-faults: nothing judged: the unchanged clone fails value_is_42"], 2),
]


def project(folder, value):
    for name, text in PROJECT.items():
        (folder / name).write_text(value.join(text.split("42", 1)) if name == "value.txt" else text)
    (folder / "tests").mkdir()
    shutil.copy(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "plant-faults"), folder / "tests" / "plant-faults")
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
    said = done.stdout.splitlines()
    assert done.returncode == status, f"status {done.returncode}: {done.stdout}{done.stderr}"
    for line in lines:
        assert any(printed.startswith(line) for printed in said), \
            f"it does not say \"{line}\": {done.stdout}{done.stderr}"
    assert "Traceback" not in done.stderr, done.stderr
    assert not left, f"it left {left} behind"
