#!/usr/bin/env python3
"""Builds the work tree as it is with another version in CMakeLists.txt,
packs it, and runs that build's own checks of the exes and the ZIPs, and
their own tests: with one edit, every name, text and check follows.
Run as: check_next_version.py --source DIR --version NEXT --toolchain FILE
                              --generator GEN --python PYTHON"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_package import SKIPPED, is_git_top, work_tree_archive  # noqa: E402

# The release checks that need no Wine: the exes, the ZIPs, and each rule fed a fault.
CHECKS = ("^(windows_exe_loads_on_xp|selftest_program_loads_where_its_readme_says|"
          "exe_check_rejects_each_fault|package_zip|package_contents|zip_check_rejects_each_fault)$")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("source", "version", "toolchain", "generator", "python"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    if not is_git_top(args.source):
        print(f"skipped: {args.source} is not a git work tree, so there is nothing to archive")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="itm-relay-next-version-") as folder:
        try:
            return next_version(args, folder)
        finally:
            # ctest lists the test program's tests under Wine, in the build's prefix.
            subprocess.run([os.path.join(args.source, "cmake", "wine-end"),
                            os.path.join(folder, "build", "wine-prefix")])


def texts_naming(source, version):
    """Each line of a text file below `source` that names `version`, which
    the one edit of CMakeLists.txt would leave behind."""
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
            found += [f"{os.path.relpath(path, source)}:{number}: {line.strip()}"
                      for number, line in enumerate(lines, 1) if named.search(line)]
    return found


def next_version(args, folder):
    """Builds, packs and checks the next version in `folder`: its exit status."""
    source = work_tree_archive(args.source, folder)
    lists = os.path.join(source, "CMakeLists.txt")
    with open(lists) as text:
        listed = text.read()
    current = re.search(r"project\(itm-relay VERSION ([0-9.]+)", listed)
    if current is None:
        print("CMakeLists.txt names no project version to change")
        return 1
    with open(lists, "w") as text:
        text.write(listed[:current.start(1)] + args.version + listed[current.end(1):])
    stale = texts_naming(source, current.group(1))
    if stale:
        print("\n".join(stale))
        print(f"next version {args.version}: FAILED, these still name {current.group(1)}")
        return 1
    build = os.path.join(folder, "build")
    for command in (["cmake", "-S", source, "-B", build, "-G", args.generator,
                     "--toolchain", args.toolchain, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={args.python}"],
                    ["cmake", "--build", build],
                    ["ctest", "--test-dir", build, "-R", CHECKS, "--output-on-failure",
                     "--no-tests=error"]):
        print("==", " ".join(command), flush=True)
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            print(done.stdout)
            print(f"next version {args.version}: FAILED")
            return 1
    print(done.stdout)
    made = sorted(name for name in os.listdir(build) if name.endswith((".zip", "-SHA256SUMS")))
    print("made:", " ".join(made))
    wanted = [f"itm-relay-{args.version}-windows-x64{end}"
              for end in ("-SHA256SUMS", "-selftest.zip", ".zip")]
    if made != wanted:
        print(f"next version {args.version}: FAILED, the packages are not {wanted}")
        return 1
    print(f"next version {args.version}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
