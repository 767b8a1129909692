"""The checks' scratch folders: one that no live process holds goes with
the next, whatever is left in it; one that a process holds, or that was
made a moment ago, stays; and one whose path would be too long in the
temporary folder is made in /tmp."""

import os
import tempfile

import pytest

from release.checks import scratch

AN_HOUR_AGO = -3600


def plant(temporary, name, in_use, age=0):
    """A scratch folder `name` that an interrupted run would leave, holding
    a file of its own, and an in-use file where `in_use`, last changed
    `age` seconds from now."""
    folder = temporary / (scratch.PREFIX + name)
    folder.mkdir()
    (folder / "loop-errors.txt").write_text("left")
    if in_use:
        (folder / scratch.IN_USE).write_text("")
    os.utime(folder, (os.stat(folder).st_atime, os.stat(folder).st_mtime + age))
    return folder


@pytest.fixture
def temporary(tmp_path, monkeypatch):
    """The temporary folder, and the short one (`short`) beside it, both
    the test's own."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "temporary"))
    monkeypatch.setattr(tempfile, "tempdir", None)
    (tmp_path / "temporary").mkdir()
    (tmp_path / "short").mkdir()
    monkeypatch.setattr(scratch, "SHORT_TEMPORARY", str(tmp_path / "short"))
    return tmp_path / "temporary"


LEFT = [("its in-use file let go", True, 0, False),
        ("no in-use file, for an hour", False, AN_HOUR_AGO, False),
        ("no in-use file, made a moment ago", False, 0, True)]


@pytest.mark.parametrize("case, in_use, age, stays", LEFT, ids=[case[0] for case in LEFT])
def test_the_next_folder_removes_what_no_run_holds(temporary, case, in_use, age, stays):
    left = plant(temporary, "left", in_use, age)
    with scratch.scratch_folder("next") as made:
        assert left.exists() == stays, f"a folder with {case} {'went' if stays else 'stayed'}"
        assert os.path.dirname(made) == str(temporary)


def test_a_folder_left_in_the_short_temporary_folder_goes_too(temporary):
    left = plant(temporary.parent / "short", "left", False, AN_HOUR_AGO)
    with scratch.scratch_folder("next"):
        assert not left.exists(), "a folder that no run holds stayed in the short temporary folder"


def test_a_folder_that_a_run_holds_stays(temporary):
    with scratch.scratch_folder("held") as held:
        with scratch.scratch_folder("next"):
            assert os.path.exists(held), "the folder of a live run went"
    assert not os.path.exists(held), "the folder stayed after its run"


def test_a_folder_too_long_for_the_temporary_folder_goes_to_tmp(temporary):
    with scratch.scratch_folder("short", lambda path: not path.startswith(str(temporary))) as made:
        assert os.path.dirname(made) == scratch.SHORT_TEMPORARY
    assert not os.path.exists(made)
