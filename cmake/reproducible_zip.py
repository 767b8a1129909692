#!/usr/bin/env python3
"""Rewrites the ZIPs that CPack made so that the same source always gives the
same bytes, then lists their SHA-256 in SHA256SUMS in the folder that CPack
copies them to.

CPack's ZIP keeps what it finds on disk: modification, access and change
times, the owner's ids, and modes that follow the umask. Here every entry gets
the time of SOURCE_DATE_EPOCH, or else of the source's last commit, a fixed
mode and no extra fields, and the entries go in name order.
Run as: reproducible_zip.py --source-dir DIR --sums-folder DIR ZIP..."""

import argparse
import hashlib
import os
import subprocess
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = 315532800  # 1980-01-01, the first time a ZIP entry can hold


def source_time(source_dir):
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        commit_time = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                                     capture_output=True, text=True, check=True).stdout
        return int(commit_time)
    except (OSError, subprocess.CalledProcessError, ValueError):
        # A source without its history has no time of its own to give.
        return EARLIEST_ZIP_TIME


def rewrite(path, timestamp):
    date_time = time.gmtime(max(timestamp, EARLIEST_ZIP_TIME))[:6]
    with zipfile.ZipFile(path) as original:
        entries = [(info, original.read(info)) for info in original.infolist()]
    entries.sort(key=lambda entry: entry[0].filename)
    rewritten_path = path + ".rewritten"
    with zipfile.ZipFile(rewritten_path, "w") as rewritten:
        for info, data in entries:
            entry = zipfile.ZipInfo(info.filename, date_time)
            entry.create_system = 3  # Unix, so that unzip takes the modes below
            executable = (info.external_attr >> 16) & 0o111
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            rewritten.writestr(entry, data, compresslevel=9)
    os.replace(rewritten_path, path)


def sha256_of(path):
    with open(path, "rb") as package:
        return hashlib.sha256(package.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--sums-folder", required=True)
    parser.add_argument("zips", nargs="+")
    args = parser.parse_args()

    timestamp = source_time(args.source_dir)
    for path in args.zips:
        rewrite(path, timestamp)
    # The format that `sha256sum -c` reads, with bare names, for whoever downloads them.
    with open(os.path.join(args.sums_folder, "SHA256SUMS"), "w", newline="\n") as sums:
        for path in sorted(args.zips, key=os.path.basename):
            sums.write(f"{sha256_of(path)}  {os.path.basename(path)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
