"""Checks the Windows ZIPs that cpack made in a build folder, and what they
are made from.
  contents      reads each ZIP entry by entry (folder, names in order, modes,
                no extra fields, dates, CR LF text), and checks the checksum
                file as sha256sum writes and reads it
  rewrite       rewrites a ZIP whose entries come out of order, with the modes
                of a umask, extra fields and other dates
  dates         packs again under SOURCE_DATE_EPOCH in another time zone, and
                without any time to go by
  failed-rewrite  packs with a rewrite that fails: cpack fails, no ZIP is left
  after-edits   edits each file that the exe embeds, and requires a rebuild
  commit        the commit that the build names: HEAD in a clone, the same
                in a `git archive` of it, none in a copy without its history
Exit status 0 passed, 1 failed."""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

from release.checks.scratch import scratch_folder
from release.checks.work_tree import checks_git_env, unpacked_archive
from release.zip.reproducible_zip import STAMPED_COMMIT as STAMP, git, sha256_of as sha256, source_time

TEXT_SUFFIXES = (".txt", ".cmd")
# What a README for Windows users must not send them to.
NOT_FOR_WINDOWS = re.compile(r"\b(scripts/\w+|bench/run|README\.md|socat|sha256sum|shasum|"
                             r"apt-get|apt|sudo|cmake|ctest|cpack|bash|chmod|unzip|tee|grep|"
                             r"wine)\b", re.IGNORECASE)
# The rewrite that CPack runs on each ZIP it makes.
REWRITE = [sys.executable, "-m", "release.zip.reproducible_zip"]
# A ZIP entry's time has a resolution of two seconds.
EVEN = lambda date_time: date_time[:5] + (date_time[5] - date_time[5] % 2,)


def zip_names(args):
    names = [args.name + ".zip"]
    if args.with_selftest:
        names.append(args.name + "-selftest.zip")
    return names


def sums_name(args):
    return args.name + "-SHA256SUMS"


def expected_files(args, zip_name):
    listed = args.selftest_files if zip_name.endswith("-selftest.zip") else args.relay_files
    return listed.split(",")


def run(command, **options):
    """Runs a command with its output shown; True if it succeeded."""
    print("$", " ".join(command), flush=True)
    return subprocess.run(command, **options).returncode == 0


def local_extra_length(archive, info):
    with open(archive, "rb") as raw:
        raw.seek(info.header_offset)
        header = raw.read(30)
    return struct.unpack_from("<H", header, 28)[0]


def check_zip(args, path, date_time, problems):
    """Checks one ZIP's entries; date_time is what every entry must carry, if known."""
    zip_name = os.path.basename(path)
    top = zip_name[:-len(".zip")]
    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        if names != sorted(names):
            problems.append(f"{zip_name}: entries are not in name order: {names}")
        wanted = sorted(f"{top}/{name}" for name in expected_files(args, zip_name))
        if sorted(names) != wanted:
            problems.append(f"{zip_name}: holds {sorted(names)} instead of {wanted}")
        for info in infos:
            name = info.filename
            mode = info.external_attr >> 16
            wanted_mode = 0o100755 if name.endswith(".exe") else 0o100644
            if info.create_system != 3 or mode != wanted_mode:
                problems.append(f"{zip_name}: {name} has mode {mode:o} from system "
                                f"{info.create_system}, not {wanted_mode:o} from Unix (3)")
            if info.extra or local_extra_length(path, info):
                problems.append(f"{zip_name}: {name} has extra fields")
            if date_time is not None and info.date_time != date_time:
                problems.append(f"{zip_name}: {name} is dated {info.date_time}, not {date_time}")
            if name.endswith(TEXT_SUFFIXES):
                text = archive.read(info)
                bare = text.replace(b"\r\n", b"")
                if b"\n" in bare or b"\r" in bare or not text.endswith(b"\r\n"):
                    problems.append(f"{zip_name}: {name} has line ends other than CR LF")
            if name == f"{top}/README.txt":
                readme = archive.read(info).decode()
                for found in sorted(set(NOT_FOR_WINDOWS.findall(readme))):
                    problems.append(f"{zip_name}: README.txt names {found}, which a Windows "
                                    "user has not got")


def readme_sums_check(args):
    """README.md's line that checks a download, for this build's architecture."""
    with open(os.path.join(args.source, "README.md")) as readme:
        line = next((line.strip() for line in readme if line.startswith("sha256sum -c ")), None)
    if line is None:
        return None
    return ["sh", "-c", line.replace("windows-x64", "windows-" + args.name.split("-")[-1])]


def check_sums(folder, sums, zips, problems, check=None):
    """The checksum file must be what sha256sum writes for the ZIPs, with CR LF
    line ends, and pass its check, `sha256sum -c` unless another is given."""
    with open(os.path.join(folder, sums), "rb") as written_sums:
        written = written_sums.read()
    made = subprocess.run(["sha256sum", *sorted(zips)], cwd=folder, capture_output=True, check=True)
    wanted = made.stdout.replace(b"\n", b"\r\n")
    if written != wanted:
        problems.append(f"{sums} in {folder} is {written!r}, not what sha256sum writes with "
                        f"CR LF line ends: {wanted!r}")
    check = check or ["sha256sum", "-c", sums]
    if not run(check, cwd=folder):
        problems.append(f"{' '.join(check)} fails in {folder}")


def contents(args):
    problems = []
    zips = zip_names(args)
    # The time that the rewrite takes, which `dates` tests on its own.
    seconds, _ = source_time(args.source)
    date_time = EVEN(time.gmtime(seconds)[:6]) if seconds is not None else None
    for name in zips:
        check_zip(args, os.path.join(args.build, name), date_time, problems)
        check_title(os.path.join(args.build, name), problems)
        check_changes(os.path.join(args.build, name), problems)
        check_commit_named(os.path.join(args.build, name), args.commit, problems)
        check_notices(os.path.join(args.build, name), args, problems)
    check_certutil_line(os.path.join(args.build, zips[0]), problems)
    # The check of a download that README.md gives.
    check = readme_sums_check(args)
    if check is None:
        problems.append("README.md gives no sha256sum -c line that checks a download")
    check_sums(args.build, sums_name(args), zips, problems, check)
    return problems


def text_in(path, name):
    """The text of the file `name` in the top folder of the ZIP at `path`,
    or None where it holds none, which check_zip names."""
    top = os.path.basename(path)[:-len(".zip")]
    with zipfile.ZipFile(path) as archive:
        if f"{top}/{name}" not in archive.namelist():
            return None
        return archive.read(f"{top}/{name}").decode()


def check_certutil_line(path, problems):
    """The relay's README.txt gives the line that hashes the ZIP as its
    checksum file does, with SHA-256."""
    zip_name = os.path.basename(path)
    certutil = f"certutil -hashfile {zip_name} SHA256"
    readme = text_in(path, "README.txt")
    if readme is not None and certutil not in [line.strip() for line in readme.splitlines()]:
        problems.append(f"{zip_name}: README.txt gives no line \"{certutil}\"")


def check_notices(path, args, problems):
    """The ZIP's MINGW-W64-LICENSE.txt carries each notice that its program's
    code asks for."""
    if not args.notices:
        return
    zip_name = os.path.basename(path)
    top = zip_name[:-len(".zip")]
    parts = (args.selftest_notices if zip_name.endswith("-selftest.zip") else args.relay_notices)
    with zipfile.ZipFile(path) as archive:
        if f"{top}/MINGW-W64-LICENSE.txt" not in archive.namelist():
            return  # check_zip names what is missing
        carried = " ".join(archive.read(f"{top}/MINGW-W64-LICENSE.txt").decode().split())
    for part in parts.split(","):
        with open(os.path.join(args.notices, part + ".txt")) as notice:
            if " ".join(notice.read().split()) not in carried:
                problems.append(f"{zip_name}: MINGW-W64-LICENSE.txt lacks the notice {part}")


def check_commit_named(path, commit, problems):
    """Each README.txt names the commit that the build was made from."""
    named = f"commit {commit}" if commit else "a source tree that named no commit"
    readme = text_in(path, "README.txt")
    if readme is not None and named not in " ".join(readme.split()):
        problems.append(f"{os.path.basename(path)}: README.txt does not name {named}")


def commit_named(source):
    """The commit that cmake/source_commit.cmake finds for `source`."""
    with scratch_folder("commit") as folder:
        script = os.path.join(folder, "print.cmake")
        with open(script, "w") as out:
            out.write("include(${PROJECT_SOURCE_DIR}/cmake/source_commit.cmake)\n"
                      "execute_process(COMMAND ${CMAKE_COMMAND} -E echo \"commit=${source_commit}\")\n")
        done = subprocess.run(["cmake", f"-DPROJECT_SOURCE_DIR={source}", "-P", script],
                              capture_output=True, text=True)
    return done.stdout.strip().removeprefix("commit=") if done.returncode == 0 else done.stderr


def commit(args):
    """A clone names its HEAD, an archive of it the same commit, which git
    archive stamps, and a copy without history none."""
    problems = []
    with scratch_folder("commit") as folder:
        clone = stamped_source(args, os.path.join(folder, "clone"))
        shutil.copy(os.path.join(args.source, "cmake", "source_commit.cmake"),
                    os.path.join(clone, "cmake"))
        git_commit(clone, 1600000000, 1600000000)
        head = git(clone, "rev-parse", "HEAD")[0]
        extracted = unpacked_archive(clone, "HEAD", os.path.join(folder, "archive"))
        copied = shutil.copytree(clone, os.path.join(folder, "copy"), symlinks=True,
                                 ignore=shutil.ignore_patterns(".git"))
        for case, source, wanted in (("a clone", clone, head), ("a git archive", extracted, head),
                                     ("a copy without its history", copied, "")):
            named = commit_named(source)
            if named != wanted:
                problems.append(f"{case} names the commit \"{named}\", not \"{wanted}\"")
    return problems


def check_title(path, problems):
    """The ZIP's README.txt opens with "itm-relay VERSION ...", underlined to its length."""
    zip_name = os.path.basename(path)
    version = zip_name.split("-")[2]
    readme = text_in(path, "README.txt")
    if readme is None:
        return
    title, underline = (readme.splitlines() + ["", ""])[:2]
    if not title.startswith(f"itm-relay {version} ") or underline != "=" * len(title):
        problems.append(f"{zip_name}: README.txt opens with \"{title}\" over \"{underline}\", "
                        f"not a title for {version} underlined to its length")


def check_changes(path, problems):
    """The ZIP's CHANGES.txt has an entry for the version that it holds."""
    zip_name = os.path.basename(path)
    version = zip_name.split("-")[2]
    changes = text_in(path, "CHANGES.txt")
    if changes is not None and not any(line.startswith(version + " ")
                                       for line in changes.splitlines()):
        problems.append(f"{zip_name}: CHANGES.txt has no entry that begins with {version}: "
                        "add one for this version, saying what changed")


def cpack(build, output_folder, env):
    return run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", output_folder],
               cwd=build, env=env, stdout=subprocess.DEVNULL)


def dates(args):
    problems = []
    zips = zip_names(args)
    # In a time zone nine hours from UTC, so that local time shows in the dates.
    # A time that a ZIP entry cannot hold, before 1980 or after 2107, takes the nearer end.
    cases = [(1700000000, (2023, 11, 14, 22, 13, 20)), (0, (1980, 1, 1, 0, 0, 0)),
             (5000000000, (2107, 12, 31, 23, 59, 58))]
    for epoch, date_time in cases:
        with scratch_folder("dates") as folder:
            env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="JST-9")
            if not cpack(args.build, folder, env):
                problems.append(f"cpack fails with SOURCE_DATE_EPOCH={epoch}")
                continue
            for name in zips:
                check_zip(args, os.path.join(folder, name), date_time, problems)
            check_sums(folder, sums_name(args), zips, problems)

    dated_by_the_commit(args, problems)
    refused_without_a_time(args, problems)
    return problems


def git_commit(folder, author_time, committer_time):
    """Commits all in `folder` with the given author and committer times."""
    env = checks_git_env(author_time, committer_time)
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "check"]):
        subprocess.run(["git", "-C", folder, *command], env=env, check=True, capture_output=True)


def stamped_source(args, folder):
    """A source tree with the stamp file and the attribute that makes git
    archive fill it in, as in the project itself."""
    os.makedirs(os.path.join(folder, os.path.dirname(STAMP)))
    for name in (".gitattributes", STAMP):
        shutil.copy(os.path.join(args.source, name), os.path.join(folder, name))
    return folder


def rewrite_without_epoch(args, source, zip_path, sums_folder):
    env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    return subprocess.run([*REWRITE, "--source-dir", source, "--sums",
                           os.path.join(sums_folder, sums_name(args)), zip_path],
                          env=env, capture_output=True, text=True)


def dated_by_the_commit(args, problems):
    """Without SOURCE_DATE_EPOCH, a clone and an archive of it are dated by
    the commit's committer time, which a rebase or an amend can set apart
    from its author time."""
    author_time, committer_time = 1600000000, 1700000000
    date_time = EVEN(time.gmtime(committer_time)[:6])
    with scratch_folder("commit") as folder:
        clone = stamped_source(args, os.path.join(folder, "clone"))
        git_commit(clone, author_time, committer_time)
        extracted = unpacked_archive(clone, "HEAD", os.path.join(folder, "archive"))
        for case, source in (("a clone", clone), ("a git archive", extracted)):
            copy = os.path.join(folder, case, zip_names(args)[0])
            os.makedirs(os.path.dirname(copy))
            shutil.copy(os.path.join(args.build, zip_names(args)[0]), copy)
            done = rewrite_without_epoch(args, source, copy, os.path.dirname(copy))
            if done.returncode != 0:
                problems.append(f"{case} could not be dated: {done.stderr.strip()}")
                continue
            check_zip(args, copy, date_time, problems)


def refused_without_a_time(args, problems):
    """With no time to go by, the rewrite refuses, says what to set, and
    leaves no ZIP and no checksums: neither CPack's own nor those that an
    earlier run left where CPack copies them to."""
    zip_name = zip_names(args)[0]
    with scratch_folder("undated") as folder:
        copied = stamped_source(args, os.path.join(folder, "copied tree"))
        outer = os.path.join(folder, "another work tree")
        os.makedirs(outer)
        with open(os.path.join(outer, "README"), "w") as readme:
            readme.write("Another project, whose last commit is not the source's.\n")
        git_commit(outer, 1600000000, 1600000000)
        inside = stamped_source(args, os.path.join(outer, "source"))
        for case, source in (("a copy without its history", copied),
                             ("a tree inside another git work tree", inside)):
            packaging = os.path.join(folder, case, "_CPack_Packages")
            made = os.path.join(folder, case)
            os.makedirs(packaging)
            shutil.copy(os.path.join(args.build, zip_name), os.path.join(packaging, zip_name))
            for earlier in (zip_name, sums_name(args)):
                shutil.copy(os.path.join(args.build, earlier), os.path.join(made, earlier))
            done = rewrite_without_epoch(args, source, os.path.join(packaging, zip_name), made)
            if done.returncode == 0 or "SOURCE_DATE_EPOCH" not in done.stderr:
                problems.append(f"{case}: the rewrite gave status {done.returncode} and said "
                                f"\"{done.stderr.strip()}\", not a failure that names "
                                "SOURCE_DATE_EPOCH")
            for left in (os.path.join(packaging, zip_name), os.path.join(made, zip_name),
                         os.path.join(made, sums_name(args))):
                if os.path.exists(left):
                    problems.append(f"{case}: the rewrite left {os.path.relpath(left, folder)}")


def rewrite(args):
    problems = []
    with scratch_folder("rewrite") as folder:
        zip_name = args.name + ".zip"
        path = os.path.join(folder, zip_name)
        with zipfile.ZipFile(path, "w") as messy:
            # The relay ZIP's files, out of order and with the umask's modes.
            entries = [("/", 0o40700, b"")] + [
                ("/" + name, 0o100700, b"MZ") if name.endswith(".exe") else
                ("/" + name, 0o100600, b"Text.\r\n")
                for name in sorted(expected_files(args, zip_name), reverse=True)]
            for name, mode, data in entries:
                info = zipfile.ZipInfo(args.name + name, (2001, 2, 3, 4, 5, 6))
                info.create_system = 3
                info.external_attr = mode << 16
                # An extended time stamp, as CPack writes one.
                info.extra = struct.pack("<HHBI", 0x5455, 5, 1, 981173106)
                messy.writestr(info, data)
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", TZ="JST-9")
        if not run([*REWRITE, "--source-dir", args.source,
                    "--sums", os.path.join(folder, sums_name(args)), path], env=env):
            return ["the rewrite failed"]
        check_zip(args, path, (2023, 11, 14, 22, 13, 20), problems)
        check_sums(folder, sums_name(args), [zip_name], problems)
    return problems


def failed_rewrite(args):
    """A rewrite that fails, here one that does nothing but fail, fails
    cpack and leaves no ZIP, not even the one CPack made."""
    with scratch_folder("failed-rewrite") as folder:
        config = os.path.join(folder, "CPackConfig.cmake")
        with open(os.path.join(args.build, "CPackConfig.cmake")) as original:
            text = original.read()
        with open(config, "w") as edited:
            edited.write(text + '\nset(CPACK_REPRODUCIBLE_ZIP_COMMAND "false")\n')
        out = os.path.join(folder, "out")
        packed = run(["cpack", "--config", config, "-B", out], cwd=args.build,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        left = [name for name in os.listdir(out) if name.endswith(".zip")] if os.path.isdir(out) else []
        problems = ["cpack succeeded"] if packed else []
        return problems + [f"it left {name}" for name in left]


def after_edits(args):
    problems = []
    edits = [("src/itm-relay.manifest", 'level="asInvoker"', 'level="requireAdministrator"',
              b"requireAdministrator"),
             ("src/version.rc.in", "Relays ITM trace text", "Relays edited ITM trace text",
              "Relays edited ITM trace text".encode("utf-16-le")),
             ("LICENSE", "Copyright (c)", "Copyright (C)", "Copyright (C)".encode("utf-16-le"))]
    with scratch_folder("edits") as folder:
        source = os.path.join(folder, "source")
        # Links are copied as links: one that leads out of the tree, as a
        # Wine prefix's do to the home folder, would copy what it leads to.
        shutil.copytree(args.source, source, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build"))
        build = os.path.join(folder, "build")
        exe = os.path.join(build, "itm-relay.exe")
        if not (run([args.cmake, "-S", source, "-B", build, "-G", args.generator,
                     "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_TOOLCHAIN_FILE={args.toolchain}",
                     "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
                and run([args.cmake, "--build", build, "--target", "itm-relay"])):
            return ["the build of a copy of the source failed"]
        for path, old, new, embedded in edits:
            before = sha256(exe)
            with open(os.path.join(source, path)) as edited:
                text = edited.read()
            if old not in text:
                problems.append(f"{path} no longer holds {old!r}; update this check")
                continue
            with open(os.path.join(source, path), "w") as edited:
                edited.write(text.replace(old, new, 1))
            if not run([args.cmake, "--build", build, "--target", "itm-relay"]):
                problems.append(f"the build after an edit of {path} failed")
                continue
            with open(exe, "rb") as built:
                rebuilt = built.read()
            if sha256(exe) == before or embedded not in rebuilt:
                problems.append(f"an edit of {path} did not reach the exe")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("contents", "rewrite", "dates", "failed-rewrite",
                                            "after-edits", "commit"))
    parser.add_argument("--commit", default="", help="contents: the commit that the build names")
    parser.add_argument("--notices", help="contents: the folder of the notices' texts")
    parser.add_argument("--relay-notices", default="", help="contents: those the relay ZIP carries")
    parser.add_argument("--selftest-notices", default="", help="contents: the self-test ZIP's")
    parser.add_argument("--source", help="the source folder")
    parser.add_argument("--build", help="the build folder that cpack packed")
    parser.add_argument("--name", help="the ZIP's name without .zip")
    parser.add_argument("--with-selftest", action="store_true", help="a self-test ZIP is made too")
    parser.add_argument("--relay-files", default="", help="the files that the relay ZIP holds, ...")
    parser.add_argument("--selftest-files", default="", help="the self-test ZIP's")
    parser.add_argument("--generator")
    parser.add_argument("--toolchain")
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()

    command = {"contents": contents, "rewrite": rewrite, "dates": dates,
               "failed-rewrite": failed_rewrite, "after-edits": after_edits,
               "commit": commit}[args.command]
    problems = command(args)
    for problem in problems:
        print(problem)
    print(f"{args.command}: {'FAILED' if problems else 'passed'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
