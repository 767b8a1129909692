"""The publisher that the signing's tests sign as, made once for them all,
with what they are `given` (the top conftest.py)."""

import shutil
import socket

import pytest

from release.sign.tests.publisher import Publisher


@pytest.fixture(scope="module")
def publisher(given, tmp_path_factory, skip_all):
    """The publisher, with its time-stamping authorities' URLs as tsa_url,
    strange_tsa_url and revoked_tsa_url, its revocation lists' as lists_url,
    and a server's that trickles as trickling_url; where 127.0.0.1 cannot be
    reached, the whole run is skipped with its reason."""
    # What an earlier run left for the signed self-test would be tested again.
    shutil.rmtree(given.out, ignore_errors=True)
    publisher = Publisher(given, str(tmp_path_factory.mktemp("signing")))
    # Two signers' revocation lists lie where nobody answers: a port that
    # refuses, and one that takes the connection and never answers.
    publisher.refused, publisher.silent = socket.socket(), socket.socket()
    for address in (publisher.refused, publisher.silent):
        address.bind(("127.0.0.1", 0))
    publisher.silent.listen(8)
    lists, publisher.lists_url = publisher.start_lists()
    trickling, publisher.trickling_url = publisher.start_trickling()
    publisher.make_pki(*(f"http://127.0.0.1:{address.getsockname()[1]}"
                         for address in (publisher.refused, publisher.silent)),
                       publisher.trickling_url)
    server, publisher.tsa_url = publisher.start_tsa()
    servers = [lists, trickling, server]
    for authority, root in (("strange-tsa", "stranger"), ("revoked-tsa", "ca")):
        servers.append(publisher.start_tsa(authority, root)[0])
        setattr(publisher, authority.replace("-", "_") + "_url",
                f"http://127.0.0.1:{servers[-1].server_address[1]}")
    try:
        with socket.create_connection(server.server_address, timeout=10):
            pass
    except OSError as error:
        for running in servers:
            running.shutdown()
        skip_all(f"the time-stamping authority that the signing's tests run on 127.0.0.1 "
                 f"cannot be reached ({error.strerror}), as in a network namespace whose "
                 "loopback is down: bring it up (ip link set lo up) to run them")
    yield publisher
    for running in servers:
        running.shutdown()
    publisher.refused.close()
    publisher.silent.close()


@pytest.fixture(scope="module")
def signed_build(publisher):
    """A build signed with the key file: its folder."""
    build = publisher.build_copy("with a key file")
    done = publisher.run_sign(build)
    assert done.returncode == 0, f"sign with a key file: {done.stdout}{done.stderr}"
    return build
