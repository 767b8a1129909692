"""Both ZIPs unpacked into one folder, under a Windows locale whose code
page cannot spell its name: every test passes against the relay, and the
relay that drops its last chunk fails; with --quick, only the tests that
depend on where things are."""

import os

from release.checks.selftest_check.runner import FULL_RUN_LOCALE, WHERE_THINGS_ARE

LOCALE = FULL_RUN_LOCALE


def test_both_zips_in_one_folder(runner):
    downloads = runner.downloads("one folder")
    runner.unpack(False, downloads)
    runner.unpack(True, downloads)
    name = runner.args.name
    runner.passes_and_catches("both ZIPs in one folder", os.path.join(downloads, name + "-selftest"),
                              os.path.join(downloads, name, "itm-relay.exe"), downloads,
                              tests=WHERE_THINGS_ARE if runner.args.quick else None)
