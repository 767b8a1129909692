"""Builds the work tree as it is with each of the ordinary next versions in
CMakeLists.txt and an entry for it in CHANGES.txt, side by side, packs it,
and runs that build's own checks of the exes and the ZIPs, and their own
tests: with those two edits, every name, text and check follows. Before
that, no text of the tree may still name the version it has, but for the
entries of CHANGES.txt, which name their releases. The builds run nothing
under Wine.
Run as: python3 -m release.checks.check_next_version --source DIR
            --versions V,... --toolchain FILE --generator GEN --python PYTHON"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

from release.checks.scratch import scratch_folder
from release.checks import SKIPPED
from release.checks.work_tree import is_git_top, work_tree_archive

# The release checks that need no Wine: the exes, the ZIPs, and each rule fed
# a fault. Each must run, and pass.
CHECK_NAMES = ("windows_exe_loads_on_xp", "selftest_program_loads_where_its_readme_says",
               "exe_check_rejects_each_fault", "package_zip", "package_contents",
               "zip_check_rejects_each_fault")


# The changelog, each of whose entries begins with the version it is for.
CHANGES = "CHANGES.txt"
ENTRY = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+ ")


def texts_naming(source, version):
    """Each line of a text file below `source` that names `version`, which
    the edit of CMakeLists.txt would leave behind: any but the first line of
    a changelog entry, which names its release by design."""
    named = re.compile(r"(?<![0-9.])" + re.escape(version) + r"(?![0-9.])")
    found = []
    for folder, _, files in os.walk(source):
        for name in sorted(files):
            path = os.path.join(folder, name)
            try:
                with open(path, encoding="utf-8") as text:
                    lines = text.read().splitlines()
            except (UnicodeDecodeError, OSError):
                continue
            entries = os.path.relpath(path, source) == CHANGES
            found += [f"{os.path.relpath(path, source)}:{number}: {line.strip()}"
                      for number, line in enumerate(lines, 1)
                      if named.search(line) and not (entries and ENTRY.match(line))]
    return found


def with_version(source, version):
    """Writes `version` into the tree's CMakeLists.txt; the version it had."""
    lists = os.path.join(source, "CMakeLists.txt")
    with open(lists) as text:
        listed = text.read()
    current = re.search(r"project\(itm-relay VERSION ([0-9.]+)", listed)
    if current is None:
        return None
    with open(lists, "w") as text:
        text.write(listed[:current.start(1)] + version + listed[current.end(1):])
    return current.group(1)


def with_changes_entry(source, version):
    """Puts an entry for `version` before the first of the tree's CHANGES.txt,
    as a maintainer does for a release."""
    changes = os.path.join(source, CHANGES)
    with open(changes) as text:
        lines = text.read().splitlines(keepends=True)
    first = next((at for at, line in enumerate(lines) if ENTRY.match(line)), len(lines))
    lines[first:first] = [f"{version}  What changed in {version}.\n", "\n"]
    with open(changes, "w") as text:
        text.writelines(lines)


def next_version(args, version, folder):
    """Builds, packs and checks `version` in `folder`: its problem, or None."""
    source = work_tree_archive(args.source, folder)
    with_version(source, version)
    with_changes_entry(source, version)
    build = os.path.join(folder, "build")
    # No emulator: the checks run no Windows program.
    for command in (["cmake", "-S", source, "-B", build, "-G", args.generator,
                     "--toolchain", args.toolchain, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={args.python}", "-DWINE_PROGRAM="],
                    # What the checks read: the exes, and the README that the test program's
                    # imports decide; cpack takes them from there.
                    ["cmake", "--build", build, "--target", "itm-relay", "itm-relay-tests",
                     "selftest_readme"],
                    ["ctest", "--test-dir", build, "-R", "^(" + "|".join(CHECK_NAMES) + ")$",
                     "--output-on-failure", "--no-tests=error"]):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=600)
        if done.returncode != 0:
            return f"{' '.join(command)} failed:\n{done.stdout[-6000:]}"
    ran = re.search(r"(\d+)% tests passed, 0 tests failed out of (\d+)", done.stdout)
    if not ran or int(ran.group(2)) != len(CHECK_NAMES):
        return f"ctest ran {ran.group(2) if ran else 'not'} of the {len(CHECK_NAMES)} checks:\n{done.stdout}"
    made = sorted(name for name in os.listdir(build) if name.endswith((".zip", "-SHA256SUMS")))
    wanted = [f"itm-relay-{version}-windows-x64{end}"
              for end in ("-SHA256SUMS", "-selftest.zip", ".zip")]
    if made != wanted:
        return f"the packages are {made}, not {wanted}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("source", "versions", "toolchain", "generator", "python"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    if not is_git_top(args.source):
        print(f"skipped: {args.source} is not a git work tree, so there is nothing to archive")
        return SKIPPED
    versions = args.versions.split(",")
    with scratch_folder("next-version") as folder:
        source = work_tree_archive(args.source, os.path.join(folder, "texts"))
        current = with_version(source, versions[0])
        if current is None:
            print("CMakeLists.txt names no project version to change")
            return 1
        stale = texts_naming(source, current)
        if stale:
            print("\n".join(stale))
            print(f"next version: FAILED, these still name {current}, which the one edit of "
                  "CMakeLists.txt would leave behind")
            return 1
        with concurrent.futures.ThreadPoolExecutor(len(versions)) as pool:
            problems = dict(zip(versions, pool.map(
                lambda version: next_version(args, version, os.path.join(folder, version)),
                versions)))
    for version, problem in problems.items():
        print(f"next version {version}: {'FAILED, ' + problem if problem else 'passed'}")
    return 1 if any(problems.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
