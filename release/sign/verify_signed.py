#!/usr/bin/env python3
"""Proves a signed download to be the unsigned one that this commit builds,
plus valid signatures:

  scripts/verify-signed [--ca BUNDLE.pem] SIGNED.zip UNSIGNED.zip

Both ZIPs must hold the same entries in the same order, with the same dates
and modes; every entry but the programs the same bytes; and each program of
the signed ZIP a valid Authenticode signature that, removed, leaves the
unsigned program byte for byte. The signatures are checked against the
certificates in BUNDLE.pem, by default the system's. Exits 0 and names the
signer, or 1 and names the entry that differs."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sign import SIGNED_PROGRAMS  # noqa: E402

SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"


def entries(path):
    with zipfile.ZipFile(path) as archive:
        return [(info, archive.read(info)) for info in archive.infolist()]


def signer_of(signed, unsigned, ca, work):
    """The signer's subject, or raises ValueError with what is wrong."""
    signed_path = os.path.join(work, "signed.exe")
    stripped_path = os.path.join(work, "stripped.exe")
    with open(signed_path, "wb") as exe:
        exe.write(signed)
    verified = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca,
                               "-in", signed_path], capture_output=True, text=True)
    said = verified.stdout + verified.stderr
    if "No signature found" in said:
        raise ValueError("it is not signed")
    if verified.returncode != 0:
        raise ValueError("its signature is not valid:\n" + said.strip())
    stripped = subprocess.run(["osslsigncode", "remove-signature", "-in", signed_path,
                               "-out", stripped_path], capture_output=True, text=True)
    if stripped.returncode != 0:
        raise ValueError("its signature could not be removed:\n" + stripped.stderr.strip())
    with open(stripped_path, "rb") as exe:
        if exe.read() != unsigned:
            raise ValueError("without its signature it is not the unsigned program")
    subject = re.search(r"Signer #0:\s*\n\s*Subject: *(.*)", said)
    return subject.group(1).strip() if subject else "an unnamed signer"


def differences(signed_zip, unsigned_zip, ca):
    """The signers, and what differs, entry by entry."""
    signed = entries(signed_zip)
    unsigned = entries(unsigned_zip)
    signed_names = [info.filename for info, _ in signed]
    unsigned_names = [info.filename for info, _ in unsigned]
    problems = [f"{name}: missing from the signed ZIP" for name in unsigned_names
                if name not in signed_names]
    problems += [f"{name}: in the signed ZIP only" for name in signed_names
                 if name not in unsigned_names]
    if not problems and signed_names != unsigned_names:
        problems.append("the entries are in another order: " + ", ".join(signed_names))
    signers = set()
    by_name = {info.filename: (info, data) for info, data in unsigned}
    with tempfile.TemporaryDirectory() as work:
        for info, data in signed:
            if info.filename not in by_name:
                continue
            original, original_data = by_name[info.filename]
            for field in ("date_time", "external_attr", "create_system", "compress_type"):
                if getattr(info, field) != getattr(original, field):
                    problems.append(f"{info.filename}: another {field}, {getattr(info, field)} "
                                    f"for {getattr(original, field)}")
            if os.path.basename(info.filename) in SIGNED_PROGRAMS:
                try:
                    signers.add(signer_of(data, original_data, ca, work))
                except ValueError as wrong:
                    problems.append(f"{info.filename}: {wrong}")
            elif data != original_data:
                problems.append(f"{info.filename}: other bytes")
    return signers, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ca", default=SYSTEM_CERTIFICATES,
                        help="the certificates that a signature must lead to")
    parser.add_argument("signed")
    parser.add_argument("unsigned")
    args = parser.parse_args()
    for path in (args.signed, args.unsigned):
        try:
            zipfile.ZipFile(path).close()
        except (OSError, zipfile.BadZipFile) as error:
            print(f"verify-signed: {path} cannot be read as a ZIP: {error}")
            return 1
    signers, problems = differences(args.signed, args.unsigned, args.ca)
    if not signers and not problems:
        problems.append("no program in it is signed")
    for problem in problems:
        print(f"{os.path.basename(args.signed)}: {problem}")
    if problems:
        print(f"verify-signed: {args.signed} is NOT {args.unsigned} plus valid signatures")
        return 1
    print(f"verify-signed: {args.signed} is {args.unsigned} plus valid signatures by "
          f"{', '.join(sorted(signers))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
