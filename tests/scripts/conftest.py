"""What ctest gives the scripts' tests: the source tree, and the build's
cmake and ctest."""


def pytest_addoption(parser):
    parser.addoption("--source", required=True, help="the source tree")
    parser.addoption("--cmake", help="the build's cmake")
    parser.addoption("--ctest", help="the build's ctest")
