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

from release.sign.tests.publisher import PIN, SECOND_SUBJECT, SOFTHSM_MODULE, SUBJECT, run
from asn1crypto import cms, core, crl, parser, pem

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
                 "-TSA-CAfile", publisher.path("ca.pem"), "-ignore-crl", "-in", exe])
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
]


@pytest.mark.parametrize("case, options, words", BAD_INPUTS, ids=[case[0] for case in BAD_INPUTS])
def test_a_bad_input_is_refused(publisher, unreachable, silent, case, options, words):
    places = dict(unreachable=unreachable, silent=silent, folder=publisher.folder,
                  strange_tsa=publisher.strange_tsa_url, revoked_tsa=publisher.revoked_tsa_url)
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
    token, _ = token_of(signer_info)
    edit(token)
    signer_info["unsigned_attrs"] = cms.CMSAttributes([attribute(RFC3161, token.dump())])


def add_certificate(signed_data, publisher, name):
    with open(publisher.path(f"{name}.pem"), "rb") as text:
        _, _, der = pem.unarmor(text.read())
    signed_data["certificates"] = cms.CertificateSet(
        [*signed_data["certificates"], cms.CertificateChoices.load(der)])


def in_long_form(der):
    """`der`, whose outer length is in two bytes, with it in five."""
    return der[:1] + b"\x84" + len(der[4:]).to_bytes(4, "big") + der[4:]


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
     lambda p, s, t: with_added(p, s, *stamp_by(p, "strange-tsa")), "its time stamp does not verify"),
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
     "its time stamp carries unauthenticated attributes of its own"),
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
     "its signature carries revocation lists"),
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
]


@pytest.mark.parametrize("case, relay, words", RELAY_FAULTS, ids=[case[0] for case in RELAY_FAULTS])
def test_verify_signed_names_a_planted_relay(publisher, signed, signed_by, case, relay, words):
    data = relay(publisher, signed, signed_by("signer", "tsa"))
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
        "by CN=itm-relay Test TSA" in done.stdout, done.stdout + done.stderr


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
]


@pytest.mark.parametrize("case, made, options, status, words", REVOCATION,
                         ids=[case[0] for case in REVOCATION])
def test_verify_signed_says_what_it_checked(publisher, signed_by, case, made, options, status,
                                            words):
    places = dict(folder=publisher.folder, lists=publisher.lists_url,
                  refused=f"http://127.0.0.1:{publisher.refused.getsockname()[1]}",
                  silent=f"http://127.0.0.1:{publisher.silent.getsockname()[1]}")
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
    shutil.copytree(os.path.join(signed_build, "signed"), out, symlinks=True)
    done = run(["osslsigncode", "sign", "-h", "sha256", "-certs", publisher.path("signer-chain.pem"),
                "-key", publisher.path("signer.key"), "-in", publisher.args.broken_relay,
                "-out", os.path.join(out, "broken-relay-signed.exe")])
    assert done.returncode == 0, done.stderr
