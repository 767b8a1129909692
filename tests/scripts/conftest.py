"""What ctest gives the scripts' tests: the source tree, the build folder,
and the build's cmake and ctest."""

import pytest


def pytest_addoption(parser):
    parser.addoption("--source", required=True, help="the source tree")
    parser.addoption("--build", help="the build folder")
    parser.addoption("--cmake", help="the build's cmake")
    parser.addoption("--ctest", help="the build's ctest")
    parser.addoption("--in-own-network", action="store_true",
                     help="the test runs in a network namespace of its own already")


@pytest.fixture
def source(pytestconfig):
    return pytestconfig.getoption("source")


@pytest.fixture
def build(pytestconfig):
    return pytestconfig.getoption("build")
