"""Rewrites the ZIPs that CPack made so that the same source always gives the
same bytes, then lists their SHA-256 in a checksum file in the folder that
CPack copies them to, named for the package, so that the files of both
architectures can sit in one download folder.

CPack's ZIP keeps the folder modes that the umask gave, the owner's ids in
extra fields, and without SOURCE_DATE_EPOCH the files' times. Here every entry gets
the time of SOURCE_DATE_EPOCH, or else of the source's last commit, in UTC, a
fixed mode and no extra fields, and the entries go in name order. The last
commit's time comes from git, or in a tree that `git archive` made, from the
file that it stamps. Without any of these the ZIP is not made.
Run as: python3 -m release.zip.reproducible_zip --source-dir DIR
            --sums FOLDER/NAME-SHA256SUMS ZIP..."""

import argparse
import hashlib
import os
import subprocess
import sys
import time
import zipfile

# A ZIP entry holds a time from 1980-01-01 to 2107-12-31 23:59:58; one outside
# that span is dated by its nearer end.
EARLIEST_ZIP_TIME = 315532800
LATEST_ZIP_TIME = 4354819198
# `git archive` writes the commit and its time into this file (see
# .gitattributes); in a clone it holds the placeholder.
STAMPED_COMMIT = os.path.join("cmake", "source-commit.txt")


def git(source_dir, *args):
    """git's output, or None and why there is none."""
    try:
        done = subprocess.run(["git", "-C", source_dir, *args], capture_output=True, text=True)
    except OSError as error:
        return None, f"git: {error.strerror}"
    if done.returncode != 0:
        return None, done.stderr.strip()
    return done.stdout.strip(), None


def source_time(source_dir):
    """The time for every entry, or a message that says why there is none."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        try:
            return int(os.environ["SOURCE_DATE_EPOCH"]), None
        except ValueError:
            return None, (f"SOURCE_DATE_EPOCH is \"{os.environ['SOURCE_DATE_EPOCH']}\", "
                          "not a number of seconds since 1970")
    try:
        with open(os.path.join(source_dir, STAMPED_COMMIT)) as stamp:
            stamped = stamp.read().split()[-1:]
        if stamped and stamped[0].isdigit():
            return int(stamped[0]), None
    except OSError:
        pass
    top, why = git(source_dir, "rev-parse", "--show-toplevel")
    if top is not None and not os.path.samefile(top, source_dir):
        top, why = None, f"{source_dir} lies inside the work tree {top}, not at its top"
    if top is not None:
        last_commit, why = git(source_dir, "log", "-1", "--format=%ct")
        if last_commit is not None and last_commit.isdigit():
            return int(last_commit), None
        why = why or "the repository has no commit"
    return None, (f"no time to date the ZIP's entries with: SOURCE_DATE_EPOCH is not set, "
                  f"{STAMPED_COMMIT} holds no commit time (only `git archive` writes "
                  f"one), and git gives no last commit ({why}). Set SOURCE_DATE_EPOCH to "
                  f"the commit's time in seconds since 1970 and run cpack again.")


def rewrite(path, timestamp):
    date_time = time.gmtime(min(max(timestamp, EARLIEST_ZIP_TIME), LATEST_ZIP_TIME))[:6]
    # Folders get no entries of their own: every unzip makes them from the
    # names of the files in them.
    with zipfile.ZipFile(path) as original:
        entries = [(info, original.read(info)) for info in original.infolist()
                   if not info.is_dir()]
    entries.sort(key=lambda entry: entry[0].filename)
    rewritten_path = path + ".rewritten"
    write_entries(rewritten_path, [(info.filename, date_time, (info.external_attr >> 16) & 0o111, data)
                                   for info, data in entries])
    os.replace(rewritten_path, path)


def write_entries(path, entries):
    """Writes a ZIP of (name, date_time, executable, data) entries, in that
    order, the same way every time; the signed ZIPs are written so too."""
    with zipfile.ZipFile(path, "w") as written:
        for name, date_time, executable, data in entries:
            entry = zipfile.ZipInfo(name, date_time)
            entry.create_system = 3  # Unix, so that unzip takes the modes below
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            written.writestr(entry, data, compresslevel=9)


def sha256_of(path):
    with open(path, "rb") as package:
        return hashlib.sha256(package.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--sums", required=True, help="the checksum file, in the ZIPs' folder")
    parser.add_argument("zips", nargs="+")
    args = parser.parse_args()

    timestamp, problem = source_time(args.source_dir)
    try:
        if not problem:
            for path in args.zips:
                rewrite(path, timestamp)
            write_sums(args.sums, args.zips)
            return 0
    except (OSError, ValueError, zipfile.BadZipFile) as error:
        problem = f"the ZIPs could not be rewritten: {error}"
    print(f"reproducible_zip.py: {problem}", file=sys.stderr)
    # CPack would still copy out its own ZIPs, beside those and the
    # checksums of an earlier run: none of them may pass for this one.
    folder = os.path.dirname(args.sums)
    made = [os.path.join(folder, os.path.basename(path)) for path in args.zips]
    for path in [*args.zips, *made, args.sums, *(path + ".rewritten" for path in args.zips)]:
        if os.path.exists(path):
            os.remove(path)
    return 1


def write_sums(sums_path, zips):
    """The format that `sha256sum -c` reads, with bare names, for whoever
    downloads them, and CR LF line ends, which it reads too and which the
    Notepad of Windows 7 needs to show lines."""
    with open(sums_path, "w", newline="\r\n") as sums:
        for path in sorted(zips, key=os.path.basename):
            sums.write(f"{sha256_of(path)}  {os.path.basename(path)}\n")


if __name__ == "__main__":
    sys.exit(main())
