"""The source tree and the build folder of the scripts' tests, of what they
are `given` (the top conftest.py)."""

import pytest


@pytest.fixture
def source(given):
    return given.source


@pytest.fixture
def build(given):
    if not given.build:
        pytest.skip("this test needs a Windows build folder: name one with --from-build "
                    "build/windows-x64")
    return given.build
