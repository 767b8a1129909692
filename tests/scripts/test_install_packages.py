#!/usr/bin/env python3
"""Runs scripts/install-packages against stand-ins for dpkg, apt-get, id and
sudo, scenario by scenario, and compares the calls it made, what it said and
its exit status.
Run as: test_install_packages.py --source DIR"""

import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# Each stand-in logs its command line; dpkg -s knows STUB_INSTALLED, id -u
# says STUB_UID, and apt-get fails its install when STUB_APT_FAILS is set.
STUBS = {
    "dpkg": """#!/bin/sh
echo "dpkg $*" >> "$STUB_LOG"
if [ "$1" = -s ]; then
  case " $STUB_INSTALLED " in *" $2 "*) exit 0 ;; esac
  exit 1
fi
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >> "$STUB_LOG"
case " $* " in *" install "*) [ -n "$STUB_APT_FAILS" ] && { echo "E: Unable to locate package"; exit 100; } ;; esac
exit 0
""",
    "id": """#!/bin/sh
echo "$STUB_UID"
""",
    "sudo": """#!/bin/sh
echo "sudo $1" >> "$STUB_LOG"
exec "$@"
""",
}

# (name, packages asked for, installed already, uid, stand-ins left out,
#  apt fails, the calls that must follow, words it must say, exit status)
SCENARIOS = [
    ("nothing missing", ["cmake", "git"], "cmake git", 0, (), False,
     ["dpkg -s cmake", "dpkg -s git"], "", 0),
    ("as root, only the missing ones", ["cmake", "socat"], "cmake", 0, (), False,
     ["dpkg -s cmake", "dpkg -s socat", "apt-get update -q", "apt-get install -y -q --no-install-recommends socat"],
     "installing socat", 0),
    ("an i386 package adds the architecture first", ["wine32:i386"], "", 0, (), False,
     ["dpkg -s wine32:i386", "dpkg --add-architecture i386", "apt-get update -q",
      "apt-get install -y -q --no-install-recommends wine32:i386"], "", 0),
    ("not root, through sudo", ["socat"], "", 1000, (), False,
     ["dpkg -s socat", "sudo apt-get", "apt-get update -q", "sudo env",
      "apt-get install -y -q --no-install-recommends socat"], "", 0),
    ("not root and no sudo", ["socat"], "", 1000, ("sudo",), False,
     ["dpkg -s socat"], "need root to install: socat", 1),
    ("no apt-get", ["socat"], "", 0, ("apt-get",), False,
     ["dpkg -s socat"], "no apt-get to install: socat", 1),
    ("apt fails, and its output is shown", ["socat"], "", 0, (), True,
     ["dpkg -s socat", "apt-get update -q", "apt-get install -y -q --no-install-recommends socat"],
     "E: Unable to locate package", 1),
]


def run_scenario(source, name, packages, installed, uid, left_out, apt_fails, calls, words,
                 status):
    with tempfile.TemporaryDirectory(prefix="itm-relay-install-") as folder:
        bin_folder = os.path.join(folder, "bin")
        os.makedirs(bin_folder)
        for tool in ("sh", "bash", "env", "mktemp", "rm", "cat"):
            os.symlink(shutil.which(tool), os.path.join(bin_folder, tool))
        for tool, text in STUBS.items():
            if tool in left_out:
                continue
            path = os.path.join(bin_folder, tool)
            with open(path, "w") as stub:
                stub.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        log = os.path.join(folder, "calls.txt")
        env = {"PATH": bin_folder, "TMPDIR": folder, "STUB_LOG": log, "STUB_UID": str(uid),
               "STUB_INSTALLED": installed, "STUB_APT_FAILS": "yes" if apt_fails else ""}
        done = subprocess.run([os.path.join(source, "scripts", "install-packages"), *packages],
                              env=env, capture_output=True, text=True, timeout=60)
        made = open(log).read().splitlines() if os.path.exists(log) else []
        left = sorted(set(os.listdir(folder)) - {"bin", "calls.txt"})
    said = done.stdout + done.stderr
    if made == calls and words in said and done.returncode == status and (status or not left):
        print(f"{name}: as expected")
        return []
    return [f"{name}: made the calls {made}, said \"{said.strip()}\", exited {done.returncode} and "
            f"left {left}; wanted the calls {calls}, \"{words}\" and {status}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    problems = []
    for scenario in SCENARIOS:
        problems += run_scenario(args.source, *scenario)
    for problem in problems:
        print(problem)
    print("install-packages:", "FAILED" if problems else "passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
