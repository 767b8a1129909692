"""What every pytest suite of the project shares."""

import pytest

from release.checks import SKIPPED


@pytest.fixture(scope="session")
def skip_all(request):
    """skip_all(reason): ends the whole run as skipped, saying why in a line
    that begins "skipped: ", where scripts/test's summary reads it."""
    def skip(reason):
        with request.config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
            print(f"skipped: {reason}")
        pytest.exit(f"skipped: {reason}", returncode=SKIPPED)
    return skip
