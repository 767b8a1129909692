"""Signs the programs in a build's Windows ZIPs with the publisher's key and
writes the signed ZIPs, under the same names, and their checksum file into
BUILD/signed/:

  SIGN_PIN=... scripts/sign --cert CERT.pem --key KEY [--pkcs11-module MODULE.so]
                            [--timestamp URL [--timestamp-wait SECONDS]] [--ca BUNDLE.pem]
                            [--crl LISTS [--crl LISTS ...] | --fetch-crl [--fetch-wait SECONDS]]
                            BUILD

Only the build's own package is signed, the one that its CPackConfig.cmake
names (itm-relay-VERSION-windows-ARCH.zip and its self-test's ZIP), whatever
else lies in the folder. itm-relay.exe and itm-relay-tests.exe get an
Authenticode signature (SHA-256, by osslsigncode) that names the program;
every other entry, the order, the dates and the modes stay as in the
unsigned ZIP. The signing time is the ZIPs' date, the commit's. CERT.pem
holds the signer's certificate first, then the certificates that lead to a
root. KEY is a PEM key file or a PKCS#11 URI (pkcs11:token=...;object=...),
which needs the token's module. The PIN (or a PEM key's pass phrase) comes
from SIGN_PIN or the terminal, and reaches osslsigncode through a pipe:
never a command line, the output or a file. --timestamp adds an RFC 3161
time stamp from that server, waited for SECONDS at most for each program
(--help gives the default), without which the signature stops being valid when the
certificate expires.

What was signed is proven as verify-signed proves it (proof.py), against
the system's root certificates or BUNDLE.pem, before anything is
published: what would not verify is refused, with the reason, and so is a
time stamp that does not verify. Revocation is checked for every
certificate of the signer's and the time-stamping authority's chains
against its issuer's list: one in the files LISTS (PEM or DER), or the one
that the certificate names, fetched with --fetch-crl (each waited for
SECONDS at most); else not at all, so that signing needs no network.
The last line says what was checked against which list. The new signed/
takes the old one's place only then, and the old one is back as it was if
that fails. Nothing is written, and nothing said done, unless every step
worked."""

import argparse
import calendar
import errno
import getpass
import os
import re
import shutil
import subprocess
import sys
import tempfile

from asn1crypto import pem
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID

from release.sign.proof import (NO_ROOT, SYSTEM_CERTIFICATES, DamagedZip, entries, is_program,
                                named, prove)
from release.sign.revocation import add_checking_options, checking_asked
from release.sign.signature import chain_of, name_of
from release.zip.reproducible_zip import write_entries, write_sums


class Refused(Exception):
    """Bad input, with words for the publisher."""


def check_certificate(cert):
    """The signer's certificate, the first in `cert`, and the certificates
    of the file, which must be its chain."""
    if not os.path.isfile(cert):
        raise Refused(f"there is no certificate file {cert}")
    if not os.access(cert, os.R_OK):
        raise Refused(f"the certificate file {cert} cannot be read")
    with open(cert, "rb") as text:
        data = text.read()
    try:
        certificates = [x509.load_der_x509_certificate(der) for kind, _, der in
                        (pem.unarmor(data, multiple=True) if pem.detect(data) else ())
                        if kind == "CERTIFICATE"]
    except ValueError:
        certificates = []
    if not certificates:
        raise Refused(f"{cert} holds no PEM certificate")
    signer = certificates[0]
    try:
        usage = signer.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usage = []
    if ExtendedKeyUsageOID.CODE_SIGNING not in usage:
        raise Refused(f"the certificate in {cert} is not for code signing: its extended key "
                      "usage does not name Code Signing")
    chain = chain_of(signer, certificates[1:])
    for certificate in certificates:
        if certificate not in chain:
            raise Refused(f"{cert} holds {name_of(certificate)}, which is not in the chain of "
                          f"{name_of(signer)}: give the signer's certificate and those that "
                          "lead from it to a root, and no other")
    return certificates


def chain_for_osslsigncode(certificates, folder):
    """The certificates in a file of `folder`, the signer's first and each
    then the issuer of the one before, as proof.py takes them from
    osslsigncode 2.5, which keeps the file's order (2.9 sorts them)."""
    path = os.path.join(folder, "chain.pem")
    with open(path, "wb") as out:
        for certificate in chain_of(certificates[0], certificates[1:]):
            out.write(certificate.public_bytes(serialization.Encoding.PEM))
    return path


def key_needs_pin(key, module):
    if key.startswith("pkcs11:"):
        if not module:
            raise Refused("a PKCS#11 key needs its token's module: --pkcs11-module MODULE.so")
        if not os.path.isfile(module):
            raise Refused(f"there is no PKCS#11 module {module}")
        return True
    if not os.path.isfile(key) or not os.access(key, os.R_OK):
        raise Refused(f"the key file {key} is not there or cannot be read")
    # PKCS#8's "ENCRYPTED PRIVATE KEY" and the older "Proc-Type: 4,ENCRYPTED".
    with open(key, "rb") as pem:
        return b"ENCRYPTED" in pem.read()


def the_pin():
    if "SIGN_PIN" in os.environ:
        if not os.environ["SIGN_PIN"]:
            raise Refused("SIGN_PIN is set, but empty: set it to the PIN (or the key's pass "
                          "phrase), or unset it to be asked on the terminal")
        return os.environ["SIGN_PIN"]
    try:
        with open("/dev/tty"):
            pass
    except OSError:
        raise Refused("the key needs a PIN: set SIGN_PIN, or run this on a terminal") from None
    return getpass.getpass("PIN: ")


def package_zips(build):
    """The build's own ZIPs, as its CPack configuration names them, and the
    package's name."""
    config = os.path.join(build, "CPackConfig.cmake")
    try:
        with open(config) as text:
            name = re.search(r'set\(CPACK_PACKAGE_FILE_NAME "([^"]+)"\)', text.read()).group(1)
    except (OSError, AttributeError):
        raise Refused(f"{build} is no Windows build folder that names its package (no "
                      f"CPACK_PACKAGE_FILE_NAME in {config}): configure it with cmake --preset "
                      "windows-x64 (or windows-x86)") from None
    zips = [os.path.join(build, name + end) for end in (".zip", "-selftest.zip")]
    if not os.path.isfile(zips[0]):
        raise Refused(f"{build} holds no {name}.zip: make it first with cpack --preset "
                      "windows-x64 (or windows-x86)")
    return name, [path for path in zips if os.path.isfile(path)]


# osslsigncode's words for what the publisher can mend, and what to say.
OSSLSIGNCODE_FAULTS = (
    ("PIN incorrect", "the token refused the PIN"),
    ("key values mismatch", "the key does not match the certificate"),
    ("key type mismatch", "the key does not match the certificate: they are of other kinds"),
    ("bad decrypt", "the pass phrase does not open the key"),
)


def osslsigncode_sign(args, chain, pin, unsigned, signed, signing_time):
    command = ["osslsigncode", "sign", "-h", "sha256", "-certs", chain, "-key", args.key,
               "-n", os.path.basename(unsigned)[:-len(".exe")], "-time", str(signing_time),
               "-in", unsigned, "-out", signed]
    if args.pkcs11_module:
        command += ["-pkcs11module", args.pkcs11_module]
    if args.timestamp:
        command += ["-ts", args.timestamp]
    fds = []
    if pin is not None:
        read_end, write_end = os.pipe()
        os.write(write_end, pin.encode())
        os.close(write_end)
        fds = [read_end]
        command += ["-readpass", f"/dev/fd/{read_end}"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, pass_fds=fds,
                              timeout=args.timestamp_wait if args.timestamp else 300)
    except subprocess.TimeoutExpired:
        raise Refused(f"the time-stamping server {args.timestamp} did not answer within "
                      f"{args.timestamp_wait} s" if args.timestamp
                      else "osslsigncode did not end within 300 s") from None
    finally:
        for fd in fds:
            os.close(fd)
    if done.returncode == 0:
        return
    # osslsigncode says a full disk in OpenSSL's words, if at all.
    if shutil.disk_usage(os.path.dirname(signed)).free < os.path.getsize(unsigned):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), args.build)
    said = done.stdout + done.stderr
    for words, meaning in OSSLSIGNCODE_FAULTS:
        if words in said:
            raise Refused(meaning)
    for pattern, meaning in ((r"Unable to load module (.*)", "{} is no PKCS#11 module that can "
                              "be loaded"),
                             (r"The private key was not found at:? *(.*)", "the token holds no "
                              "key at {}: check the token and object that the URI names"),
                             (r"(Failed to read key.*)", "the key could not be read: {}")):
        found = re.search(pattern, said)
        if found:
            raise Refused(meaning.format(found.group(1).strip()))
    if args.timestamp and ("timestamp" in said.lower() or "curl" in said.lower()):
        raise Refused(f"the time-stamping server {args.timestamp} gave no time stamp")
    raise Refused("osslsigncode could not sign " + os.path.basename(unsigned) + ":\n" +
                  (said.replace(pin, "****") if pin else said).strip())


def sign_zip(args, chain, pin, unsigned_zip, signed_zip, work):
    """Signs the programs of `unsigned_zip` into `signed_zip`; what was
    signed, in words."""
    try:
        read = entries(unsigned_zip)
    except DamagedZip as damaged:
        raise Refused(f"{damaged}: make it again with cpack") from None
    made, done = [], []
    for info, data in read:
        if is_program(info.filename):
            unsigned = os.path.join(work, os.path.basename(info.filename))
            signed = os.path.join(work, "signed.exe")
            with open(unsigned, "wb") as exe:
                exe.write(data)
            if os.path.exists(signed):
                os.remove(signed)  # osslsigncode overwrites no file
            osslsigncode_sign(args, chain, pin, unsigned, signed, calendar.timegm(info.date_time))
            with open(signed, "rb") as exe:
                data = exe.read()
            done.append(f"signed {os.path.basename(unsigned_zip)}: {info.filename}")
        made.append((info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data))
    write_entries(signed_zip, made)
    return done


def proven(made, zips, ca, work, revocation):
    """The signers of what was made, proven as verify-signed proves it."""
    signers = {}
    trusted = "this system's" if ca == SYSTEM_CERTIFICATES else f"those in {ca}"
    for signed_zip, unsigned_zip in zip(made, zips):
        found, problems = prove(signed_zip, unsigned_zip, work, revocation)
        for line in problems:
            if line.endswith(NO_ROOT):
                line = (f"{line.removesuffix(NO_ROOT)}its certificate leads to no root "
                        f"certificate among {trusted}: the certificate file must hold every "
                        "certificate between the signer's and a trusted root (--ca names "
                        "the roots to trust)")
            raise Refused("what was signed would not verify: " + line)
        signers.update(found)
    return signers


def publish(partial, signed):
    """Puts `partial` in the place of `signed`: the old folder aside first,
    back as it was if the new one cannot take its place, and removed only
    once it has."""
    aside = None
    if os.path.lexists(signed):
        aside = tempfile.mkdtemp(prefix="signed.earlier-", dir=os.path.dirname(signed))
        os.rmdir(aside)
        os.rename(signed, aside)
    try:
        os.rename(partial, signed)
    except OSError:
        if aside:
            os.rename(aside, signed)
        raise
    if aside:
        shutil.rmtree(aside, onerror=lambda *_: None)
        if os.path.lexists(aside):
            print(f"sign: the earlier signed/ could not be removed whole; what is left of it "
                  f"is in {aside}", file=sys.stderr)


def in_words(error, build):
    """An OSError of reading or writing the build folder, in one sentence."""
    where = error.filename or build
    if error.errno == errno.ENOSPC:
        return f"there is no room left on the disk that holds {where}: free some and sign again"
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return (f"the build folder {build} cannot be written to ({error.strerror}): sign in a "
                "build folder that can")
    return f"{where}: {error.strerror}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="the signer's certificate and its chain, PEM")
    parser.add_argument("--key", required=True, help="a PEM key file or a pkcs11: URI")
    parser.add_argument("--pkcs11-module", help="the token's PKCS#11 module, for a pkcs11: key")
    parser.add_argument("--timestamp", help="an RFC 3161 time-stamping server's URL")
    parser.add_argument("--timestamp-wait", type=float, default=60,
                        help="seconds to wait for the time-stamping server, for each program "
                        "(default %(default)g)")
    parser.add_argument("--ca", default=SYSTEM_CERTIFICATES,
                        help="the root certificates that the signatures must lead to")
    add_checking_options(parser)
    parser.add_argument("build", help="the build folder that holds the ZIPs")
    args = parser.parse_args()
    partial, done = None, []
    try:
        revocation, problem = checking_asked(args)
        if problem:
            raise Refused(problem)
        certificates = check_certificate(args.cert)
        pin = the_pin() if key_needs_pin(args.key, args.pkcs11_module) else None
        name, zips = package_zips(args.build)
        if not shutil.which("osslsigncode"):
            raise Refused("osslsigncode is not installed (Debian's package osslsigncode)")
        # Everything goes into a folder of its own first, which takes the
        # place of signed/ only once all of it is there and proven.
        partial = tempfile.mkdtemp(prefix="signed.partial-", dir=args.build)
        work = os.path.join(partial, "work")
        os.mkdir(work)
        chain = chain_for_osslsigncode(certificates, work)
        made = [os.path.join(partial, os.path.basename(path)) for path in zips]
        for unsigned_zip, signed_zip in zip(zips, made):
            done += sign_zip(args, chain, pin, unsigned_zip, signed_zip, work)
        signers = proven(made, zips, args.ca, work, revocation)
        shutil.rmtree(work)
        write_sums(os.path.join(partial, name + "-SHA256SUMS"), made)
        signed = os.path.join(args.build, "signed")
        publish(partial, signed)
        partial = None
    except Refused as refusal:
        print(f"sign: {refusal}; nothing was written", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"sign: {in_words(error, args.build)}; nothing was written", file=sys.stderr)
        return 1
    finally:
        if partial:
            shutil.rmtree(partial, ignore_errors=True)
    print("\n".join(done))
    print(f"signed by {named(signers)}; {revocation.words()}: {signed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
