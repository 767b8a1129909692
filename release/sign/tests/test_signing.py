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
from operator import setitem
import shutil
import socket
import struct
import sys
import zipfile

import pytest

import datetime
import hashlib

from release.sign.tests.publisher import (PIN, SECOND_SUBJECT, SOFTHSM_MODULE, SUBJECT,
                                          UNCLEARING_LISTS, run)
from asn1crypto import algos, cms, core, crl, parser, pem, tsp
from asn1crypto import x509 as asn1_x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from release.sign.proof import with_signature_of, with_table
from release.sign.sign import publish
from release.sign.signature import COUNTERSIGNATURE, RFC3161_TIME_STAMP as RFC3161, signature_bytes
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


def test_a_time_stamp_is_held_and_proved_with_its_authority_checked(publisher):
    """A stamp from an authority that names its list, as real ones do, is
    proved against the list given too."""
    stamped = publisher.build_copy("with a time stamp")
    done = publisher.run_sign(stamped, extra=["--timestamp", publisher.tsa_url,
                                              "--crl", publisher.path("ca-empty.crl")])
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
    assert proved.returncode == 0 and "by CN=itm-relay Test TSA" in proved.stdout, proved.stdout
    assert "by CN=itm-relay Test TSA" in done.stdout and \
        f"CN=itm-relay Test TSA against {publisher.path('ca-empty.crl')}" in done.stdout, done.stdout


def test_a_signer_under_an_intermediate_signs_with_each_list_up_the_chain_fetched(publisher):
    deep = publisher.build_copy("under an intermediate")
    done = publisher.run_sign(deep, cert="deep-chain.pem", key="deep.key", extra=["--fetch-crl"])
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().splitlines()[-1].startswith("signed by ") and \
        "revocation checked: CN=itm-relay Publisher under an intermediate against " \
        f"{publisher.lists_url}/intermediate.crl, CN=itm-relay Test Intermediate CA against " \
        f"{publisher.lists_url}/ca.crl:" in done.stdout, done.stdout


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
    assert not done.stdout, f"said it did what it did not: {done.stdout}"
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
# {strange_tsa}, {revoked_tsa} and {folder} stand for those URLs and the
# publisher's folder.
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
    ("a signer whose intermediate the root's list given revokes",
     dict(cert="deep-chain.pem", key="deep.key",
          extra=["--crl", "{folder}/ca-revokes-intermediate.crl",
                 "--crl", "{folder}/intermediate-empty.crl"]),
     "the certificate CN=itm-relay Test Intermediate CA in the chain of its certificate is revoked"),
    ("a signer whose intermediate the root's fetched list revokes",
     dict(cert="under-revoked-chain.pem", key="under-revoked.key", extra=["--fetch-crl"]),
     "the certificate CN=itm-relay Revoked Intermediate CA in the chain of its certificate is "
     "revoked"),
    ("a time-stamping authority that the root's fetched list revokes",
     dict(extra=["--timestamp", "{revoked_tsa}", "--fetch-crl"]),
     "its time stamp's authority is revoked (since "),
    ("no list given for a certificate up the chain",
     dict(cert="deep-chain.pem", key="deep.key", extra=["--crl", "{folder}/intermediate-empty.crl"]),
     "no revocation list from CN=itm-relay Test CA, which issued CN=itm-relay Test Intermediate "
     "CA, was given"),
    ("roots to trust in a file that is not there", dict(extra=["--ca", "{folder}/missing.pem"]),
     "there is no certificate file {folder}/missing.pem to trust"),
    ("a certificate file that holds a stranger's certificate too",
     dict(cert="signer-and-stranger-chain.pem"),
     "holds CN=A Stranger's CA, which is not in the chain of CN=itm-relay Test Publisher"),
    ("a certificate without the digitalSignature usage",
     dict(cert="without-digital-signature-chain.pem", key="without-digital-signature.key"),
     "its certificate's key usage lacks digitalSignature"),
    ("an RSA key of 1024 bits", dict(cert="weak-key-chain.pem", key="weak-key.key"),
     "its certificate has an RSA key of 1024 bits, where code signing takes 2048 bits at least"),
    ("a time-stamping server that answers a byte at a time",
     dict(extra=["--timestamp", "{trickling}", "--timestamp-wait", "2"]),
     "the time-stamping server {trickling} did not answer within 2"),
]


@pytest.mark.parametrize("case, options, words", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_a_bad_input_is_refused(publisher, unreachable, silent, case, options, words):
    places = dict(unreachable=unreachable, silent=silent, folder=publisher.folder,
                  strange_tsa=publisher.strange_tsa_url, revoked_tsa=publisher.revoked_tsa_url,
                  trickling=publisher.trickling_url)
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


class Signed:
    """A build's signed relay ZIP and its unsigned one, the signed ZIP's
    entries, the relay's name in them, and the relay as signed and as
    rebuilt."""

    def __init__(self, publisher, build):
        self.zip = os.path.join(build, "signed", publisher.zips[0])
        self.unsigned_zip = os.path.join(build, publisher.zips[0])
        self.relay = f"{publisher.args.name}/itm-relay.exe"
        with zipfile.ZipFile(self.zip) as archive:
            good = [(info, archive.read(info)) for info in archive.infolist()]
        with zipfile.ZipFile(self.unsigned_zip) as archive:
            self.rebuilt_relay = archive.read(self.relay)
        self.signed_relay = dict((info.filename, data) for info, data in good)[self.relay]
        self.entries = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data)
                        for info, data in good]


@pytest.fixture(scope="module")
def signed(publisher, signed_build):
    return Signed(publisher, signed_build)


@pytest.fixture(scope="module")
def signed_by(publisher):
    """Signed(signer, stamp): a build signed, without a network, by `signer`,
    time-stamped by the authority `stamp` (tsa, revoked_tsa) where given;
    each made once."""
    made = {}

    def signed_by(signer, stamp=None):
        if (signer, stamp) not in made:
            build = publisher.build_copy(f"signed by {signer}, stamped by {stamp}")
            extra = ["--timestamp", getattr(publisher, f"{stamp}_url")] if stamp else []
            done = publisher.run_sign(build, cert=f"{signer}-chain.pem", key=f"{signer}.key",
                                      extra=extra)
            assert done.returncode == 0 and "revocation not checked" in done.stdout, \
                f"signing as {signer} without a network: {done.stdout}{done.stderr}"
            made[signer, stamp] = Signed(publisher, build)
        return made[signer, stamp]
    return signed_by


def with_added(publisher, signed, *options):
    """The rebuilt relay with the signed one's signature, to which
    osslsigncode add has added what `options` say, outside what it signs."""
    source, made = publisher.path("add-from.exe"), publisher.path("added.exe")
    with open(source, "wb") as exe:
        exe.write(signed.signed_relay)
    if os.path.exists(made):
        os.remove(made)
    done = run(["osslsigncode", "add", *options, "-in", source, "-out", made])
    assert done.returncode == 0, done.stdout + done.stderr
    with open(made, "rb") as exe:
        return with_signature_of(exe.read(), signed.rebuilt_relay)


def with_table_length(exe, more):
    """The signed `exe` with its signature's entry `more` bytes longer than
    the table that holds it."""
    header = struct.unpack_from("<I", exe, 0x3c)[0] + 24
    directory = header + (112 if struct.unpack_from("<H", exe, header)[0] == 0x20b else 96)
    table, length = struct.unpack_from("<II", exe, directory + 4 * 8)
    return exe[:table] + struct.pack("<I", length + more) + exe[table + 4:]


def signed_as(publisher, data, chain, key, nest=False, **options):
    """`data` signed (again, with `nest`) with `chain` and `key`, as the
    signer signs, or with the `options` of sign_exe."""
    unsigned, planted = publisher.path("to-sign.exe"), publisher.path("planted.exe")
    with open(unsigned, "wb") as exe:
        exe.write(data)
    if os.path.exists(planted):
        os.remove(planted)
    publisher.sign_exe(unsigned, planted, chain, key, nest, **options)
    with open(planted, "rb") as exe:
        return exe.read()


def assert_named(publisher, signed, entries, words):
    planted = publisher.path("planted.zip")
    write_entries(planted, entries)
    done = publisher.run_verify(planted, signed.unsigned_zip)
    assert done.returncode == 1 and words in done.stdout, done.stdout + done.stderr


def signature_of(exe):
    return cms.ContentInfo.load(signature_bytes(exe))


def put_back(s, der, after=b""):
    """The rebuilt relay of `s` with the signature `der`, then the bytes
    `after`, as its one entry, padded and named as a signer does."""
    body = der + after
    body += bytes(-(8 + len(body)) % 8)
    return with_table(s.rebuilt_relay, struct.pack("<IHH", 8 + len(body), 0x0200, 0x0002) + body)


def edited(s, edit):
    """The rebuilt relay of `s` with its signature as `edit` leaves it."""
    info = signature_of(s.signed_relay)
    edit(info, info["content"]["signer_infos"][0])
    return put_back(s, info.dump())


def octets(size):
    """An OCTET STRING of `size` bytes of anything."""
    return core.OctetString(bytes(range(size))).dump()


def attribute(oid, *values):
    """An attribute of type `oid` with the encoded `values`."""
    return cms.CMSAttribute.load(parser.emit(0, 1, 16, core.ObjectIdentifier(oid).dump() +
                                             parser.emit(0, 1, 17, b"".join(values))))


def add_unsigned(signer_info, *attributes):
    signer_info["unsigned_attrs"] = cms.CMSAttributes([*(signer_info["unsigned_attrs"] or ()),
                                                       *attributes])


def token_of(signer_info):
    """The time-stamp token that `signer_info` carries, and its encoding."""
    value = signer_info["unsigned_attrs"][0]["values"][0]
    return cms.ContentInfo.load(value.dump()), value.dump()


def with_token(signer_info, edit):
    """`signer_info` with its token as `edit` leaves it. Its certificates
    keep their order, which asn1crypto would sort on writing the token
    again, unless the edit changed them."""
    token, _ = token_of(signer_info)
    held = [choice.dump() for choice in token["content"]["certificates"]]
    edit(token)
    if sorted(choice.dump() for choice in token["content"]["certificates"]) == sorted(held):
        token["content"]["certificates"] = cms.CertificateSet.load(
            parser.emit(0, 1, 17, b"".join(held)))
    signer_info["unsigned_attrs"] = cms.CMSAttributes([attribute(RFC3161, token.dump())])


def add_certificate(signed_data, publisher, name):
    with open(publisher.path(f"{name}.pem"), "rb") as text:
        _, _, der = pem.unarmor(text.read())
    signed_data["certificates"] = cms.CertificateSet(
        [*signed_data["certificates"], cms.CertificateChoices.load(der)])


def in_long_form(der):
    """`der`, whose outer length is in two bytes, with it in five."""
    return der[:1] + b"\x84" + len(der[4:]).to_bytes(4, "big") + der[4:]


def with_long_length_last(der):
    """`der` with the length of its last element, as deep as it goes, in one
    byte more than DER writes it, and each length around it made again:
    those bytes and where that element begins in them."""
    class_, method, tag, header, contents, _ = parser.parse(der)
    if method == 0:
        size = len(contents).to_bytes(4, "big").lstrip(b"\0")
        return header[:1] + bytes([0x80 | len(size) + 1]) + b"\0" + size + contents, 0
    elements, at = [], 0
    while at < len(contents):
        element = parser.parse(contents[at:])
        elements.append(contents[at:at + len(element[3]) + len(element[4])])
        at += len(elements[-1])
    last, offset = with_long_length_last(elements[-1])
    made = parser.emit(class_, method, tag, b"".join(elements[:-1]) + last)
    return made, len(made) - len(last) + offset


def padded_with(s, filler):
    """The rebuilt relay of `s` with its signature in a SEQUENCE sized to
    need 4 bytes of padding, and those 4 bytes `filler`."""
    der, extra = signature_of(s.signed_relay).dump(), 0
    while (8 + len(parser.emit(0, 1, 16, der + core.OctetString(bytes(extra)).dump()))) % 8 != 4:
        extra += 1
    body = parser.emit(0, 1, 16, der + core.OctetString(bytes(extra)).dump()) + filler
    return with_table(s.rebuilt_relay, struct.pack("<IHH", 8 + len(body), 0x0200, 0x0002) + body)


def with_entry_kind(s, revision):
    der = signature_of(s.signed_relay).dump()
    body = der + bytes(-(8 + len(der)) % 8)
    return with_table(s.rebuilt_relay, struct.pack("<IHH", 8 + len(body), revision, 0x0002) + body)


def big_version():
    """A version of 200 bytes."""
    return cms.CMSVersion(int.from_bytes(b"\x01" + bytes(199), "big"))


def with_second_digest(signed_data):
    """`signed_data` with a second digest algorithm, whose parameters carry 64 KiB of text."""
    signed_data["digest_algorithms"] = cms.DigestAlgorithms([
        *signed_data["digest_algorithms"],
        algos.DigestAlgorithm.load(parser.emit(0, 1, 16, core.ObjectIdentifier(
            "2.16.840.1.101.3.4.2.3").dump() + core.OctetString(b"not signed " * 5958).dump()))])


def forged_root(publisher):
    """The trusted root's certificate with its signature's bits made text:
    the same name, key and key identifier."""
    root = asn1_certificate(publisher, "ca")
    length = len(root["signature_value"].native)
    root["signature_value"] = (b"text in place of the signature " * 20)[:length]
    return cms.CertificateChoices({"certificate": root})


def with_forged_root(signed_data, publisher):
    """`signed_data` with the forged copy of the root in the root's place."""
    root = asn1_certificate(publisher, "ca").dump()
    signed_data["certificates"] = cms.CertificateSet(
        [forged_root(publisher) if choice.dump() == cms.CertificateChoices(
            {"certificate": asn1_x509.Certificate.load(root)}).dump() else choice
         for choice in signed_data["certificates"]])


def add_choice(signed_data, choice):
    signed_data["certificates"] = cms.CertificateSet([*signed_data["certificates"], choice])


def reversed_attributes(signer_info):
    signer_info["signed_attrs"] = cms.CMSAttributes.load(parser.emit(0, 1, 17, b"".join(
        attribute.dump() for attribute in reversed(list(signer_info["signed_attrs"])))))


def asn1_certificate(publisher, name):
    with open(publisher.path(f"{name}.pem"), "rb") as text:
        return asn1_x509.Certificate.load(pem.unarmor(text.read())[2])


def private_key(publisher, name):
    with open(publisher.path(f"{name}.key"), "rb") as text:
        return serialization.load_pem_private_key(text.read(), None)


def signer_info_by(publisher, name, attributes):
    """A SignerInfo of the certificate `name` that signs `attributes` with its key."""
    certificate = asn1_certificate(publisher, name)
    return cms.SignerInfo({
        "version": "v1", "sid": cms.SignerIdentifier({"issuer_and_serial_number": {
            "issuer": certificate.issuer, "serial_number": certificate.serial_number}}),
        "digest_algorithm": {"algorithm": "sha256"}, "signed_attrs": attributes,
        "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
        "signature": private_key(publisher, name).sign(attributes.dump(), padding.PKCS1v15(),
                                                       hashes.SHA256())})


def token_by(publisher, name, stamped, root="ca"):
    """An RFC 3161 token that stamps the signature value `stamped`, as an
    authority writes one, but signed with the key of the certificate
    `name`, whatever it is for, and carrying it and its `root`."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    info = tsp.TSTInfo({"version": "v1", "policy": "1.2.3.4.1", "serial_number": 7,
                        "gen_time": now, "message_imprint": {
                            "hash_algorithm": {"algorithm": "sha256"},
                            "hashed_message": hashlib.sha256(stamped).digest()}}).dump()
    attributes = cms.CMSAttributes([
        {"type": "content_type", "values": ["tst_info"]},
        {"type": "signing_time", "values": [cms.Time({"utc_time": now})]},
        {"type": "message_digest", "values": [hashlib.sha256(info).digest()]}])
    return cms.ContentInfo({"content_type": "signed_data", "content": {
        "version": "v3", "digest_algorithms": [{"algorithm": "sha256"}],
        "encap_content_info": {"content_type": "tst_info",
                               "content": core.ParsableOctetString(info)},
        "certificates": [asn1_certificate(publisher, name), asn1_certificate(publisher, root)],
        "signer_infos": [signer_info_by(publisher, name, attributes)]}})


def stamped_by(p, s, name, stamped=None, root="ca"):
    """The relay of `s` time-stamped by a token that `name` signs, under
    `root`, of its own signature value or of `stamped`."""
    def stamp(_, signer):
        token = token_by(p, name, stamped or signer["signature"].native, root)
        add_unsigned(signer, attribute(RFC3161, token.dump()))
    return edited(s, stamp)


def transplanted(p, s):
    """The relay of `s` with a valid time stamp of another signature."""
    return stamped_by(p, s, "tsa", stamped=b"another signature's value")


def countersigned(p, s):
    """The relay of `s` with a valid PKCS#9 countersignature by the time-stamping
    authority, whose certificate joins the signature's."""
    def countersign(info, signer):
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        attributes = cms.CMSAttributes([
            {"type": "content_type", "values": ["data"]},
            {"type": "signing_time", "values": [cms.Time({"utc_time": now})]},
            {"type": "message_digest",
             "values": [hashlib.sha256(signer["signature"].native).digest()]}])
        add_unsigned(signer, attribute(COUNTERSIGNATURE,
                                       signer_info_by(p, "tsa", attributes).dump()))
        add_choice(info["content"], cms.CertificateChoices(
            {"certificate": asn1_certificate(p, "tsa")}))
    return edited(s, countersign)


def with_token_signature_broken(signer_info):
    def broken(token):
        inner = token["content"]["signer_infos"][0]
        value = bytearray(inner["signature"].native)
        value[10] ^= 1
        inner["signature"] = bytes(value)
    with_token(signer_info, broken)


# (case, the relay of the planted ZIP made of the publisher, the signed ZIP
# and a time-stamped one, the words for it)
RELAY_FAULTS = [
    ("one changed byte in the exe's code", lambda p, s, t: flipped(s.signed_relay, 0x500),
     "its bytes are not those that its signature signs"),
    ("bytes after the signature", lambda p, s, t: s.signed_relay + bytes(64),
     "its signature is not at the end of the file"),
    ("a signature table of another length", lambda p, s, t: with_table_length(s.signed_relay, 8),
     "its table of signatures is damaged"),
    ("a broken signature", lambda p, s, t: flipped(s.signed_relay, len(s.signed_relay) - 200),
     "its signature does not verify"),
    ("one changed byte in the PE checksum field",
     lambda p, s, t: flipped(s.signed_relay, struct.unpack_from("<I", s.signed_relay, 0x3c)[0] + 88),
     "it is not the rebuilt program with its own signature put back on it"),
    ("a second signature from a CA that --ca does not hold",
     lambda p, s, t: signed_as(p, s.signed_relay, "strange-chain.pem", "strange.key", nest=True),
     "it carries 2 signatures"),
    ("a second signature by another signer under the trusted CA",
     lambda p, s, t: signed_as(p, s.signed_relay, "second-chain.pem", "second.key", nest=True),
     "it carries 2 signatures"),
    ("a blob among the signature's unauthenticated attributes, put back on the rebuilt exe",
     lambda p, s, t: with_added(p, s, "-addUnauthenticatedBlob"),
     "its signature carries 1.3.6.1.4.1.42921.1.2.1 among its unauthenticated attributes"),
    ("a time stamp from an authority under another root, added after signing",
     lambda p, s, t: stamped_by(p, s, "strange-tsa", root="stranger"),
     "its time stamp does not verify"),
    ("another program of the same size, validly signed",
     lambda p, s, t: signed_as(p, flipped(s.rebuilt_relay, 0x500), "signer-chain.pem", "signer.key"),
     "it is not the rebuilt program with its own signature put back on it"),
    ("an unauthenticated attribute of a type that is near a time stamp's",
     lambda p, s, t: edited(s, lambda _, signer: add_unsigned(
         signer, attribute("1.2.840.113549.1.9.60", octets(120)))),
     "its signature carries 1.2.840.113549.1.9.60 among its unauthenticated attributes"),
    ("an unauthenticated attribute of a type near Microsoft's time stamp",
     lambda p, s, t: edited(s, lambda _, signer: add_unsigned(
         signer, attribute("1.3.6.1.4.1.311.3.3.10", octets(120)))),
     "its signature carries 1.3.6.1.4.1.311.3.3.10 among its unauthenticated attributes"),
    ("a countersignature of 64 bytes of anything beside a time stamp",
     lambda p, s, t: edited(t, lambda _, signer: add_unsigned(
         signer, attribute(COUNTERSIGNATURE, octets(64)))),
     "its signature carries 2 unauthenticated attributes"),
    ("a time stamp's attribute that holds anything",
     lambda p, s, t: edited(s, lambda _, signer: add_unsigned(signer, attribute(RFC3161, octets(64)))),
     "its time stamp (1.3.6.1.4.1.311.3.3.1) does not parse as an RFC 3161 token"),
    ("a second value in the time stamp's attribute",
     lambda p, s, t: edited(t, lambda _, signer: setitem(
         signer, "unsigned_attrs",
         cms.CMSAttributes([attribute(RFC3161, token_of(signer)[1], token_of(signer)[1])]))),
     "its time stamp's attribute holds 2 values"),
    ("an unauthenticated attribute in the time stamp's own signer",
     lambda p, s, t: edited(t, lambda _, signer: with_token(signer, lambda token: add_unsigned(
         token["content"]["signer_infos"][0], attribute("1.2.840.113549.1.9.60", octets(64))))),
     "its time stamp is not as RFC 3161 and RFC 5652 allow: its "
     "SignedData.signerInfos[0].unsignedAttrs is there, where none belongs"),
    ("a stranger's root among the signature's certificates",
     lambda p, s, t: edited(s, lambda info, _: add_certificate(info["content"], p, "stranger")),
     "its signature carries the certificate CN=A Stranger's CA, which no chain of it uses"),
    ("a stranger's root among the time stamp's certificates",
     lambda p, s, t: edited(t, lambda _, signer: with_token(
         signer, lambda token: add_certificate(token["content"], p, "stranger"))),
     "its time stamp carries the certificate CN=A Stranger's CA, which no chain of it uses"),
    ("a revocation list inside the signature",
     lambda p, s, t: edited(s, lambda info, _: setitem(info["content"], "crls", [
         crl.CertificateList.load(open(p.path("ca-empty.der"), "rb").read())])),
     "its signature is not as a signer writes it: its SignedData.crls is there, where none "
     "belongs"),
    ("a second signer",
     lambda p, s, t: edited(s, lambda info, signer: setitem(info["content"], "signer_infos",
                                                         [signer, signer])),
     "its signature has 2 signers"),
    ("the signature's outer length not in DER",
     lambda p, s, t: put_back(s, in_long_form(signature_of(s.signed_relay).dump())),
     "its signature is not in DER (at byte 0 of it)"),
    ("128 bytes inside the signature's entry, after the signature",
     lambda p, s, t: put_back(s, signature_of(s.signed_relay).dump(), bytes(128)),
     "its signature's entry holds bytes after the signature that nothing signs"),
    ("padding of the right length that is not zeros",
     lambda p, s, t: padded_with(s, b"\x01\x02\x03\x04"),
     "its signature's entry holds bytes after the signature that nothing signs (4 of them)"),
    ("an entry that says it is shorter than its table",
     lambda p, s, t: with_table_length(s.signed_relay, -8), "its table of signatures is damaged"),
    ("an entry of revision 1.0", lambda p, s, t: with_entry_kind(s, 0x0100),
     "its table of signatures holds no Authenticode signature (revision 0x0100"),
    ("a length deep inside the signature longer than DER writes it",
     lambda p, s, t: put_back(s, with_long_length_last(signature_of(s.signed_relay).dump())[0]),
     "its signature is not in DER (at byte {deep} of it)"),
    ("a second digest algorithm, with 64 KiB of text as its parameters",
     lambda p, s, t: edited(s, lambda info, _: with_second_digest(info["content"])),
     "its signature is not as a signer writes it: its SignedData.digestAlgorithms has 2 "
     "entries, not 1"),
    ("a second digest algorithm in the time stamp, with 64 KiB of text",
     lambda p, s, t: edited(t, lambda _, signer: with_token(
         signer, lambda token: with_second_digest(token["content"]))),
     "its time stamp is not as RFC 3161 and RFC 5652 allow: its SignedData.digestAlgorithms has "
     "2 entries, not 1"),
    ("a SignedData version of 200 bytes",
     lambda p, s, t: edited(s, lambda info, _: setitem(info["content"], "version", big_version())),
     "its signature is not as a signer writes it: its SignedData.version is an integer of 200 "
     "bytes, not v1"),
    ("a SignerInfo version of 200 bytes",
     lambda p, s, t: edited(s, lambda _, signer: setitem(signer, "version", big_version())),
     "its signature is not as a signer writes it: its SignedData.signerInfos[0].version is an "
     "integer of 200 bytes, not v1"),
    ("a copy of the trusted root whose signature is text, among the signature's certificates",
     lambda p, s, t: edited(s, lambda info, _: add_choice(info["content"], forged_root(p))),
     "its signature carries a second certificate named CN=itm-relay Test CA, which does not "
     "verify as the one of its chain"),
    ("a copy of the trusted root whose signature is text, in the root's place",
     lambda p, s, t: edited(s, lambda info, _: with_forged_root(info["content"], p)),
     "its signature carries the certificate CN=itm-relay Test CA, which no chain of it uses"),
    ("a copy of the trusted root whose signature is text, among the time stamp's certificates",
     lambda p, s, t: edited(t, lambda _, signer: with_token(
         signer, lambda token: add_choice(token["content"], forged_root(p)))),
     "its time stamp carries a second certificate named CN=itm-relay Test CA, which does not "
     "verify as the one of its chain"),
    ("signed attributes out of DER's order",
     lambda p, s, t: edited(s, lambda _, signer: reversed_attributes(signer)),
     "its signature's signed attributes are not in DER's order, where a signer sorts them"),
    ("a time stamp that stamps another signature of the program",
     lambda p, s, t: transplanted(p, s),
     "its time stamp stamps another signature: its imprint is not the digest of this "
     "signature's value"),
    ("a time stamp signed with the signer's own certificate",
     lambda p, s, t: stamped_by(p, s, "signer"),
     "its time stamp is signed with its own signer's certificate, not by a time-stamping "
     "authority"),
    ("a time stamp signed with a certificate that is not for time stamping",
     lambda p, s, t: stamped_by(p, s, "server"),
     "its time stamp is signed by CN=itm-relay Test Web Server, whose certificate is not for "
     "time stamping"),
    ("a time stamp whose authority's usage is not critical",
     lambda p, s, t: stamped_by(p, s, "tsa-not-critical"),
     "its time stamp is signed by CN=itm-relay TSA whose usage is not critical, whose extended "
     "key usage is not marked critical, as RFC 3161 requires"),
    ("a time stamp whose own signature is broken",
     lambda p, s, t: edited(t, lambda _, signer: with_token_signature_broken(signer)),
     "its time stamp's signature does not verify with its certificate's key"),
    ("a time stamp with two signers",
     lambda p, s, t: edited(t, lambda _, signer: with_token(signer, lambda token: setitem(
         token["content"], "signer_infos", [*token["content"]["signer_infos"]] * 2))),
     "its time stamp has 2 signers"),
    ("a valid PKCS#9 countersignature", lambda p, s, t: countersigned(p, s),
     "its time stamp is a PKCS#9 countersignature, which the signer does not make"),
    ("a SHA-1 digest of the program",
     lambda p, s, t: signed_as(p, s.rebuilt_relay, "signer-chain.pem", "signer.key", digest="sha1"),
     "its digest of itm-relay is made with sha1, where code signing takes SHA-256 or stronger"),
    ("an MD5 digest of the program",
     lambda p, s, t: signed_as(p, s.rebuilt_relay, "signer-chain.pem", "signer.key", digest="md5"),
     "its digest of itm-relay is made with md5, where code signing takes SHA-256 or stronger"),
]


@pytest.mark.parametrize("case, relay, words", RELAY_FAULTS, ids=[case[0] for case in RELAY_FAULTS])
def test_verify_signed_names_a_planted_relay(publisher, signed, signed_by, case, relay, words):
    data = relay(publisher, signed, signed_by("signer", "tsa"))
    entries = [entry[:3] + (data if entry[0] == signed.relay else entry[3],)
               for entry in signed.entries]
    deep = with_long_length_last(signature_of(signed.signed_relay).dump())[1]
    assert_named(publisher, signed, entries, f"{signed.relay}: {words.format(deep=deep)}")


def test_a_trusted_time_stamp_added_after_signing_is_named(publisher, signed):
    data = stamped_by(publisher, signed, "tsa")
    planted = publisher.path("stamped-after.zip")
    write_entries(planted, [entry[:3] + (data if entry[0] == signed.relay else entry[3],)
                            for entry in signed.entries])
    done = publisher.run_verify(planted, signed.unsigned_zip)
    assert done.returncode == 0 and "time-stamped " in done.stdout and \
        "by CN=itm-relay Test TSA" in done.stdout, done.stdout + done.stderr


# Why each list of the CA that cannot clear a certificate by itself cannot.
UNCLEARING_WORDS = {
    "delta": "is a delta list, which does not by itself clear a certificate",
    "only-ca": "covers CA certificates only (its issuing distribution point)",
    "critical": "has a critical extension that is not understood (1.3.6.1.4.1.55555.1)",
    "future": "is not valid until "}
# (case, the signer and time-stamping authority of the signed ZIP,
# verify-signed's options, its status, its words); {folder}, {lists},
# {refused} and {silent} stand for the publisher's folder and where its
# lists lie.
REVOCATION = [
    ("a list that revokes the signer", ("signer",), ["--crl", "{folder}/ca-revokes-signer.crl"], 1,
     "its certificate is revoked (since "),
    ("a list that does not", ("signer",), ["--crl", "{folder}/ca-empty.crl"], 0,
     "revocation checked: CN=itm-relay Test Publisher against {folder}/ca-empty.crl"),
    ("no list", ("signer",), [], 0, "revocation not checked: name the CAs' lists with --crl FILE"),
    ("a file that is no list", ("signer",), ["--crl", "{folder}/garbage.pem"], 1,
     "{folder}/garbage.pem holds no revocation list, in PEM or in DER"),
    ("a list in DER", ("signer",), ["--crl", "{folder}/ca-empty.der"], 0,
     "CN=itm-relay Test Publisher against {folder}/ca-empty.der"),
    ("an expired list", ("signer",), ["--crl", "{folder}/ca-expired.crl"], 1,
     "the revocation list in {folder}/ca-expired.crl expired on "),
    ("a list from another CA", ("signer",), ["--crl", "{folder}/stranger-empty.crl"], 1,
     "no revocation list from CN=itm-relay Test CA, which issued CN=itm-relay Test Publisher, was "
     "given ({folder}/stranger-empty.crl is from CN=A Stranger's CA)"),
    ("a list in its issuer's name that another key signed", ("signer",),
     ["--crl", "{folder}/ca-forged.crl"], 1,
     "{folder}/ca-forged.crl names CN=itm-relay Test CA as its issuer, but was not signed with "
     "its key"),
    ("a root's list given that revokes the intermediate", ("deep",),
     ["--crl", "{folder}/ca-revokes-intermediate.crl", "--crl", "{folder}/intermediate-empty.crl"],
     1, "the certificate CN=itm-relay Test Intermediate CA in the chain of its certificate is "
     "revoked"),
    ("the intermediate's list not given", ("deep",), ["--crl", "{folder}/ca-empty.crl"], 1,
     "no revocation list from CN=itm-relay Test Intermediate CA, which issued CN=itm-relay "
     "Publisher under an intermediate, was given"),
    ("both lists in one file", ("deep",), ["--crl", "{folder}/ca-and-intermediate.crl"], 0,
     "revocation checked: CN=itm-relay Publisher under an intermediate against "
     "{folder}/ca-and-intermediate.crl, CN=itm-relay Test Intermediate CA against "
     "{folder}/ca-and-intermediate.crl"),
    ("both lists fetched", ("deep",), ["--fetch-crl"], 0,
     "revocation checked: CN=itm-relay Publisher under an intermediate against "
     "{lists}/intermediate.crl, CN=itm-relay Test Intermediate CA against {lists}/ca.crl"),
    ("a root's fetched list that revokes the intermediate", ("under-revoked",), ["--fetch-crl"], 1,
     "the certificate CN=itm-relay Revoked Intermediate CA in the chain of its certificate is "
     "revoked (since "),
    ("a time stamp's authority that names its list", ("signer", "tsa"),
     ["--crl", "{folder}/ca-empty.crl"], 0,
     "CN=itm-relay Test Publisher against {folder}/ca-empty.crl, CN=itm-relay Test TSA against "
     "{folder}/ca-empty.crl"),
    ("a time stamp's authority that the list given revokes", ("signer", "tsa"),
     ["--crl", "{folder}/ca-revokes-tsa.crl"], 1, "its time stamp's authority is revoked (since "),
    ("a time stamp's authority that its fetched list revokes", ("signer", "revoked_tsa"),
     ["--fetch-crl"], 1, "its time stamp's authority is revoked (since "),
    ("a list that cannot be fetched", ("refused-list",), ["--fetch-crl"], 1,
     "the revocation list at {refused}/ca.crl could not be fetched"),
    ("a list that never comes", ("silent-list",), ["--fetch-crl", "--fetch-wait", "2"], 1,
     "the revocation list at {silent}/ca.crl did not come within 2 s"),
    ("a web page for a list", ("page-list",), ["--fetch-crl"], 1,
     "what came from {lists}/page.html is no revocation list (it is text/html"),
    ("roots to trust in a file that is not there", ("signer",), ["--ca", "{folder}/missing.pem"],
     1, "there is no certificate file {folder}/missing.pem to trust"),
    ("roots to trust in a file that holds none", ("signer",), ["--ca", "{folder}/garbage.pem"],
     1, "{folder}/garbage.pem holds no PEM certificate to trust"),
    ("two lists of one issuer, both clearing it", ("signer",),
     ["--crl", "{folder}/older.crl", "--crl", "{folder}/ca-empty.crl"], 0,
     "revocation checked: CN=itm-relay Test Publisher against {folder}/ca-empty.crl"),
    ("two lists of one issuer, the newer revoking", ("signer",),
     ["--crl", "{folder}/ca-older-and-newer.crl"], 1,
     "its certificate is revoked (since "),
    ("a fetched list from another CA", ("stranger-list",), ["--fetch-crl"], 1,
     "the revocation list at {lists}/stranger.crl is from CN=A Stranger's CA, not from "
     "CN=itm-relay Test CA, which issued CN=itm-relay Publisher whose list is a stranger's"),
    ("a list that comes a byte at a time", ("trickling-list",),
     ["--fetch-crl", "--fetch-wait", "2"], 1,
     "the revocation list at {trickling}/ca.crl did not come within 2 s"),
    *((f"a list given that is {words}", ("signer",), ["--crl", f"{{folder}}/ca-{kind}.crl"], 1,
       f"no revocation list can clear CN=itm-relay Test Publisher: the revocation list in "
       f"{{folder}}/ca-{kind}.crl {UNCLEARING_WORDS[kind]}")
      for kind, words in UNCLEARING_LISTS.items()),
    *((f"a list fetched that is {words}", (f"{kind}-list",), ["--fetch-crl"], 1,
       f"no revocation list can clear CN=itm-relay Publisher whose list is {kind}: the "
       f"revocation list at {{lists}}/ca-{kind}.crl {UNCLEARING_WORDS[kind]}")
      for kind, words in UNCLEARING_LISTS.items()),
]


@pytest.mark.parametrize("case, made, options, status, words", REVOCATION,
                         ids=[case[0] for case in REVOCATION])
def test_verify_signed_says_what_it_checked(publisher, signed_by, case, made, options, status,
                                            words):
    places = dict(folder=publisher.folder, lists=publisher.lists_url,
                  refused=f"http://127.0.0.1:{publisher.refused.getsockname()[1]}",
                  silent=f"http://127.0.0.1:{publisher.silent.getsockname()[1]}",
                  trickling=publisher.trickling_url)
    signed = signed_by(*made)
    done = publisher.run_verify(signed.zip, signed.unsigned_zip,
                                extra=[word.format(**places) for word in options])
    said = done.stdout.strip().splitlines()
    # What was checked is the verdict's last line; what is wrong leads it.
    assert done.returncode == status and any(
        words.format(**places) in line for line in (said[-1:] if status == 0 else said)) \
        and not done.stderr and "BIO routines" not in done.stdout, done.stdout + done.stderr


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
                                for e in s.entries], "{relay}: another date, 2001-01-01 00:00:00 for "),
    ("another mode", lambda s: [(e[0], e[1], 0 if e[0] == s.relay else e[2], e[3])
                                for e in s.entries], "{relay}: another mode, -rw-r--r-- for -rwxr-xr-x"),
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
    ("no file", lambda s, data: None, "there is no file"),
]


@pytest.mark.parametrize("case, damage, words", DAMAGED_ZIPS, ids=[case[0] for case in DAMAGED_ZIPS])
def test_verify_signed_names_a_damaged_zip_in_one_sentence(publisher, signed, case, damage, words):
    planted = publisher.path("damaged.zip")
    if os.path.exists(planted):
        os.remove(planted)
    with open(signed.zip, "rb") as good:
        damaged = damage(signed, good.read())
    if damaged is not None:
        with open(planted, "wb") as out:
            out.write(damaged)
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
    entries = [entry[:3] + (signed_as(publisher, rebuilt[entry[0]], "second-chain.pem", "second.key",
                                      program=os.path.basename(entry[0])[:-len(".exe")])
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
    shutil.copytree(os.path.join(signed_build, "signed"), out, symlinks=True)
    done = run(["osslsigncode", "sign", "-h", "sha256", "-certs", publisher.path("signer-chain.pem"),
                "-key", publisher.path("signer.key"), "-in", publisher.args.broken_relay,
                "-out", os.path.join(out, "broken-relay-signed.exe")])
    assert done.returncode == 0, done.stderr
