#!/usr/bin/env python3
"""Runs scripts/test-presets, the loop of scripts/test, against stand-ins
for cmake, ctest, the compilers and Wine, with JUnit files that a real ctest
wrote, and compares its closing lines and exit status, scenario by scenario.
Run as: test_reports.py --source DIR --cmake CMAKE --ctest CTEST"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIPS = ["  skipped skips_with_a_reason: socat is not installed",
         "  skipped Table/Peer.Served/root: needs root to run the relay as another user"]

# Per preset: what its stand-ins do ("passes", "skips" for a run with two
# skipped tests, "tests fail", "build fails", "no compiler", "unreadable"
# for a JUnit file that is not one, "killed" for a preset whose shell dies
# in the build), with or without Wine; then the closing lines, where
# {PRESET} stands for that preset's compiler, and the exit status that must
# follow. None for the presets runs test-presets with no preset named, each
# of the project's passing; {} with none named and none listed.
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
    ("a failed preset fails the verdict",
     {"linux": "passes", "linux-asan": "tests fail", "windows-x86": "build fails"}, True,
     ["linux: passed, 1 tests", "linux-asan: FAILED", "windows-x86: FAILED",
      "verdict: FAILED (linux-asan windows-x86)"], 1),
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
case " $STUB_BUILD_FAILS " in *" $preset "*) [ "$1" = --build ] && exit 1 ;; esac
case " $STUB_KILLED " in *" $preset "*) [ "$1" = --build ] && kill -KILL $PPID ;; esac
exit 0
"""
STUB_CTEST = """#!/bin/sh
# ctest --preset P --parallel N --output-junit FILE
preset=$2; junit=$6
eval "outcome=\\$STUB_CTEST_$(echo "$preset" | tr - _)"
case $outcome in
  "tests fail") exit 8 ;;
  skips) cp "$STUB_SKIPS_JUNIT" "$junit" ;;
  unreadable) echo "not a JUnit file" >"$junit" ;;
  *) cp "$STUB_PASSES_JUNIT" "$junit" ;;
esac
"""


def write_script(path, text):
    with open(path, "w") as script:
        script.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def real_junit_files(args, folder):
    """JUnit files of the fixture project, as this machine's ctest writes them."""
    build = os.path.join(folder, "junit-project")
    subprocess.run([args.cmake, "-S", os.path.join(args.source, "tests", "scripts", "junit_project"),
                    "-B", build, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL)
    files = {}
    for kind, selection in (("passes", ["-R", "^passes$"]), ("skips", [])):
        files[kind] = os.path.join(folder, kind + ".xml")
        subprocess.run([args.ctest, "--test-dir", build, *selection, "--output-junit",
                        files[kind]], check=True, stdout=subprocess.DEVNULL)
    return files


def project_presets(args):
    """The configure presets that CMakePresets.json gives, in its order."""
    with open(os.path.join(args.source, "CMakePresets.json")) as presets:
        return [preset["name"] for preset in json.load(presets)["configurePresets"]
                if not preset.get("hidden")]


def compilers(args, presets):
    """Each preset's compiler: g++, or the one its toolchain file names."""
    names = {}
    for preset in presets:
        names[preset] = "g++"
        if preset.startswith("windows-"):
            names[preset] = subprocess.run(
                [args.cmake, f"-DTOOLCHAIN={args.source}/cmake/toolchain-{preset}.cmake", "-P",
                 os.path.join(args.source, "cmake", "toolchain_compiler.cmake")],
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


def run_scenario(args, junit, name, presets, wine, expected, status):
    named = list(presets or [])
    if presets is None:
        presets = {preset: "passes" for preset in project_presets(args)}
        expected = [f"{preset}: passed, 1 tests" for preset in presets] + ["verdict: passed"]
    compiler_of = compilers(args, presets)
    expected = [line.format_map(compiler_of) for line in expected]
    with tempfile.TemporaryDirectory(prefix="itm-relay-reports-") as folder:
        env = {"PATH": stand_ins(folder, presets, compiler_of, wine), "TMPDIR": folder,
               "REAL_CMAKE": args.cmake, "STUB_NO_PRESETS": "" if presets else "yes",
               "STUB_PASSES_JUNIT": junit["passes"], "STUB_SKIPS_JUNIT": junit["skips"],
               "STUB_BUILD_FAILS": " ".join(p for p, o in presets.items() if o == "build fails"),
               "STUB_KILLED": " ".join(p for p, o in presets.items() if o == "killed")}
        for preset, outcome in presets.items():
            env["STUB_CTEST_" + preset.replace("-", "_")] = outcome
        done = subprocess.run([os.path.join(args.source, "scripts", "test-presets"), *named],
                              env=env, capture_output=True, text=True, timeout=120)
        # Its logs go with it.
        left = [entry for entry in os.listdir(folder) if entry.startswith("itm-relay-presets.")]
    closing = done.stdout.splitlines()[-len(expected):]
    if closing == expected and done.returncode == status and not left:
        print(f"{name}: as expected")
        return []
    if left:
        return [f"{name}: test-presets left {left} in the temporary folder"]
    return [f"{name}: ended with\n  " + "\n  ".join(closing) + f"\nand status {done.returncode}, "
            f"not\n  " + "\n  ".join(expected) + f"\nand status {status}\n"
            f"(its standard error: {done.stderr.strip()})"]


def stops_after_a_failed_install(args):
    """scripts/test ends, with status 1, when the packages that every preset
    needs cannot be installed, and runs no preset."""
    with tempfile.TemporaryDirectory(prefix="itm-relay-reports-") as folder:
        scripts = os.path.join(folder, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(args.source, "scripts", "test"), scripts)
        write_script(os.path.join(scripts, "install-packages"), "#!/bin/sh\nexit 1\n")
        marker = os.path.join(folder, "presets-ran")
        write_script(os.path.join(scripts, "test-presets"), f"#!/bin/sh\n: > '{marker}'\n")
        done = subprocess.run([os.path.join(scripts, "test")], capture_output=True, text=True,
                              timeout=120)
        ran = os.path.exists(marker)
    if done.returncode == 1 and not ran:
        print("a failed install stops scripts/test: as expected")
        return []
    return [f"a failed install: scripts/test exited {done.returncode} and "
            f"{'ran' if ran else 'did not run'} the presets, not 1 and none"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--ctest", required=True)
    args = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory(prefix="itm-relay-junit-") as folder:
        junit = real_junit_files(args, folder)
        for scenario in SCENARIOS:
            problems += run_scenario(args, junit, *scenario)
    problems += stops_after_a_failed_install(args)
    for problem in problems:
        print(problem)
    print("reports:", "FAILED" if problems else "passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
