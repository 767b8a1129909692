"""The proof that a signed ZIP is the rebuilt, unsigned one plus one valid
Authenticode signature on each program, which verify-signed gives anyone
and the signer runs before it publishes anything:

- each signed program is, byte for byte, the rebuilt program with the
  signed one's own signature put back on it, as osslsigncode's
  attach-signature puts it, so that nothing else in it may differ, its PE
  checksum field included;
- it carries exactly one signature, which osslsigncode verifies against the
  certificates given, and which names the signer and its certificate; its
  time stamp, where it has one, verifies too, and is named; revocation is
  checked against the list given, or the lists that the certificates name
  where they are to be fetched, or not at all, and the verdict says which;
- the whole signed ZIP is, byte for byte, what the project's ZIP writer makes
  of the rebuilt ZIP's entries with those programs in place: their order,
  names, dates and modes, and no comment or bytes after its end."""

import os
import re
import struct
import subprocess
import zipfile
import zlib

from release.zip.reproducible_zip import write_entries

SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
NO_ROOT = "its certificate leads to no root certificate that is trusted here"
# OpenSSL's words for why a certificate chain does not verify, and ours.
CHAIN_FAULTS = (
    ("certificate has expired", "its certificate has expired"),
    ("certificate is not yet valid", "its certificate is not yet valid"),
    ("unable to get local issuer certificate", NO_ROOT),
    ("unable to get issuer certificate", NO_ROOT),
    ("self-signed certificate in certificate chain", NO_ROOT),
    ("self signed certificate in certificate chain", NO_ROOT),
    ("self-signed certificate", NO_ROOT),
    ("self signed certificate", NO_ROOT),
    ("unsupported certificate purpose", "its certificate is not for code signing"),
    ("certificate revoked", "its certificate is revoked"),
)

# osslsigncode's words for what it found wrong with a program's signature,
# and ours, which lead the verdict before any count of signatures.
SIGNATURE_FAULTS = (
    ("Ignoring PE signature not at the end of the file",
     "its signature is not at the end of the file, where Windows looks for it"),
    ("Corrupted attribute certificate table", "its table of signatures is damaged"),
    ("MISMATCH!!!", "its bytes are not those that its signature signs"),
)


class Revocation:
    """How revocation is checked: against the PEM list in `crl`, against the
    lists that the certificates name, fetched within `wait` seconds where
    `fetch`, or not at all."""

    def __init__(self, crl, fetch, wait):
        self.crl, self.fetch, self.wait = crl, fetch, wait

    def options(self):
        if self.crl:
            return ["-CRLfile", self.crl, "-ignore-cdp"]
        return [] if self.fetch else ["-ignore-crl"]

    def words(self):
        if self.crl:
            return f"revocation checked against {self.crl}"
        if self.fetch:
            return "revocation checked against the lists that the certificates name, fetched"
        return ("revocation not checked: name the CA's list with --crl FILE, or fetch the "
                "lists that the certificates name with --fetch-crl")

    def revoked_when(self, serial):
        """When the list given revoked the certificate with `serial`, or ""."""
        if not self.crl:
            return ""
        shown = subprocess.run(["openssl", "crl", "-in", self.crl, "-noout", "-text"],
                               capture_output=True, text=True).stdout
        found = re.search(r"Serial Number: *0*" + serial.lstrip("0") +
                          r"\s*\n\s*Revocation Date: *(.+)", shown, re.I)
        return found.group(1).strip() if found else ""


def add_revocation_options(parser):
    """The options with which both tools are told how to check revocation."""
    checked = parser.add_mutually_exclusive_group()
    checked.add_argument("--crl", help="a PEM revocation list to check the signer against")
    checked.add_argument("--fetch-crl", action="store_true",
                         help="check against the revocation lists that the certificates name")
    parser.add_argument("--fetch-wait", type=float, default=30,
                        help="seconds to wait for the lists that --fetch-crl fetches, for each program")


def revocation_asked(args):
    """The Revocation that the options ask for, and what is wrong with the
    list that --crl names, in words, or None."""
    problem = None
    if args.crl and (not os.path.isfile(args.crl) or not os.access(args.crl, os.R_OK)):
        problem = f"there is no revocation list {args.crl} that can be read"
    elif args.crl and subprocess.run(["openssl", "crl", "-in", args.crl, "-noout"],
                                     capture_output=True).returncode:
        problem = (f"{args.crl} holds no PEM revocation list (a DER one becomes PEM with "
                   "openssl crl)")
    return Revocation(args.crl, args.fetch_crl, args.fetch_wait), problem


class NotProven(Exception):
    """What is wrong with a program's signature: `cause`, in words, and the
    lines of osslsigncode's that name it."""

    def __init__(self, cause, detail=()):
        super().__init__(cause)
        self.cause = cause
        self.detail = list(detail)


def is_program(name):
    """Every program that a ZIP holds is signed, and nothing else."""
    return name.endswith(".exe")


def osslsigncode(*args, timeout=120):
    return subprocess.run(["osslsigncode", *args], capture_output=True, text=True,
                          timeout=timeout)


def time_stamp_of(said):
    """The time stamp that osslsigncode's verify output shows, in words, or
    NotProven where it shows one that does not verify."""
    if "Timestamp Server Signature verification: failed" in said:
        raise NotProven("its time stamp does not verify against the certificates given, so it "
                        "would not keep the signature valid past its certificate",
                        [line.strip() for line in said.splitlines()
                         if line.strip().startswith("Error:")][:1])
    when = re.search(r"Timestamp time: *(.+)", said)
    authority = re.search(r"Timestamp verified using:(?:.*\n)*?\s*Signer #0:\s*\n\s*Subject: *(.*)",
                          said)
    if not when:
        return "not time-stamped"
    return (f"time-stamped {when.group(1).strip()} by "
            f"{authority.group(1).strip() if authority else 'an authority that it does not name'}")


def why_not_verified(said):
    """The cause that osslsigncode's verify output names, and its lines that
    name it, without OpenSSL's error codes."""
    lines = []
    for line in said.splitlines():
        found = re.search(r"(?:Verify error|Error): *(.+)", line)
        if found and found.group(1).strip() not in lines:
            lines.append(found.group(1).strip())
    for words, cause in CHAIN_FAULTS:
        if any(words in line for line in lines):
            return cause, lines
    return "its signature does not verify", lines or said.strip().splitlines()[-3:]


# The unauthenticated attributes that a signature may carry: a time stamp,
# as a PKCS#9 countersignature or as Authenticode's RFC 3161 token, which
# osslsigncode verifies. Any other lies outside what the signature signs.
TIME_STAMPS = ("1.2.840.113549.1.9.6", "1.3.6.1.4.1.311.3.3.1")


def unauthenticated_attributes(exe_path, work):
    """The objects of the unauthenticated attributes of the program's
    signature, as OpenSSL names them."""
    pem = os.path.join(work, "signature.pem")
    if os.path.exists(pem):
        os.remove(pem)
    osslsigncode("extract-signature", "-pem", "-in", exe_path, "-out", pem)
    printed = subprocess.run(["openssl", "pkcs7", "-in", pem, "-print"], capture_output=True)
    lines = printed.stdout.decode(errors="replace").splitlines()
    found = []
    for at, line in enumerate(lines):
        if line.strip() == "unauth_attr:":
            depth = len(line) - len(line.lstrip())
            for attribute in lines[at + 1:]:
                indent = len(attribute) - len(attribute.lstrip())
                if indent <= depth:
                    break
                if indent == depth + 4 and attribute.strip().startswith("object:"):
                    named = attribute.strip()[len("object:"):].strip()
                    found.append(re.sub(r"^undefined \((.*)\)$", r"\1", named))
    return found


def certificate_of(exe_path, serial, work):
    """The SHA-256 fingerprint of the certificate with `serial` that the
    program's signature carries."""
    pem = os.path.join(work, "signature.pem")
    if os.path.exists(pem):
        os.remove(pem)
    osslsigncode("extract-signature", "-pem", "-in", exe_path, "-out", pem)
    listed = subprocess.run(["openssl", "pkcs7", "-in", pem, "-print_certs"], capture_output=True,
                            text=True)
    for certificate in re.findall(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----",
                                  listed.stdout, re.S):
        shown = subprocess.run(["openssl", "x509", "-noout", "-serial", "-fingerprint", "-sha256"],
                               input=certificate, capture_output=True, text=True).stdout
        found = re.search(r"serial=(\w+)", shown)
        if found and found.group(1).lstrip("0").upper() == serial.lstrip("0").upper():
            return re.search(r"Fingerprint=([0-9A-F:]+)", shown).group(1)
    return "unknown"


def signer_of(data, ca, work, revocation):
    """(subject, fingerprint, time stamp) of the one valid signature that the
    program `data` carries; raises NotProven with what is wrong."""
    path = os.path.join(work, "signed.exe")
    with open(path, "wb") as exe:
        exe.write(data)
    try:
        verified = osslsigncode("verify", "-CAfile", ca, "-TSA-CAfile", ca,
                                *revocation.options(), "-in", path,
                                timeout=revocation.wait if revocation.fetch else 120)
    except subprocess.TimeoutExpired:
        raise NotProven(f"the revocation lists that its certificates name did not come within "
                        f"{revocation.wait} s") from None
    said = verified.stdout + verified.stderr
    # osslsigncode 2.9 spells it "Faild".
    unfetched = re.search(r"Fail(?:e)?d to get CRL from (\S+)", said)
    if unfetched:
        raise NotProven(f"the revocation list at {unfetched.group(1)} could not be fetched",
                        [unfetched.group(0)])
    for words, cause in SIGNATURE_FAULTS:
        if words in said:
            raise NotProven(cause, [line.strip() for line in said.splitlines() if words in line])
    if "No signature found" in said:
        raise NotProven("it is not signed")
    signatures = len(re.findall(r"^Signature Index:", said, re.M))
    if signatures != 1:
        raise NotProven(f"it carries {signatures} signatures, where a signer makes one")
    signer = re.search(r"Signer #0:\s*\n\s*Subject: *(.*)\n(?:.*\n)*?\s*Serial *: *(\w+)", said)
    if verified.returncode != 0 or "Signature verification: ok" not in said:
        cause, lines = why_not_verified(said)
        when = revocation.revoked_when(signer.group(2)) if signer else ""
        raise NotProven(cause + (f" (since {when})" if when else ""), lines)
    stamp = time_stamp_of(said)
    unsigned = [attribute for attribute in unauthenticated_attributes(path, work)
                if not any(oid in attribute for oid in TIME_STAMPS)]
    if unsigned:
        raise NotProven(f"its signature carries {', '.join(unsigned)} among its unauthenticated "
                        "attributes, bytes that nothing signs, where only a time stamp may be")
    if not signer:
        raise NotProven("osslsigncode names no signer for it", said.strip().splitlines()[-3:])
    return signer.group(1).strip(), certificate_of(path, signer.group(2), work), stamp


def pe_fields(data):
    """Where a PE file keeps its checksum, and its certificate table's entry."""
    header = struct.unpack_from("<I", data, 0x3c)[0]
    optional = header + 24
    pe32 = struct.unpack_from("<H", data, optional)[0] == 0x10b
    return header + 88, optional + (96 if pe32 else 112) + 4 * 8


def pe_checksum(data, field):
    """The PE checksum of `data`, whose own checksum is at `field`."""
    words = data[:field] + bytes(4) + data[field + 4:] + bytes(len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", words):
        total += word
        total = (total & 0xffff) + (total >> 16)
    return (total + len(data)) & 0xffffffff


def with_signature_of(signed, rebuilt):
    """The rebuilt program with the certificate table of `signed` put back
    on it as attach-signature puts one: at the next 8-byte boundary, named
    in its header, with the checksum made again. Done here, as
    attach-signature would fetch the revocation lists that it names."""
    try:
        offset, size = struct.unpack_from("<II", signed, pe_fields(signed)[1])
        made = bytearray(rebuilt + bytes(-len(rebuilt) % 8))
        checksum, table_entry = pe_fields(made)
        struct.pack_into("<II", made, table_entry, len(made), size)
    except struct.error:
        return None
    made += signed[offset:offset + size]
    struct.pack_into("<I", made, checksum, pe_checksum(bytes(made), checksum))
    return bytes(made)


class DamagedZip(Exception):
    """A ZIP that cannot be read whole, named with what is wrong, in words."""


def entries(path):
    """Each entry of the ZIP at `path` with its bytes, or DamagedZip."""
    try:
        archive = zipfile.ZipFile(path)
    except (OSError, zipfile.BadZipFile) as error:
        raise DamagedZip(f"{path} cannot be read as a ZIP ({error}): it is cut short, or "
                         "no ZIP") from None
    with archive:
        read = []
        for info in archive.infolist():
            try:
                read.append((info, archive.read(info)))
            except (OSError, EOFError, zipfile.BadZipFile, zlib.error) as error:
                raise DamagedZip(f"{path} is damaged: its entry {info.filename} cannot be read "
                                 f"({error})") from None
    return read


def entry_differences(signed, rebuilt):
    """What differs, entry by entry, but the programs' bytes, in words."""
    signed_names = [info.filename for info, _ in signed]
    rebuilt_names = [info.filename for info, _ in rebuilt]
    problems = [f"{name}: missing from the signed ZIP" for name in rebuilt_names
                if name not in signed_names]
    problems += [f"{name}: in the signed ZIP only" for name in signed_names
                 if name not in rebuilt_names]
    if not problems and signed_names != rebuilt_names:
        problems.append("the entries are in another order: " + ", ".join(signed_names))
    by_name = {info.filename: (info, data) for info, data in rebuilt}
    for info, data in signed:
        if info.filename not in by_name:
            continue
        original, original_data = by_name[info.filename]
        for field in ("date_time", "external_attr", "create_system", "compress_type"):
            if getattr(info, field) != getattr(original, field):
                problems.append(f"{info.filename}: another {field}, {getattr(info, field)} "
                                f"for {getattr(original, field)}")
        if not is_program(info.filename) and data != original_data:
            problems.append(f"{info.filename}: other bytes")
    return problems


def prove(signed_zip, rebuilt_zip, ca, work, revocation):
    """The signers, as {(subject, fingerprint, time stamp): [program, ...]},
    and the problems, each a (line, detail lines) pair; no problems is the
    proof."""
    signed, rebuilt = entries(signed_zip), entries(rebuilt_zip)
    signed_by_name = {info.filename: data for info, data in signed}
    signers, problems, made = {}, [], []
    for info, data in rebuilt:
        if is_program(info.filename) and info.filename in signed_by_name:
            signed_data = signed_by_name[info.filename]
            try:
                signer = signer_of(signed_data, ca, work, revocation)
            except NotProven as wrong:
                problems.append((f"{info.filename}: {wrong.cause}", wrong.detail))
                continue
            signers.setdefault(signer, []).append(info.filename)
            data = with_signature_of(signed_data, data)
            if data != signed_data:
                problems.append((f"{info.filename}: it is not the rebuilt program with its own "
                                 "signature put back on it", []))
        made.append((info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data))
    problems += [(line, []) for line in entry_differences(signed, rebuilt)]
    if not problems and not signers:
        problems.append(("no program in it is signed", []))
    if not problems:
        remade = os.path.join(work, "remade.zip")
        write_entries(remade, made)
        with open(remade, "rb") as one, open(signed_zip, "rb") as other:
            if one.read() != other.read():
                problems.append(("its bytes are not those that the project's ZIP writer makes "
                                 "of its entries, as with a comment or bytes after its end", []))
    return signers, problems


def named(signers):
    """The signers in words, each with its certificate's fingerprint and
    its time stamp."""
    return "; ".join(f"{subject} (certificate SHA-256 fingerprint {fingerprint}), {stamp}"
                     for subject, fingerprint, stamp in sorted(signers))
