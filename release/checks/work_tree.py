"""The work tree as git has it, for the checks that build the project
from it: an archive of every edit of a tracked file, and commits of the
checks' own."""

import io
import os
import subprocess
import tarfile

from release.zip.reproducible_zip import git


def is_git_top(source):
    top, _ = git(source, "rev-parse", "--show-toplevel")
    return top is not None and os.path.samefile(top, source)


def checks_git_env(author_time=None, committer_time=None):
    """The environment for git in the checks' own commits: one made-up
    author and committer, whoever runs them, and their times where given."""
    env = dict(os.environ, GIT_AUTHOR_NAME="check", GIT_AUTHOR_EMAIL="check@example.invalid",
               GIT_COMMITTER_NAME="check", GIT_COMMITTER_EMAIL="check@example.invalid")
    if author_time is not None:
        env["GIT_AUTHOR_DATE"] = f"@{author_time} +0000"
    if committer_time is not None:
        env["GIT_COMMITTER_DATE"] = f"@{committer_time} +0000"
    return env


def unpacked_archive(repository, commit, folder):
    """`git archive` of `commit`, unpacked into `folder`, which it returns."""
    archive = subprocess.run(["git", "-C", repository, "archive", "--format=tar", commit],
                             capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(folder)
    return folder


def work_tree_archive(source, folder):
    """The work tree as it is, every edit of a file that git tracks included,
    unpacked from a git archive into `folder`/source: a file that git does
    not track yet, such as a developer's note or log, is no part of it."""
    os.makedirs(folder, exist_ok=True)
    return unpacked_archive(source, work_tree_commit(source, folder), os.path.join(folder, "source"))


def work_tree_commit(source, folder):
    """A commit of the work tree as it is, with every edit of a tracked file,
    HEAD as its parent and HEAD's committer time, but an author time
    of a day earlier, as a rebase or an amend leaves it: the archive must be
    dated by the committer time."""
    # An index of HEAD's own, made here, holds no file times, so git hashes
    # every file: a copy of the work tree's index would have a newer time
    # than a file edited within its second, which git would then take for clean.
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(folder, "index"))
    subprocess.run(["git", "-C", source, "read-tree", "HEAD"], env=env, check=True,
                   capture_output=True)
    # The files that HEAD holds and those in git's own index, new ones that
    # were added among them: each as the work tree has it now, or gone.
    tracked = b"".join(subprocess.run(["git", "-C", source, *command], check=True,
                                      capture_output=True).stdout
                       for command in (["ls-files", "-z"], ["ls-tree", "-r", "-z", "--name-only",
                                                            "HEAD"]))
    subprocess.run(["git", "-C", source, "add", "-A", "--pathspec-from-file=-",
                    "--pathspec-file-nul"], input=tracked, env=env, check=True,
                   capture_output=True)
    tree = subprocess.run(["git", "-C", source, "write-tree"], env=env, check=True,
                          capture_output=True, text=True).stdout.strip()
    committed = int(git(source, "log", "-1", "--format=%ct")[0])
    env = checks_git_env(committed - 86400, committed)
    return subprocess.run(["git", "-C", source, "commit-tree", tree, "-p", "HEAD", "-m",
                           "the work tree as it is"], env=env, check=True, capture_output=True,
                          text=True).stdout.strip()
