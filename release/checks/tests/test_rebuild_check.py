"""The rebuild checks: reprotest's check finds a build that depends on
its surroundings, in words, and cuts one that never ends; its archive is
the work tree, however quickly edited; the after-edits check finds a build
that no edit reaches; and the next-version check names each text that
names the version, and nothing else."""

import os
import subprocess
import sys
import time

import pytest

from release.checks.check_next_version import CHECK_NAMES
from release.checks.check_reproducible import archive_is_the_work_tree
from release.checks.work_tree import checks_git_env


# Stands in for cmake for the after-edits check: a "build" whose exe is
# the same whatever is edited.
STUB_CMAKE = """#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
build = args[1] if args[0] == "--build" else args[args.index("-B") + 1]
os.makedirs(build, exist_ok=True)
with open(os.path.join(build, "itm-relay.exe"), "w") as exe:
    exe.write("the same")
"""

# What a fixture's build writes into out.txt, one thing of its surroundings
# a case; reprotest must find each but the first and show the difference.
DEPENDS_ON = (("nothing", "echo the same"), ("the build folder", "pwd"),
              ("the time zone", "date +%z"), ("the umask", "umask"), ("the time", "date +%Y%m%d"),
              ("the locale", 'echo "$LANG $LC_ALL"'))
# diffoscope's hunk of the one line that differs.
READABLE_DIFFERENCE = "@@ -1 +1 @@"


def git_in(folder, *command):
    subprocess.run(["git", "-C", str(folder), *command], env=checks_git_env(), check=True,
                   capture_output=True, timeout=60)


def committed_fixture(folder):
    """A repository whose build writes "committed" into out.txt."""
    folder.mkdir()
    (folder / "build.sh").write_text("echo committed > out.txt\n")
    git_in(folder, "init", "-q")
    git_in(folder, "add", "-A")
    git_in(folder, "commit", "-q", "-m", "fixture")
    return folder


def reproducible_check(source, *more):
    return ["check_reproducible", "--build-command", "sh build.sh", "--artifacts", "out.txt",
            "--source", str(source), *more]


def edited_fixture(folder, build_line):
    """A work tree as a developer has it before a commit: the build edited
    since, and a new file not yet added."""
    committed_fixture(folder)
    (folder / "build.sh").write_text(f"{build_line} > out.txt\n")
    (folder / "new.txt").write_text("not yet added\n")
    return folder


@pytest.mark.parametrize("build_line", [line for _, line in DEPENDS_ON],
                         ids=[depends_on for depends_on, _ in DEPENDS_ON])
def test_a_build_that_depends_on_its_surroundings_fails_in_words(passes, rejects, tmp_path,
                                                                 build_line):
    check = reproducible_check(edited_fixture(tmp_path / "source", build_line))
    if build_line == DEPENDS_ON[0][1]:
        passes(*check)
    else:
        rejects(READABLE_DIFFERENCE, *check)


@pytest.fixture
def fuse_for_root_alone(tmp_path, monkeypatch):
    """disorderfs as it fails where FUSE is root's alone."""
    folder = tmp_path / "no-fuse"
    folder.mkdir()
    stub = folder / "disorderfs"
    stub.write_text("#!/bin/sh\necho 'fuse: failed to open /dev/fuse: Permission denied' >&2\nexit 1\n")
    stub.chmod(0o755)
    monkeypatch.setenv("PATH", str(folder) + os.pathsep + os.environ["PATH"])


def test_fuse_for_root_alone_is_named_as_not_varied(run, tmp_path, fuse_for_root_alone):
    source = edited_fixture(tmp_path / "source", DEPENDS_ON[0][1])
    status, output = run(*reproducible_check(source))
    assert status == 0, f"the check failed where FUSE is root's alone: {output}"
    assert "skipped variation fileordering: disorderfs cannot mount a folder here" in output, \
        "the check did not name the file order as not varied"


def test_a_build_that_never_ends_is_cut_at_the_limit(run, tmp_path, fuse_for_root_alone):
    hanging = committed_fixture(tmp_path / "hanging build")
    (hanging / "build.sh").write_text("sleep 60; echo late > out.txt\n")
    started = time.monotonic()
    status, output = run(*reproducible_check(hanging, "--limit", "5"))
    seconds = time.monotonic() - started
    assert status == 1 and "did not end within 5 s" in output, f"the check said {output}"
    assert seconds < 60, f"the check took {seconds:.0f} s to cut a build at 5 s"


# The archive's check against the work tree names each file that differs,
# whatever its kind, but the one that git archive stamps.
def test_an_archive_that_differs_from_the_work_tree_is_named(tmp_path):
    trees = {"work tree": "edited\n", "archive": "committed\n"}
    for tree, text in trees.items():
        (tmp_path / tree / "cmake").mkdir(parents=True)
        for name in ("notes.txt", "build.sh", os.path.join("cmake", "source-commit.txt")):
            (tmp_path / tree / name).write_text(text)
    differing = sorted(archive_is_the_work_tree(*(str(tmp_path / tree) for tree in trees)))
    assert differing == ["build.sh", "notes.txt"]


# The edit must be in the archive however quickly it was made: one of the
# same size within the second of git's last look at the tree, which git
# takes for clean unless it hashes the file again.
def test_an_edit_within_the_second_of_gits_last_look_is_built(passes, tmp_path):
    source = committed_fixture(tmp_path / "quick edit")
    git_in(source, "status", "--short")
    (source / "build.sh").write_text("echo edited!!! > out.txt\n")
    time.sleep(1.1)
    passes(*reproducible_check(source))


def test_a_build_that_no_edit_reaches_fails(given, rejects, tmp_path):
    stub_cmake = tmp_path / "cmake"
    stub_cmake.write_text(STUB_CMAKE)
    stub_cmake.chmod(0o755)
    rejects("did not reach the exe", "check_package", "after-edits", "--source", given.source,
            "--build", str(tmp_path), "--name", "itm-relay-0.0.0-windows-x64", "--generator",
            "Ninja", "--toolchain",
            os.path.join(given.source, "cmake", "toolchain-windows-x64.cmake"),
            "--cmake", str(stub_cmake))


# A text that names the version, which the edit would leave behind; 2.0.10
# and 12.0.1 are other versions, a changelog's entry names its release, and
# a note that git does not track is no text of the project.
def test_a_text_that_names_the_version_is_named_alone(run, tmp_path):
    source = tmp_path / "stale version"
    source.mkdir()
    (source / "CMakeLists.txt").write_text("project(itm-relay VERSION 2.0.1 LANGUAGES CXX)\n")
    (source / "README.md").write_text("Not 2.0.10 nor 12.0.1.\nGet itm-relay-2.0.1-windows-x64.zip.\n"
                                      "2.0.1 is out.\n")
    (source / "CHANGES.txt").write_text("2.0.1  The first release.\n       Get 2.0.1 here.\n")
    git_in(source, "init", "-q")
    git_in(source, "add", "-A")
    git_in(source, "commit", "-q", "-m", "fixture")
    (source / "notes.txt").write_text("Built itm-relay-2.0.1-windows-x64.zip today.\n")
    status, output = run("check_next_version", "--source", str(source), "--versions",
                         "2.0.2,2.1.0,3.0.0,2.10.0", "--toolchain", "none", "--generator",
                         "none", "--python", sys.executable)
    for named in ("README.md:2: Get itm-relay-2.0.1-windows-x64.zip.", "README.md:3: 2.0.1 is out.",
                  "CHANGES.txt:2: Get 2.0.1"):
        assert status == 1 and named in output, output
    for wrongly in ("README.md:1:", "CHANGES.txt:1:", "notes.txt", "Traceback"):
        assert wrongly not in output, f"the check said {wrongly}: {output}"


# Stand in for cmake and ctest for the next-version check: a "build" that
# makes the packages of the version in its folder's name, and a ctest that
# runs as many of the checks as STUB_CHECKS_RAN says, all passing.
NEXT_VERSION_STUBS = {
    "cmake": """#!/bin/sh
[ "$1" = --build ] || exit 0
mkdir -p "$2"
version=$(basename "$(dirname "$2")")
for end in -SHA256SUMS -selftest.zip .zip; do : > "$2/itm-relay-$version-windows-x64$end"; done
""",
    "ctest": """#!/bin/sh
echo "100% tests passed, 0 tests failed out of $STUB_CHECKS_RAN"
"""}


@pytest.mark.parametrize("ran", [len(CHECK_NAMES), len(CHECK_NAMES) - 1],
                         ids=["every check", "one check less"])
def test_the_next_version_runs_every_check(run, tmp_path, monkeypatch, ran):
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name, text in NEXT_VERSION_STUBS.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{stubs}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("STUB_CHECKS_RAN", str(ran))
    source = tmp_path / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text("project(itm-relay VERSION 2.0.1 LANGUAGES CXX)\n")
    (source / "CHANGES.txt").write_text("2.0.1  The first release.\n")
    git_in(source, "init", "-q")
    git_in(source, "add", "-A")
    git_in(source, "commit", "-q", "-m", "fixture")
    status, output = run("check_next_version", "--source", str(source), "--versions", "2.0.2",
                         "--toolchain", "none", "--generator", "none", "--python", sys.executable)
    if ran == len(CHECK_NAMES):
        assert status == 0, f"the check failed a next version whose checks all ran: {output}"
    else:
        assert status == 1 and f"ctest ran {ran} of the {len(CHECK_NAMES)} checks" in output, output
