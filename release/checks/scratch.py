"""Temporary folders for the checks that a check killed from outside (by
ctest's limit, say) does not leave behind: each is named as the test
programs name theirs, itm-relay-tests-..., and holds a file in-use that its
process holds under flock while it runs; whoever makes the next one removes
each such folder that no process holds any more, as the test programs do,
and so does `scratch.py` run on its own, after the tests."""

import contextlib
import fcntl
import os
import shutil
import tempfile
import time

PREFIX = "itm-relay-tests-"
IN_USE = "in-use"
# Where a folder goes whose path would be too long in the temporary folder.
SHORT_TEMPORARY = "/tmp"
# A folder is made a moment before its in-use file: one that has had none
# for this long was left by a process that was killed in between.
NEWBORN_SECONDS = 60


def held_by_none(folder):
    try:
        held = os.open(os.path.join(folder, IN_USE), os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        try:
            return time.time() - os.stat(folder).st_mtime > NEWBORN_SECONDS
        except OSError:
            return False
    except OSError:
        return False
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(held)


def remove_abandoned():
    """Removes the test folders that no process holds from each place that
    a scratch folder may be in."""
    for temporary in sorted({tempfile.gettempdir(), SHORT_TEMPORARY}):
        try:
            names = os.listdir(temporary)
        except OSError:
            continue
        for name in names:
            folder = os.path.join(temporary, name)
            if name.startswith(PREFIX) and held_by_none(folder):
                shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def scratch_folder(what, fits=lambda path: True):
    """A new folder for `what`, removed at the end, or by a later check or
    test program should this process be killed: in the temporary folder,
    or in /tmp where its path there is one that `fits` refuses."""
    remove_abandoned()
    folder = tempfile.mkdtemp(prefix=f"{PREFIX}{what}-")
    if not fits(folder):
        os.rmdir(folder)
        folder = tempfile.mkdtemp(prefix=f"{PREFIX}{what}-", dir=SHORT_TEMPORARY)
    # Locked before it has its name, so that no other process finds it unlocked.
    unnamed = os.path.join(folder, IN_USE + ".new")
    held = os.open(unnamed, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        os.rename(unnamed, os.path.join(folder, IN_USE))
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        os.close(held)


if __name__ == "__main__":
    remove_abandoned()
