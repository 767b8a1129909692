"""tests/measure-broken-relays, in a small source of its own, against
stand-ins for cmake, cpack and ctest whose suite answers for the relay in
the build: its table gives each kind a row, the good relay first, with each
suite's time, outcome and what it printed, and what a suite left in the
temporary folder that it was given, but not another program's; and it
leaves no clone behind."""

import os
import shutil
import subprocess
import sys
import tempfile

KINDS = ["quiet_fault", "floods", "leaves_a_folder"]
BROKEN_LIST = f"set(broken_relay_kinds {' '.join(KINDS)})\n"
# The build makes a relay that names its kind, and the broken ones beside it.
STUB_CMAKE = """#!/bin/sh
for preset; do :; done
mkdir -p build/$preset
for kind in {kinds}; do
  echo $kind > build/$preset/broken_relay_$kind
  echo $kind > build/$preset/broken_relay_$kind.exe
done
[ -e build/$preset/itm-relay ] || echo good > build/$preset/itm-relay
[ -e build/$preset/itm-relay.exe ] || echo good > build/$preset/itm-relay.exe
exit 0
""".replace("{kinds}", " ".join(KINDS))
# A suite fails unless the relay is good, prints 2 MB for the flooding one,
# and leaves a folder in the temporary folder that it is given for one; and
# for every kind another program puts one in the tool's own.
STUB_CTEST = """#!/bin/sh
preset=$2
case $preset in windows-*) relay=$(cat build/$preset/itm-relay.exe) ;; *) relay=$(cat build/$preset/itm-relay) ;; esac
mkdir -p "$OTHER_PROGRAMS_TEMPORARY/another-program-$relay-$preset"
[ "$relay" = floods ] && head -c 2000000 /dev/zero | tr '\\0' x
[ "$relay" = leaves_a_folder ] && mkdir "$TMPDIR/itm-relay-tests-left"
[ "$relay" = good ]
"""


def write_script(path, text):
    with open(path, "w") as script:
        script.write(text)
    os.chmod(path, 0o755)


def is_this_runs(folder):
    """Whether `folder` is the tool's work folder of this test's run, by the
    logs of kinds that only this test has: a real run of the tool, beside it
    or interrupted, has a folder of the same kind in /tmp."""
    try:
        return any(name.startswith(f"{KINDS[0]}-") for name in os.listdir(folder))
    except OSError:
        return False


def test_each_broken_relay_gets_its_row(given, tmp_path):
    source = tmp_path / "source"
    (source / "tests" / "broken").mkdir(parents=True)
    (source / "scripts").mkdir()
    shutil.copy(os.path.join(given.source, "tests", "measure-broken-relays"), source / "tests")
    (source / "tests" / "broken" / "CMakeLists.txt").write_text(BROKEN_LIST)
    write_script(source / "scripts" / "wine-end", "#!/bin/sh\nexit 0\n")
    for command in (["init", "-q"], ["add", "-A"],
                    ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "toy"]):
        subprocess.run(["git", *command], cwd=source, check=True)
    stubs = tmp_path / "bin"
    stubs.mkdir()
    write_script(stubs / "cmake", STUB_CMAKE)
    write_script(stubs / "ctest", STUB_CTEST)
    write_script(stubs / "cpack", "#!/bin/sh\nexit 0\n")
    # The temporary folder that the tool is given, where other programs put
    # their folders too while it runs.
    temporary = tempfile.mkdtemp(prefix="mbt-", dir="/tmp")
    env = dict(os.environ, PATH=f"{stubs}{os.pathsep}{os.environ['PATH']}", TMPDIR=temporary,
               OTHER_PROGRAMS_TEMPORARY=temporary)
    try:
        done = subprocess.run([sys.executable, str(source / "tests" / "measure-broken-relays"),
                               "--suites", "linux,windows-x64"], capture_output=True, text=True,
                              timeout=300, env=env)
        left = [entry for entry in os.listdir("/tmp") if entry.startswith("br")
                and is_this_runs(os.path.join("/tmp", entry))]
    finally:
        shutil.rmtree(temporary, ignore_errors=True)
    rows = [line for line in done.stdout.splitlines() if line.startswith("| ")]
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
    assert [row.split(" | ")[0] for row in rows] == ["| The relay", "| good",
                                                     *(f"| {kind}" for kind in KINDS)], rows
    cells = {row.split(" | ")[0][2:]: row.removesuffix(" |").split(" | ")[1:] for row in rows[1:]}
    assert all("; passed; 0.0 MB printed" in cell for cell in cells["good"]), cells["good"]
    assert all("; failed; 0.0 MB printed" in cell for cell in cells["quiet_fault"]), cells
    assert all("; failed; 2.0 MB printed" in cell for cell in cells["floods"]), cells["floods"]
    assert all("1 left in its temporary folder: itm-relay-tests-left" in cell
               for cell in cells["leaves_a_folder"]), cells["leaves_a_folder"]
    assert not any("left in its temporary folder" in cell
                   for kind in ("good", "quiet_fault", "floods") for cell in cells[kind]), \
        "another program's folder was counted as a suite's"
    assert not left, f"it left {left} behind"
