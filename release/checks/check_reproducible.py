"""Builds a git archive of the work tree as it is, every edit of a file that
git tracks included, twice with reprotest, which varies between the two builds what one
builder's machine may differ in from another's: the environment, the build
path, the home folder, the locale, the exec path, the time (through
faketime), the time zone, the umask, the number of CPUs, ASLR, the kernel's
name, the host and domain names and the order in which a folder is listed
(disorderfs). Where the packages differ, diffoscope says in words where. A
variation that cannot work on this machine is named as skipped, with its
reason.
Run as: python3 -m release.checks.check_reproducible --source DIR
            --build-command CMD --artifacts GLOB [--limit S]"""

import argparse
import os
import shutil
import signal
import subprocess
import sys

from release.checks.scratch import scratch_folder
from release.checks import SKIPPED
from release.checks.work_tree import is_git_top, work_tree_archive


def why_no_disorderfs():
    """Why disorderfs cannot mount a folder here, as reprotest would have it
    do; empty where it can. /dev/fuse may be root's alone, or missing."""
    unmount = shutil.which("fusermount3") or shutil.which("fusermount")
    if not (shutil.which("disorderfs") and unmount):
        return "disorderfs needs FUSE, which this machine lacks"
    with scratch_folder("fuse") as folder:
        mounted = os.path.join(folder, "mounted")
        os.makedirs(mounted)
        done = subprocess.run(["disorderfs", "--quiet", folder, mounted], capture_output=True,
                              text=True, timeout=60)
        if done.returncode != 0:
            return ("disorderfs cannot mount a folder here, as FUSE is not for this user: "
                    + (done.stderr.strip().splitlines() or ["no reason given"])[-1])
        subprocess.run([unmount, "-u", mounted], capture_output=True, timeout=60)
    return ""


def cannot_vary():
    """The variations that cannot work here, each with its reason."""
    skipped = {"user_group": "no second user is set up for reprotest to build as"}
    why_not = why_no_disorderfs()
    if why_not:
        skipped["fileordering"] = why_not
    # reprotest renames the host in a user namespace of its own, also as root,
    # which a chroot or a container may forbid.
    if subprocess.run(["unshare", "-r", "--uts", "true"], capture_output=True).returncode != 0:
        skipped["domain_host"] = "no user namespace may be made here to rename the host in"
    if (os.cpu_count() or 1) < 2:
        skipped["num_cpus"] = "this machine has one CPU"
    return skipped


def archive_is_the_work_tree(source, extracted):
    """Each file of the archive holds what the work tree's file holds now."""
    differing = []
    for top, _, files in os.walk(extracted):
        for name in files:
            archived = os.path.join(top, name)
            path = os.path.join(source, os.path.relpath(archived, extracted))
            if os.path.islink(archived) or name == "source-commit.txt":
                continue  # git archive stamps the commit into that file
            with open(archived, "rb") as one, open(path, "rb") as other:
                if one.read() != other.read():
                    differing.append(os.path.relpath(archived, extracted))
    return differing


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build-command", required=True, help="run in the archive's folder")
    parser.add_argument("--artifacts", required=True, help="what it makes, as a shell glob")
    parser.add_argument("--limit", type=float, default=1200, help="seconds that reprotest may take")
    args = parser.parse_args()
    if not is_git_top(args.source):
        print(f"skipped: {args.source} is not a git work tree, so there is nothing to archive")
        return SKIPPED
    with scratch_folder("reproducible") as folder:
        source = work_tree_archive(args.source, folder)
        differing = archive_is_the_work_tree(args.source, source)
        if differing:
            print(f"the archive lacks edits of {differing}")
            print("reproducible: FAILED")
            return 1
        skipped = cannot_vary()
        for variation, why in sorted(skipped.items()):
            print(f"skipped variation {variation}: {why}")
        variations = ",".join(["+all"] + [f"-{name}" for name in sorted(skipped)])
        command = ["reprotest", f"--min-cpus={os.cpu_count() or 1}", f"--variations={variations}",
                   args.build_command, args.artifacts]
        print("$", " ".join(command), flush=True)
        # In a session of its own, so that all it started ends with it, and
        # with its temporary folders in this check's, which go with it.
        temporary = os.path.join(folder, "temporary")
        os.makedirs(temporary)
        reprotest = subprocess.Popen(command, cwd=source, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                     env=dict(os.environ, TMPDIR=temporary))
        try:
            output, _ = reprotest.communicate(timeout=args.limit)
        except subprocess.TimeoutExpired:
            os.killpg(reprotest.pid, signal.SIGKILL)
            output, _ = reprotest.communicate()
            print(output[-4000:])
            print(f"reproducible: FAILED, reprotest did not end within {args.limit:g} s")
            return 1
        print(output)
    print("reproducible:", "passed" if reprotest.returncode == 0 else "FAILED")
    return 0 if reprotest.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
