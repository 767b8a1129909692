"""Signs a build's ZIPs as a publisher would and proves them as anyone
would: signing changes nothing but the signatures, names the programs,
gives the same bytes again with each kind of key and signs only the build's
own package; the exe checks accept the signed exes; the PIN shows nowhere;
each bad input is refused with its reason and leaves signed/ as it was; a
new signed/ takes the place of one that cannot be removed whole; and
scripts/verify-signed passes what was signed, names the signer and its
certificate's fingerprint, and fails each fault planted in a signed ZIP,
naming it. Last, it leaves the signed ZIPs and a signed broken relay in
--out, for the self-test under Wine."""

import io
import os
import re
import shutil
import socket
import struct
import sys
import zipfile

import pytest

from release.sign.tests.publisher import PIN, SECOND_SUBJECT, SOFTHSM_MODULE, SUBJECT, run
from release.sign.proof import with_signature_of
from release.sign.sign import publish
from release.zip.reproducible_zip import write_entries


def signed_files(publisher):
    return sorted(publisher.zips + [publisher.args.name + "-SHA256SUMS"])


# What the publisher gets -------------------------------------------------------

def test_signing_changes_the_exes_alone_and_names_each(publisher, signed_build):
    """Every entry as in the unsigned ZIP, in order, dated and moded the
    same, and each exe that again without its signature, which names it."""
    for zip_name in publisher.zips:
        with zipfile.ZipFile(os.path.join(signed_build, zip_name)) as unsigned, \
                zipfile.ZipFile(os.path.join(signed_build, "signed", zip_name)) as signed:
            before, after = unsigned.infolist(), signed.infolist()
            assert [(i.filename, i.date_time, i.external_attr) for i in before] == \
                [(i.filename, i.date_time, i.external_attr) for i in after], \
                f"{zip_name} holds other entries, dates or modes once signed"
            for info in before:
                original, now = unsigned.read(info), signed.read(info.filename)
                if not info.filename.endswith(".exe"):
                    assert original == now, f"{info.filename} changed"
                    continue
                assert original != now, f"{info.filename} is not signed"
                exe, stripped = publisher.path("signed.exe"), publisher.path("stripped.exe")
                with open(exe, "wb") as out:
                    out.write(now)
                if os.path.exists(stripped):
                    os.remove(stripped)
                done = run(["osslsigncode", "remove-signature", "-in", exe, "-out", stripped])
                assert done.returncode == 0, done.stderr
                with open(stripped, "rb") as restored:
                    assert restored.read() == original, \
                        f"{info.filename} without its signature is not the unsigned exe"
                shown = run(["osslsigncode", "verify", "-CAfile", publisher.path("ca.pem"),
                             "-in", exe])
                program = os.path.basename(info.filename)[:-len(".exe")]
                assert f"Text description: {program}\n" in shown.stdout, \
                    f"{info.filename}'s signature does not name the program: {shown.stdout}"


def test_the_checksums_and_verify_signed_pass_what_was_signed(publisher, signed_build):
    sums = run(["sha256sum", "-c", publisher.args.name + "-SHA256SUMS"],
               cwd=os.path.join(signed_build, "signed"))
    assert sums.returncode == 0, f"sha256sum -c fails in signed/: {sums.stdout}"
    for zip_name in publisher.zips:
        proved = publisher.run_verify(os.path.join(signed_build, "signed", zip_name),
                                      os.path.join(signed_build, zip_name))
        assert proved.returncode == 0 and SUBJECT in proved.stdout \
            and publisher.fingerprint("signer") in proved.stdout \
            and "not time-stamped" in proved.stdout, \
            f"verify-signed does not pass {zip_name} naming the signer, its fingerprint and " \
            f"its lack of a time stamp: {proved.stdout}"


@pytest.mark.parametrize("zip_index, entry", [(0, "itm-relay.exe"), (1, "itm-relay-tests.exe")])
def test_the_exe_check_passes_the_signed_exe(publisher, signed_build, zip_index, entry):
    given = publisher.args
    kernel32 = ["--kernel32", given.kernel32]
    options = (["relay", *kernel32, "--version", given.built_version, "--copyright",
                given.copyright] if zip_index == 0 else
               ["selftest", *kernel32, "--readme", given.readme])
    zip_name = publisher.zips[zip_index]
    exe = publisher.path(entry)
    with zipfile.ZipFile(os.path.join(signed_build, "signed", zip_name)) as signed, \
            open(exe, "wb") as out:
        out.write(signed.read(f"{zip_name[:-4]}/{entry}"))
    done = run([sys.executable, "-m", "release.checks.check_windows_exe", *options, exe])
    assert done.returncode == 0, done.stdout + done.stderr


def test_signing_again_replaces_all_with_the_same_bytes(publisher, signed_build):
    again = publisher.build_copy("again")
    publisher.run_sign(again)
    with open(os.path.join(again, "signed", "stray.txt"), "w") as stray:
        stray.write("not of this signing\n")
    publisher.run_sign(again)
    assert publisher.signed_bytes(again) == publisher.signed_bytes(signed_build)
    assert sorted(os.listdir(again)) == sorted(publisher.zips + ["CPackConfig.cmake", "signed"])


def test_a_token_signs_as_the_key_file_does_and_the_pin_shows_nowhere(publisher, signed_build):
    token = publisher.build_copy("with a token")
    done = publisher.run_sign(token, key="pkcs11:token=itm-relay;object=signing", pin=PIN,
                              extra=["--pkcs11-module", SOFTHSM_MODULE])
    assert done.returncode == 0, done.stdout + done.stderr
    assert publisher.signed_bytes(token) == publisher.signed_bytes(signed_build)
    assert PIN not in done.stdout + done.stderr, "the PIN is in the output"
    with open(publisher.path("osslsigncode-commands.txt")) as commands:
        assert PIN not in commands.read(), "the PIN is on a command line"
    holding = []
    for top, _, files in os.walk(publisher.folder):
        for name in files:
            with open(os.path.join(top, name), "rb") as left:
                if PIN.encode() in left.read():
                    holding.append(os.path.join(top, name))
    assert not holding, f"the PIN is in {holding}"


# osslsigncode failing in words that the signer does not know, which hold
# the PIN that it was handed.
SAYS_THE_PIN = """#!/bin/sh
for word; do
  [ "$previous" = -readpass ] && pin=$(cat "$word")
  previous=$word
done
echo "an unknown failure, with $pin in it"
exit 1
"""


def test_the_pin_is_hidden_in_a_failure_that_the_signer_does_not_know(publisher):
    stub = publisher.path("says-the-pin")
    os.makedirs(stub)
    with open(os.path.join(stub, "osslsigncode"), "w") as script:
        script.write(SAYS_THE_PIN)
    os.chmod(os.path.join(stub, "osslsigncode"), 0o755)
    build = publisher.build_copy("a failure that holds the PIN")
    done = publisher.run_sign(build, key="signer-pkcs8.key", pin=PIN,
                              wrap=["env", f"PATH={stub}{os.pathsep}{os.environ['PATH']}"])
    said = done.stdout + done.stderr
    assert done.returncode == 1 and "an unknown failure, with **** in it" in said, said
    assert PIN not in said, "the PIN is in the output"


@pytest.mark.parametrize("form", ["pkcs8", "traditional"])
def test_a_key_encrypted_signs_with_its_pass_phrase_from_sign_pin(publisher, signed_build, form):
    encrypted = publisher.build_copy(f"with a key encrypted as {form}")
    done = publisher.run_sign(encrypted, key=f"signer-{form}.key", pin=PIN)
    assert done.returncode == 0, done.stdout + done.stderr
    assert publisher.signed_bytes(encrypted) == publisher.signed_bytes(signed_build)


def test_a_time_stamp_is_held_and_proved(publisher):
    stamped = publisher.build_copy("with a time stamp")
    done = publisher.run_sign(stamped, extra=["--timestamp", publisher.tsa_url])
    assert done.returncode == 0, done.stdout + done.stderr
    exe = publisher.path("stamped.exe")
    with zipfile.ZipFile(os.path.join(stamped, "signed", publisher.zips[0])) as signed, \
            open(exe, "wb") as out:
        out.write(signed.read(f"{publisher.args.name}/itm-relay.exe"))
    shown = run(["osslsigncode", "verify", "-CAfile", publisher.path("ca.pem"),
                 "-TSA-CAfile", publisher.path("ca.pem"), "-in", exe])
    # osslsigncode 2.9's words, and 2.5's (Debian 12's).
    assert "Timestamp time:" in shown.stdout or "The signature is timestamped" in shown.stdout, \
        f"the signature holds no time stamp: {shown.stdout}"
    proved = publisher.run_verify(os.path.join(stamped, "signed", publisher.zips[0]),
                                  os.path.join(stamped, publisher.zips[0]))
    assert proved.returncode == 0 and "by /CN=itm-relay Test TSA" in proved.stdout, proved.stdout
    assert "by /CN=itm-relay Test TSA" in done.stdout, done.stdout


def test_a_signer_under_an_intermediate_signs(publisher):
    deep = publisher.build_copy("under an intermediate")
    done = publisher.run_sign(deep, cert="deep-chain.pem", key="deep.key")
    assert done.returncode == 0, done.stdout + done.stderr


def test_only_the_builds_own_package_is_signed(publisher):
    """With another version's ZIPs and the other architecture's in the
    folder, only the build's own package is signed, and its checksum file
    is its own."""
    build = publisher.build_copy("beside other packages")
    name = publisher.args.name
    other_arch = {"x64": "x86", "x86": "x64"}[name.rsplit("-", 1)[1]]
    for zip_name in publisher.zips:
        for other in (re.sub(r"-\d+\.\d+\.\d+-", "-0.9.0-", zip_name),
                      zip_name.replace(name, name[:-3] + other_arch)):
            shutil.copy(os.path.join(build, zip_name), os.path.join(build, other))
    done = publisher.run_sign(build)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(os.path.join(build, "signed"))) == signed_files(publisher)


def test_a_new_signed_folder_replaces_one_that_cannot_be_removed_whole(publisher):
    """An earlier signed/ that holds what cannot be removed (here a mount
    point) still gives way to the new one, and what is left of it is named."""
    build = publisher.build_copy("an earlier signed/ that cannot be removed whole")
    os.makedirs(os.path.join(build, "signed", "busy"))
    done = publisher.in_mounts_of_its_own(
        f"mount -t tmpfs none '{os.path.join(build, 'signed', 'busy')}'", build)
    if done is None:
        pytest.skip("no user and mount namespace may be made here to put a mount point in signed/")
    assert done.returncode == 0, done.stdout + done.stderr
    assert sorted(os.listdir(os.path.join(build, "signed"))) == signed_files(publisher)
    assert "could not be removed whole" in done.stderr, done.stderr


# What the publisher is refused -------------------------------------------------

def assert_refused(publisher, done, words, build):
    """Refused in one sentence that says `words`, with signed/ as it was."""
    left = sorted(set(os.listdir(build)) - set(publisher.zips) - {"signed", "CPackConfig.cmake"})
    assert done.returncode == 1, f"status {done.returncode}: {done.stdout}{done.stderr}"
    assert words in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.strip().splitlines()) <= 4, \
        done.stderr
    assert not left, f"left {left}"
    assert os.listdir(os.path.join(build, "signed")) == ["earlier.txt"], "signed/ changed"


@pytest.fixture
def unreachable():
    """A URL of 127.0.0.1 that is bound, never listening."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    yield f"http://127.0.0.1:{closed.getsockname()[1]}"
    closed.close()


@pytest.fixture
def silent():
    """A URL of 127.0.0.1 that takes the connection, and never answers."""
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    listening.listen(8)
    yield f"http://127.0.0.1:{listening.getsockname()[1]}"
    listening.close()


TOKEN = ["--pkcs11-module", SOFTHSM_MODULE]
P11 = "pkcs11:token=itm-relay;object=signing"
# (case, what run_sign is given, its words); {unreachable}, {silent},
# {strange_tsa} and {folder} stand for those URLs and the publisher's folder.
BAD_INPUTS = [
    ("a missing certificate", dict(cert="missing.pem"), "there is no certificate file"),
    ("a file that holds no certificate", dict(cert="garbage.pem"), "holds no PEM certificate"),
    ("a key that does not match the certificate", dict(key="other.key"),
     "the key does not match the certificate"),
    ("an EC key with an RSA certificate", dict(key="ec.key"),
     "the key does not match the certificate"),
    ("a certificate without the code-signing usage",
     dict(cert="server-chain.pem", key="server.key"), "is not for code signing"),
    ("an expired certificate", dict(cert="expired-chain.pem", key="expired.key"),
     "its certificate has expired"),
    ("a chain that lacks the intermediate", dict(cert="deep-alone-chain.pem", key="deep-alone.key"),
     "leads to no root certificate among those in"),
    ("a wrong PIN", dict(key=P11, pin="000000", extra=TOKEN), "the token refused the PIN"),
    ("an empty SIGN_PIN", dict(key="signer-pkcs8.key", pin=""), "SIGN_PIN is set, but empty"),
    ("no PIN and no terminal", dict(key=P11, extra=TOKEN), "set SIGN_PIN"),
    ("a file that is no PKCS#11 module",
     dict(key=P11, pin=PIN, extra=["--pkcs11-module", "{folder}/not-a-module.so"]),
     "is no PKCS#11 module that can be loaded"),
    ("a token without the key", dict(key="pkcs11:token=itm-relay;object=nothing", pin=PIN, extra=TOKEN),
     "the token holds no key at pkcs11:token=itm-relay;object=nothing"),
    ("an unreachable time-stamping server", dict(extra=["--timestamp", "{unreachable}"]),
     "gave no time stamp"),
    ("a time-stamping server that never answers",
     dict(extra=["--timestamp", "{silent}", "--timestamp-wait", "2"]),
     "the time-stamping server {silent} did not answer within 2"),
    ("a build folder without ZIPs", dict(with_zips=False), "holds no itm-relay-"),
    ("a signer that the list given revokes",
     dict(extra=["--crl", "{folder}/ca-revokes-signer.crl"]), "its certificate is revoked (since "),
    ("a time-stamping authority under another root", dict(extra=["--timestamp", "{strange_tsa}"]),
     "its time stamp does not verify"),
]


@pytest.mark.parametrize("case, options, words", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_a_bad_input_is_refused(publisher, unreachable, silent, case, options, words):
    places = dict(unreachable=unreachable, silent=silent, folder=publisher.folder,
                  strange_tsa=publisher.strange_tsa_url)
    options = dict(options)
    build = publisher.build_copy(case, with_zips=options.pop("with_zips", True))
    options["extra"] = [word.format(**places) for word in options.get("extra", ())]
    os.makedirs(os.path.join(build, "signed"))
    with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
        earlier.write("an earlier signing's\n")
    assert_refused(publisher, publisher.run_sign(build, **options), words.format(**places), build)


@pytest.mark.parametrize("case, words, script", [
    ("a build folder that cannot be written to", "cannot be written to",
     "mount --bind '{build}' '{build}' && mount -o remount,bind,ro '{build}'"),
    ("a disk without room for what is signed", "there is no room left on the disk",
     "mount -t tmpfs -o size={size} none '{build}' && "
     "cp '{zips}'/*.zip '{zips}'/CPackConfig.cmake '{build}' && "
     "mkdir '{build}/signed' && echo \"an earlier signing's\" > '{build}/signed/earlier.txt'"),
    ("a disk that fills while osslsigncode signs", "there is no room left on the disk",
     "mount -t tmpfs -o size={size} none '{build}' && "
     "cp '{zips}'/*.zip '{zips}'/CPackConfig.cmake '{build}' && "
     "mkdir '{build}/signed' && echo \"an earlier signing's\" > '{build}/signed/earlier.txt'")],
    ids=["read-only", "full", "fills"])
def test_a_folder_that_cannot_take_what_is_signed_is_refused(publisher, case, words, script):
    """Each in a mount of the case's own: a disk with room for the ZIPs
    alone, and one with room for the test program once more, but not for
    osslsigncode's signed copy of it."""
    with zipfile.ZipFile(os.path.join(publisher.args.build, publisher.zips[1])) as selftest:
        program = max(info.file_size for info in selftest.infolist())
    room = program * 3 // 2 if "fills" in case else 256 << 10
    size = sum(os.path.getsize(os.path.join(publisher.args.build, name))
               for name in publisher.zips) + room
    build = publisher.build_copy(case, with_zips=False)
    zips = publisher.build_copy(case + ", the ZIPs")
    os.makedirs(os.path.join(build, "signed"))
    with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
        earlier.write("an earlier signing's\n")
    if case.startswith("a build folder"):
        for name in publisher.zips:
            shutil.copy(os.path.join(zips, name), build)
    done = publisher.in_mounts_of_its_own(script.format(build=build, zips=zips, size=size), build)
    if done is None:
        pytest.skip(f"{case}: no user and mount namespace may be made here")
    assert_refused(publisher, done, words, build)


def test_the_earlier_signed_folder_is_put_back_when_the_new_cannot_take_its_place(tmp_path):
    signed = tmp_path / "signed"
    signed.mkdir()
    (signed / "earlier.txt").write_text("an earlier signing's\n")
    with pytest.raises(OSError):
        publish(str(tmp_path / "no such partial folder"), str(signed))
    assert os.listdir(tmp_path) == ["signed"] and os.listdir(signed) == ["earlier.txt"]


# What verify-signed finds ------------------------------------------------------

def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


@pytest.fixture(scope="module")
def signed(publisher, signed_build):
    """The signed relay ZIP and the unsigned one, the signed ZIP's entries,
    the relay's name in them, and the relay as signed and as rebuilt."""
    class Signed:
        zip = os.path.join(signed_build, "signed", publisher.zips[0])
        unsigned_zip = os.path.join(signed_build, publisher.zips[0])
        relay = f"{publisher.args.name}/itm-relay.exe"
    with zipfile.ZipFile(Signed.zip) as archive:
        Signed.good = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(Signed.unsigned_zip) as archive:
        Signed.rebuilt_relay = archive.read(Signed.relay)
    Signed.signed_relay = dict((info.filename, data) for info, data in Signed.good)[Signed.relay]
    Signed.entries = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data)
                      for info, data in Signed.good]
    return Signed


def with_added(publisher, signed, *options):
    """The rebuilt relay with the signed one's signature, to which
    osslsigncode add has added what `options` say, outside what it signs:
    a blob, or a time stamp."""
    source, made = publisher.path("add-from.exe"), publisher.path("added.exe")
    with open(source, "wb") as exe:
        exe.write(signed.signed_relay)
    if os.path.exists(made):
        os.remove(made)
    done = run(["osslsigncode", "add", *options, "-in", source, "-out", made])
    assert done.returncode == 0, done.stdout + done.stderr
    with open(made, "rb") as exe:
        return with_signature_of(exe.read(), signed.rebuilt_relay)


def stamp_by(publisher, authority):
    return ["-TSA-certs", publisher.path(f"{authority}-chain.pem"),
            "-TSA-key", publisher.path(f"{authority}.key")]


def with_table_length(exe, more):
    """The signed `exe` with its signature's entry `more` bytes longer than
    the table that holds it."""
    header = struct.unpack_from("<I", exe, 0x3c)[0] + 24
    directory = header + (112 if struct.unpack_from("<H", exe, header)[0] == 0x20b else 96)
    table, length = struct.unpack_from("<II", exe, directory + 4 * 8)
    return exe[:table] + struct.pack("<I", length + more) + exe[table + 4:]


def signed_as(publisher, data, chain, key, nest=False):
    """`data` signed (again, with `nest`) with `chain` and `key`."""
    unsigned, planted = publisher.path("to-sign.exe"), publisher.path("planted.exe")
    with open(unsigned, "wb") as exe:
        exe.write(data)
    if os.path.exists(planted):
        os.remove(planted)
    publisher.sign_exe(unsigned, planted, chain, key, nest)
    with open(planted, "rb") as exe:
        return exe.read()


def assert_named(publisher, signed, entries, words):
    planted = publisher.path("planted.zip")
    write_entries(planted, entries)
    done = publisher.run_verify(planted, signed.unsigned_zip)
    assert done.returncode == 1 and words in done.stdout, done.stdout + done.stderr


# (case, the relay of the planted ZIP made of the publisher and the signed
# ZIP, the words for it)
RELAY_FAULTS = [
    ("one changed byte in the exe's code", lambda p, s: flipped(s.signed_relay, 0x500),
     "its bytes are not those that its signature signs"),
    ("bytes after the signature", lambda p, s: s.signed_relay + bytes(64),
     "its signature is not at the end of the file"),
    ("a signature table of another length", lambda p, s: with_table_length(s.signed_relay, 8),
     "its table of signatures is damaged"),
    ("a broken signature", lambda p, s: flipped(s.signed_relay, len(s.signed_relay) - 200),
     "its signature does not verify"),
    ("one changed byte in the PE checksum field",
     lambda p, s: flipped(s.signed_relay, struct.unpack_from("<I", s.signed_relay, 0x3c)[0] + 88),
     "it is not the rebuilt program with its own signature put back on it"),
    ("a second signature from a CA that --ca does not hold",
     lambda p, s: signed_as(p, s.signed_relay, "strange-chain.pem", "strange.key", nest=True),
     "it carries 2 signatures"),
    ("a second signature by another signer under the trusted CA",
     lambda p, s: signed_as(p, s.signed_relay, "second-chain.pem", "second.key", nest=True),
     "it carries 2 signatures"),
    ("a blob among the signature's unauthenticated attributes, put back on the rebuilt exe",
     lambda p, s: with_added(p, s, "-addUnauthenticatedBlob"),
     "its signature carries 1.3.6.1.4.1.42921.1.2.1 among its unauthenticated attributes"),
    ("a time stamp from an authority under another root, added after signing",
     lambda p, s: with_added(p, s, *stamp_by(p, "strange-tsa")), "its time stamp does not verify"),
    ("another program of the same size, validly signed",
     lambda p, s: signed_as(p, flipped(s.rebuilt_relay, 0x500), "signer-chain.pem", "signer.key"),
     "it is not the rebuilt program with its own signature put back on it"),
]


@pytest.mark.parametrize("case, relay, words", RELAY_FAULTS, ids=[case[0] for case in RELAY_FAULTS])
def test_verify_signed_names_a_planted_relay(publisher, signed, case, relay, words):
    data = relay(publisher, signed)
    entries = [entry[:3] + (data if entry[0] == signed.relay else entry[3],)
               for entry in signed.entries]
    assert_named(publisher, signed, entries, f"{signed.relay}: {words}")


def test_a_trusted_time_stamp_added_after_signing_is_named(publisher, signed):
    data = with_added(publisher, signed, *stamp_by(publisher, "tsa"))
    planted = publisher.path("stamped-after.zip")
    write_entries(planted, [entry[:3] + (data if entry[0] == signed.relay else entry[3],)
                            for entry in signed.entries])
    done = publisher.run_verify(planted, signed.unsigned_zip)
    assert done.returncode == 0 and "time-stamped " in done.stdout and \
        "by /CN=itm-relay Test TSA" in done.stdout, done.stdout + done.stderr


# (case, verify-signed's options, its status, its words); {folder} stands
# for the publisher's folder.
REVOCATION = [
    ("a list that revokes the signer", ["--crl", "{folder}/ca-revokes-signer.crl"], 1,
     "its certificate is revoked (since "),
    ("a list that does not", ["--crl", "{folder}/ca-empty.crl"], 0,
     "revocation checked against {folder}/ca-empty.crl"),
    ("no list", [], 0, "revocation not checked: name the CA's list with --crl FILE"),
    ("a file that is no list", ["--crl", "{folder}/garbage.pem"], 1,
     "holds no PEM revocation list"),
]


@pytest.mark.parametrize("case, options, status, words", REVOCATION,
                         ids=[case[0] for case in REVOCATION])
def test_verify_signed_says_how_revocation_was_checked(publisher, signed, case, options, status,
                                                       words):
    done = publisher.run_verify(signed.zip, signed.unsigned_zip,
                                extra=[word.format(folder=publisher.folder) for word in options])
    assert done.returncode == status and words.format(folder=publisher.folder) in done.stdout \
        and "Traceback" not in done.stderr, done.stdout + done.stderr


@pytest.fixture(scope="module")
def listed_builds(publisher):
    """Builds signed, without a network, by the signers whose revocation
    lists lie at an address that refuses and at one that never answers."""
    builds = {}
    for signer in ("refused-list", "silent-list"):
        builds[signer] = publisher.build_copy(f"signed by {signer}")
        done = publisher.run_sign(builds[signer], cert=f"{signer}-chain.pem", key=f"{signer}.key")
        assert done.returncode == 0 and "revocation not checked" in done.stdout, \
            f"signing as {signer} without a network: {done.stdout}{done.stderr}"
    return builds


@pytest.mark.parametrize("case, signer, options, words", [
    ("a list that cannot be fetched", "refused-list", ["--fetch-crl"], "could not be fetched"),
    ("a list that never comes", "silent-list", ["--fetch-crl", "--fetch-wait", "2"],
     "did not come within 2"),
], ids=["refused", "silent"])
def test_a_list_that_is_fetched_and_does_not_come_is_named(publisher, listed_builds, case, signer,
                                                           options, words):
    build = listed_builds[signer]
    done = publisher.run_verify(os.path.join(build, "signed", publisher.zips[0]),
                                os.path.join(build, publisher.zips[0]), extra=options)
    assert done.returncode == 1 and words in done.stdout and "Traceback" not in done.stderr \
        and "BIO routines" not in done.stdout, done.stdout + done.stderr


# (case, the planted ZIP's entries made of the signed ZIP's, the words for it)
ENTRY_FAULTS = [
    ("a missing entry", lambda s: [e for e in s.entries if not e[0].endswith("LICENSE.txt")],
     "LICENSE.txt: missing from the signed ZIP"),
    ("one changed byte in README.txt",
     lambda s: [e[:3] + (flipped(e[3], 10) if e[0].endswith("README.txt") else e[3],)
                for e in s.entries], "README.txt: other bytes"),
    ("an extra entry",
     lambda s: s.entries + [(s.relay.split("/")[0] + "/extra.txt", s.entries[0][1], 0, b"more\n")],
     "extra.txt: in the signed ZIP only"),
    ("another date", lambda s: [(e[0], (2001, 1, 1, 0, 0, 0) if e[0] == s.relay else e[1], *e[2:])
                                for e in s.entries], "{relay}: another date_time"),
    ("another mode", lambda s: [(e[0], e[1], 0 if e[0] == s.relay else e[2], e[3])
                                for e in s.entries], "{relay}: another external_attr"),
    ("the entries in another order", lambda s: s.entries[::-1], "the entries are in another order"),
]


@pytest.mark.parametrize("case, entries, words", ENTRY_FAULTS, ids=[case[0] for case in ENTRY_FAULTS])
def test_verify_signed_names_a_planted_entry(publisher, signed, case, entries, words):
    assert_named(publisher, signed, entries(signed), words.format(relay=signed.relay))


def with_made_by(data, version):
    """The ZIP `data` with the first central directory entry's "version made
    by" set to `version`: the same size, the same entries."""
    at = data.index(b"PK\x01\x02") + 4
    return data[:at] + bytes([version]) + data[at + 1:]


@pytest.mark.parametrize("tail", [None, b"x" * 100, "made by"],
                         ids=["a ZIP comment", "bytes after its end", "another version made by"])
def test_verify_signed_names_bytes_that_the_zip_writer_does_not_make(publisher, signed, tail):
    planted = publisher.path("planted.zip")
    shutil.copy(signed.zip, planted)
    if tail is None:
        with zipfile.ZipFile(planted, "a") as archive:
            archive.comment = b"a comment"
    elif tail == "made by":
        with open(signed.zip, "rb") as good, open(planted, "wb") as out:
            data = good.read()
            out.write(with_made_by(data, data[data.index(b"PK\x01\x02") + 4] ^ 1))
    else:
        with open(planted, "ab") as out:
            out.write(tail)
    done = publisher.run_verify(planted, signed.unsigned_zip)
    assert done.returncode == 1 and \
        "its bytes are not those that the project's ZIP writer makes" in done.stdout, done.stdout


def local_header(data, name):
    """Where entry `name`'s local header in the ZIP `data` names it, and its entry."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(name)
    return info.header_offset + 30, info


def with_header_name(data, name, other):
    """The ZIP `data` with the local header of entry `name` naming `other`,
    a name of the same length."""
    at, _ = local_header(data, name)
    return data[:at] + other.encode() + data[at + len(other):]


def with_damaged_data(data, name):
    """The ZIP `data` with bytes in the middle of entry `name`'s compressed data changed."""
    at, info = local_header(data, name)
    middle = at + len(info.filename.encode()) + len(info.extra) + info.compress_size // 2
    return data[:middle] + bytes(byte ^ 0x55 for byte in data[middle:middle + 16]) + data[middle + 16:]


# (case, the damaged ZIP made of the signed one's bytes, the words for it):
# one sentence that names the file, and no traceback.
DAMAGED_ZIPS = [
    ("a local header that names another file",
     lambda s, data: with_header_name(data, s.relay.split("/")[0] + "/README.txt",
                                      s.relay.split("/")[0] + "/READNE.txt"),
     "is damaged: its entry"),
    ("damaged compressed data",
     lambda s, data: with_damaged_data(data, s.relay.split("/")[0] + "/README.txt"),
     "is damaged: its entry"),
    ("a ZIP cut short", lambda s, data: data[:10000], "cannot be read as a ZIP"),
]


@pytest.mark.parametrize("case, damage, words", DAMAGED_ZIPS, ids=[case[0] for case in DAMAGED_ZIPS])
def test_verify_signed_names_a_damaged_zip_in_one_sentence(publisher, signed, case, damage, words):
    planted = publisher.path("damaged.zip")
    with open(signed.zip, "rb") as good, open(planted, "wb") as out:
        out.write(damage(signed, good.read()))
    done = publisher.run_verify(planted, signed.unsigned_zip)
    said = (done.stdout + done.stderr).strip().splitlines()
    assert done.returncode == 1 and len(said) == 1 and words in said[0] and planted in said[0], \
        done.stdout + done.stderr


def test_a_zip_cut_short_is_refused_for_signing(publisher):
    build = publisher.build_copy("a ZIP cut short")
    relay_zip = os.path.join(build, publisher.zips[0])
    with open(relay_zip, "rb") as whole:
        data = whole.read()
    with open(relay_zip, "wb") as cut:
        cut.write(data[:10000])
    os.makedirs(os.path.join(build, "signed"))
    with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
        earlier.write("an earlier signing's\n")
    assert_refused(publisher, publisher.run_sign(build), "cannot be read as a ZIP", build)


def test_verify_signed_fails_an_unsigned_zip(publisher, signed):
    done = publisher.run_verify(signed.unsigned_zip, signed.unsigned_zip)
    assert done.returncode == 1 and "it is not signed" in done.stdout, done.stdout


def test_verify_signed_passes_another_signer_under_the_trusted_ca_and_names_it(publisher, signed):
    with zipfile.ZipFile(signed.unsigned_zip) as archive:
        rebuilt = {info.filename: archive.read(info) for info in archive.infolist()}
    entries = [entry[:3] + (signed_as(publisher, rebuilt[entry[0]], "second-chain.pem", "second.key")
                            if entry[0].endswith(".exe") else entry[3],)
               for entry in signed.entries]
    write_entries(publisher.path("second.zip"), entries)
    done = publisher.run_verify(publisher.path("second.zip"), signed.unsigned_zip)
    assert done.returncode == 0 and SECOND_SUBJECT in done.stdout \
        and publisher.fingerprint("second") in done.stdout, done.stdout


def test_verify_signed_says_in_a_few_lines_how_to_name_an_untrusted_root(publisher, signed):
    done = publisher.run_verify(signed.zip, signed.unsigned_zip, ca=False)
    assert done.returncode == 1 and len(done.stdout.strip().splitlines()) <= 6, done.stdout
    assert "--ca ROOT.pem" in done.stdout, done.stdout
    assert "no root certificate that this system trusts" in done.stdout, done.stdout


# Last: what the signed self-test takes --------------------------------------

def test_the_signed_zips_and_a_signed_broken_relay_are_left_for_the_selftest(publisher,
                                                                              signed_build):
    out = publisher.args.out
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(os.path.join(signed_build, "signed"), out)
    done = run(["osslsigncode", "sign", "-h", "sha256", "-certs", publisher.path("signer-chain.pem"),
                "-key", publisher.path("signer.key"), "-in", publisher.args.broken_relay,
                "-out", os.path.join(out, "broken-relay-signed.exe")])
    assert done.returncode == 0, done.stderr
