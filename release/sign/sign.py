#!/usr/bin/env python3
"""Signs the programs in a build's Windows ZIPs with the publisher's key and
writes the signed ZIPs, under the same names, and their checksum file into
BUILD/signed/:

  SIGN_PIN=... scripts/sign --cert CERT.pem --key KEY [--pkcs11-module MODULE.so]
                            [--timestamp URL] BUILD

itm-relay.exe and itm-relay-tests.exe get an Authenticode signature (SHA-256,
by osslsigncode); every other entry, the order, the dates and the modes stay
as in the unsigned ZIP. The signing time is the ZIPs' date, the commit's, so
that without a time stamp the same build and key give the same bytes.
CERT.pem holds the signer's certificate first, then any certificates that
lead to a root. KEY is a PEM key file or a PKCS#11 URI (pkcs11:token=...;
object=...), which needs the token's module. The PIN (or a PEM key's pass
phrase) comes from SIGN_PIN or the terminal, and reaches osslsigncode
through a pipe: never a command line, the output or a file. --timestamp
adds an RFC 3161 time stamp from that server, without which the signature
stops being valid when the certificate expires. Nothing is written unless
every step worked."""

import argparse
import calendar
import getpass
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "zip"))
from reproducible_zip import write_entries, write_sums  # noqa: E402

SIGNED_PROGRAMS = ("itm-relay.exe", "itm-relay-tests.exe")


class Refused(Exception):
    """Bad input, with words for the publisher."""


def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def check_certificate(cert):
    if not os.path.isfile(cert):
        raise Refused(f"there is no certificate file {cert}")
    if not os.access(cert, os.R_OK):
        raise Refused(f"the certificate file {cert} cannot be read")
    subject = openssl("x509", "-in", cert, "-noout", "-subject", "-nameopt", "oneline")
    if subject is None:
        raise Refused(f"{cert} holds no PEM certificate")
    usage = openssl("x509", "-in", cert, "-noout", "-ext", "extendedKeyUsage") or ""
    if "Code Signing" not in usage:
        raise Refused(f"the certificate in {cert} is not for code signing: its extended key "
                      "usage does not name Code Signing")
    return subject.strip().removeprefix("subject=").strip()


def key_needs_pin(key, module):
    if key.startswith("pkcs11:"):
        if not module:
            raise Refused("a PKCS#11 key needs its token's module: --pkcs11-module MODULE.so")
        if not os.path.isfile(module):
            raise Refused(f"there is no PKCS#11 module {module}")
        return True
    if not os.path.isfile(key) or not os.access(key, os.R_OK):
        raise Refused(f"the key file {key} is not there or cannot be read")
    with open(key, "rb") as pem:
        return b"ENCRYPTED" in pem.read()


def the_pin():
    if "SIGN_PIN" in os.environ:
        return os.environ["SIGN_PIN"]
    try:
        with open("/dev/tty"):
            pass
    except OSError:
        raise Refused("the key needs a PIN: set SIGN_PIN, or run this on a terminal") from None
    return getpass.getpass("PIN: ")


def zips_of(build):
    found = sorted(glob.glob(os.path.join(glob.escape(build), "itm-relay-*-windows-*.zip")))
    if not found:
        raise Refused(f"{build} holds no itm-relay-*-windows-*.zip: make them first with "
                      "cpack --preset windows-x64 (or windows-x86)")
    return found


# osslsigncode's words for what the publisher can mend, and what to say.
OSSLSIGNCODE_FAULTS = (
    ("PIN incorrect", "the token refused the PIN"),
    ("key values mismatch", "the key does not match the certificate"),
    ("bad decrypt", "the pass phrase does not open the key"),
    ("Failed to read key", "the key could not be read"),
)


def osslsigncode_sign(args, pin, unsigned, signed, signing_time):
    command = ["osslsigncode", "sign", "-h", "sha256", "-certs", args.cert, "-key", args.key,
               "-time", str(signing_time), "-in", unsigned, "-out", signed]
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
        done = subprocess.run(command, capture_output=True, text=True, pass_fds=fds, timeout=300)
    finally:
        for fd in fds:
            os.close(fd)
    if done.returncode == 0:
        return
    said = done.stdout + done.stderr
    for words, meaning in OSSLSIGNCODE_FAULTS:
        if words in said:
            raise Refused(meaning)
    if args.timestamp and ("timestamp" in said.lower() or "curl" in said.lower()):
        raise Refused(f"the time-stamping server {args.timestamp} gave no time stamp")
    raise Refused("osslsigncode could not sign " + os.path.basename(unsigned) + ":\n" +
                  (said.replace(pin, "****") if pin else said).strip())


def sign_zip(args, pin, unsigned_zip, signed_zip, work):
    with zipfile.ZipFile(unsigned_zip) as archive:
        infos = archive.infolist()
        entries = []
        for info in infos:
            data = archive.read(info)
            if os.path.basename(info.filename) in SIGNED_PROGRAMS:
                unsigned = os.path.join(work, "unsigned.exe")
                signed = os.path.join(work, "signed.exe")
                with open(unsigned, "wb") as exe:
                    exe.write(data)
                if os.path.exists(signed):
                    os.remove(signed)  # osslsigncode overwrites no file
                osslsigncode_sign(args, pin, unsigned, signed, calendar.timegm(info.date_time))
                with open(signed, "rb") as exe:
                    data = exe.read()
                print(f"signed {os.path.basename(unsigned_zip)}: {info.filename}")
            entries.append((info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data))
    write_entries(signed_zip, entries)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, help="the signer's certificate and its chain, PEM")
    parser.add_argument("--key", required=True, help="a PEM key file or a pkcs11: URI")
    parser.add_argument("--pkcs11-module", help="the token's PKCS#11 module, for a pkcs11: key")
    parser.add_argument("--timestamp", help="an RFC 3161 time-stamping server's URL")
    parser.add_argument("build", help="the build folder that holds the ZIPs")
    args = parser.parse_args()
    try:
        subject = check_certificate(args.cert)
        pin = the_pin() if key_needs_pin(args.key, args.pkcs11_module) else None
        zips = zips_of(args.build)
        if not shutil.which("osslsigncode"):
            raise Refused("osslsigncode is not installed (Debian's package osslsigncode)")
        # Everything goes into a folder of its own first, which takes the
        # place of signed/ only once all of it is there.
        partial = tempfile.mkdtemp(prefix="signed.partial-", dir=args.build)
        try:
            work = os.path.join(partial, "work")
            os.mkdir(work)
            made = []
            for unsigned_zip in zips:
                made.append(os.path.join(partial, os.path.basename(unsigned_zip)))
                sign_zip(args, pin, unsigned_zip, made[-1], work)
            shutil.rmtree(work)
            package = os.path.basename(min(zips, key=len))[:-len(".zip")]
            write_sums(os.path.join(partial, package + "-SHA256SUMS"), made)
            signed = os.path.join(args.build, "signed")
            shutil.rmtree(signed, ignore_errors=True)
            os.replace(partial, signed)
        except BaseException:
            shutil.rmtree(partial, ignore_errors=True)
            raise
    except Refused as refusal:
        print(f"sign: {refusal}; nothing was written", file=sys.stderr)
        return 1
    print(f"signed by {subject}: {signed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
