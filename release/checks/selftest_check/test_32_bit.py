"""In a 32-bit Windows (a prefix of WINEARCH=win32): the x64 self-test says
that it is for 64-bit Windows before it starts anything; the x86 one starts,
and says that Windows will not start the x64 relay (--x64-relay), and which
ZIPs to take."""

import os
import shutil
import subprocess

from release.checks.selftest_check.runner import BAD_EXE_FORMAT, PLAIN

WIN32 = True


def test_a_32_bit_windows_is_told_which_zips_are_its_own(runner, skip_all):
    # Wine makes the prefix at its first program; one that is not 32-bit
    # would test nothing here.
    done = subprocess.run([runner.args.wine_run, runner.args.prefix, "cmd.exe", "/c",
                           "echo %PROCESSOR_ARCHITECTURE% %PROCESSOR_ARCHITEW6432%"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=runner.wine_env(), timeout=300)
    if done.stdout.split() != ["x86", "%PROCESSOR_ARCHITEW6432%"]:
        skip_all("Wine made no 32-bit Windows here (WINEARCH=win32 needs Debian's "
                 f"wine32): it said {(done.stdout + done.stderr).strip()[-300:]!r}")
    downloads = runner.downloads("32-bit Windows", PLAIN)
    runner.unpack(True, downloads)
    selftest = os.path.join(downloads, runner.args.name + "-selftest")
    if runner.args.name.endswith("-x64"):
        runner.expect("the x64 self-test on a 32-bit Windows", selftest,
                      "verdict: FAILED (this self-test is for 64-bit Windows", "not_started",
                      downloads, says=["windows-x86"], runs_tests=False)
    else:
        relay = os.path.join(downloads, "x64", "itm-relay.exe")
        os.makedirs(os.path.dirname(relay))
        shutil.copy(runner.args.x64_relay, relay)
        runner.expect("the x64 relay on a 32-bit Windows", selftest,
                      "verdict: FAILED (Windows would not start the relay", "relay_refused",
                      downloads, script_args=["..\\x64\\itm-relay.exe"], runs_tests=False,
                      says=[BAD_EXE_FORMAT, "program for 64-bit Windows", "windows-x86"])
