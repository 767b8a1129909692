"""scripts/install-packages against stand-ins for dpkg, apt-get, id and
sudo, scenario by scenario: the calls it made, what it said and its exit
status."""

import os
import shutil
import stat
import subprocess

import pytest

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


@pytest.mark.parametrize("packages, installed, uid, left_out, apt_fails, calls, words, status",
                         [pytest.param(*rest, id=name) for name, *rest in SCENARIOS])
def test_install_packages(source, tmp_path, packages, installed, uid, left_out, apt_fails,
                          calls, words, status):
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    for tool in ("sh", "bash", "env", "mktemp", "rm", "cat"):
        (bin_folder / tool).symlink_to(shutil.which(tool))
    for tool, text in STUBS.items():
        if tool not in left_out:
            (bin_folder / tool).write_text(text)
            (bin_folder / tool).chmod(stat.S_IRWXU)
    log = tmp_path / "calls.txt"
    env = {"PATH": str(bin_folder), "TMPDIR": str(tmp_path), "STUB_LOG": str(log),
           "STUB_UID": str(uid), "STUB_INSTALLED": installed,
           "STUB_APT_FAILS": "yes" if apt_fails else ""}
    done = subprocess.run([os.path.join(source, "scripts",
                                        "install-packages"), *packages],
                          env=env, capture_output=True, text=True, timeout=60)
    made = log.read_text().splitlines() if log.exists() else []
    said = done.stdout + done.stderr
    assert made == calls, f"made the calls {made}, not {calls}"
    assert words in said, f"said \"{' '.join(said.split())}\", without \"{words}\""
    assert done.returncode == status, f"exited {done.returncode}, not {status}"
    left = sorted(set(os.listdir(tmp_path)) - {"bin", "calls.txt"})
    assert status or not left, f"left {left} in its temporary folder"
