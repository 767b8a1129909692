"""Proves a signed download to be the unsigned one that this commit builds,
plus one valid signature on each program:

  scripts/verify-signed [--ca BUNDLE.pem]
                        [--crl LISTS [--crl LISTS ...] | --fetch-crl [--fetch-wait SECONDS]]
                        SIGNED.zip UNSIGNED.zip

Each program of the signed ZIP must be the rebuilt one with its own
signature put back on it, that signature exactly what the signer writes,
verified, and leading to a root in BUNDLE.pem, by default the system's;
and the whole signed ZIP must be what the project's ZIP writer makes of
the rebuilt ZIP's entries with those programs (proof.py). A time stamp
must verify too. Revocation is checked
for every certificate of the signer's and the time-stamping authority's
chains against its issuer's list: one in the files LISTS (PEM or DER), or
the one that the certificate names, fetched, with --fetch-crl (each waited
for SECONDS at most); else not at all, and the verdict says so. Exits
0 and names each signer with its certificate's SHA-256 fingerprint, which
can be compared with what the publisher announces, its time stamp, and
what was checked against which list; or 1 and names what differs."""

import argparse
import os
import sys
import tempfile

from release.sign.proof import NO_ROOT, SYSTEM_CERTIFICATES, DamagedZip, named, prove
from release.sign.revocation import add_checking_options, checking_asked


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ca", default=SYSTEM_CERTIFICATES,
                        help="the certificates that a signature must lead to")
    add_checking_options(parser)
    parser.add_argument("signed")
    parser.add_argument("unsigned")
    args = parser.parse_args()
    revocation, problem = checking_asked(args)
    if problem:
        print(f"verify-signed: {problem}")
        return 1
    with tempfile.TemporaryDirectory(prefix="itm-relay-verify-") as work:
        try:
            signers, problems = prove(args.signed, args.unsigned, work, revocation)
        except DamagedZip as damaged:
            print(f"verify-signed: {damaged}; download it, or build it, again")
            return 1
    trusted = "this system trusts" if args.ca == SYSTEM_CERTIFICATES else f"{args.ca} holds"
    for line in problems:
        if line.endswith(NO_ROOT):
            line = (f"{line.removesuffix(NO_ROOT)}its certificate leads to no root certificate "
                    f"that {trusted}: if the publisher gives you its root certificate, name it "
                    "with --ca ROOT.pem")
        print(f"{os.path.basename(args.signed)}: {line}")
    if problems:
        print(f"verify-signed: {args.signed} is NOT {args.unsigned} plus valid signatures")
        return 1
    print(f"verify-signed: {args.signed} is {args.unsigned} plus one valid signature on each "
          f"program, by {named(signers)}; {revocation.words()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
