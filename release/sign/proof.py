"""The proof that a signed ZIP is the rebuilt, unsigned one plus one valid
Authenticode signature on each program, which verify-signed gives anyone
and the signer runs before it publishes anything:

- each signed program is, byte for byte, the rebuilt program with the
  signed one's own signature put back on it, as osslsigncode's
  attach-signature puts it, so that nothing else in it may differ, its PE
  checksum field included;
- that signature is exactly what the signer writes for that program, and
  verifies (signature.py), its chain and its time stamp's lead to a root
  given, each certificate valid when it signed (path_validation.py), and
  revocation is checked up both chains (revocation.py); the verdict names
  the signer, its certificate and its time stamp, and says how revocation
  was checked;
- the whole signed ZIP is, byte for byte, what the project's ZIP writer makes
  of the rebuilt ZIP's entries with those programs in place: their order,
  names, dates and modes, and no comment or bytes after its end."""

import datetime
import os
import stat
import zipfile
import zlib

import pefile

from release.sign import path_validation
from release.sign.signature import SECURITY, NotProven, Signature, certificate_table, name_of
from release.zip.reproducible_zip import write_entries

SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
NO_ROOT = "its certificate leads to no root certificate that is trusted here"


def is_program(name):
    """Every program that a ZIP holds is signed, and nothing else."""
    return name.endswith(".exe")


def chain_refused(refusal, role, chain):
    """OpenSSL's refusal of the chain of `role` in words."""
    certificate = chain[min(refusal.depth, len(chain) - 1)]
    whose = ("its certificate" if refusal.depth == 0 else
             f"the certificate {name_of(certificate)} in the chain of its certificate")
    if refusal.code == path_validation.CERT_HAS_EXPIRED:
        why = f"{whose} has expired"
    elif refusal.code == path_validation.CERT_NOT_YET_VALID:
        why = f"{whose} is not yet valid"
    elif refusal.code in path_validation.NO_ROOT:
        why = NO_ROOT
    else:
        why = f"{whose} is refused by OpenSSL's verifier: {path_validation.openssl_words(refusal.code)}"
    if role == "its certificate":
        return NotProven(why)
    return NotProven("its time stamp does not verify: its authority's " +
                     why.removeprefix("its ").replace("of its certificate", "of its authority"))


def valid_when_signed(signature, roots):
    """NotProven where a chain leads to no root of `roots`, or a certificate
    was not valid when it signed: the signer's at its time stamp (or now),
    the authority's when it stamped."""
    now = datetime.datetime.now(datetime.timezone.utc)
    checks = [("its certificate", signature.chain, signature.stamp.time if signature.stamp else now)]
    if signature.stamp:
        checks.append(("its time stamp's authority", signature.stamp.chain, signature.stamp.time))
    for role, chain, when in checks:
        refusals = path_validation.validate(chain, roots, at=when)
        if refusals:
            raise chain_refused(refusals[0], role, chain)


def signer_of(data, program, revocation):
    """(subject, fingerprint, time stamp) of the one valid signature that the
    program `data`, named `program`, carries; raises NotProven with what is
    wrong."""
    signature = Signature(data, program)
    valid_when_signed(signature, revocation.roots)
    revocation.check(signature)
    return name_of(signature.signer), signature.fingerprint(), signature.stamp_words()


def with_table(rebuilt, table):
    """The rebuilt program with the certificate table `table` put on it as
    attach-signature puts one: at the next 8-byte boundary, named in its
    header, with the checksum made again. Done here, as attach-signature
    would fetch the revocation lists that the signature names."""
    at = len(rebuilt) + -len(rebuilt) % 8
    made = pefile.PE(data=rebuilt.ljust(at, b"\0") + table, fast_load=True)
    entry = made.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    entry.VirtualAddress, entry.Size = at, len(table)
    made = pefile.PE(data=bytes(made.write()), fast_load=True)
    made.OPTIONAL_HEADER.CheckSum = made.generate_checksum()
    return bytes(made.write())


def with_signature_of(signed, rebuilt):
    """The rebuilt program with the certificate table of `signed` on it, or
    None where what was rebuilt is no Windows program."""
    offset, size = certificate_table(signed)
    try:
        return with_table(rebuilt, signed[offset:offset + size])
    except pefile.PEFormatError:
        return None


class DamagedZip(Exception):
    """A ZIP that cannot be read whole, named with what is wrong, in words."""


def entries(path):
    """Each entry of the ZIP at `path` with its bytes, or DamagedZip."""
    if not os.path.lexists(path):
        raise DamagedZip(f"there is no file {path}")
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


# The fields of a ZIP entry that the proof compares, each with its name and
# its value in words.
ENTRY_FIELDS = (
    ("date_time", "date", lambda when: "%04d-%02d-%02d %02d:%02d:%02d" % when),
    ("external_attr", "mode", lambda attributes: stat.filemode(attributes >> 16)),
    ("create_system", "system that made it",
     lambda system: {0: "MS-DOS", 3: "Unix"}.get(system, f"system {system}")),
    ("compress_type", "compression",
     lambda method: {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflated"}.get(
         method, f"method {method}")),
)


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
        for field, what, shown in ENTRY_FIELDS:
            if getattr(info, field) != getattr(original, field):
                problems.append(f"{info.filename}: another {what}, {shown(getattr(info, field))} "
                                f"for {shown(getattr(original, field))}")
        if not is_program(info.filename) and data != original_data:
            problems.append(f"{info.filename}: other bytes")
    return problems


def prove(signed_zip, rebuilt_zip, work, revocation):
    """The signers, as {(subject, fingerprint, time stamp): [program, ...]},
    and the problems, each a line; no problems is the proof."""
    signed, rebuilt = entries(signed_zip), entries(rebuilt_zip)
    signed_by_name = {info.filename: data for info, data in signed}
    signers, problems, made = {}, [], []
    for info, data in rebuilt:
        if is_program(info.filename) and info.filename in signed_by_name:
            signed_data = signed_by_name[info.filename]
            try:
                signer = signer_of(signed_data, os.path.basename(info.filename)[:-len(".exe")],
                                   revocation)
            except NotProven as wrong:
                problems.append(f"{info.filename}: {wrong.cause}")
                continue
            signers.setdefault(signer, []).append(info.filename)
            data = with_signature_of(signed_data, data)
            if data != signed_data:
                problems.append(f"{info.filename}: it is not the rebuilt program with its own "
                                "signature put back on it")
        made.append((info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data))
    problems += entry_differences(signed, rebuilt)
    if not problems and not signers:
        problems.append("no program in it is signed")
    if not problems:
        remade = os.path.join(work, "remade.zip")
        write_entries(remade, made)
        with open(remade, "rb") as one, open(signed_zip, "rb") as other:
            if one.read() != other.read():
                problems.append("its bytes are not those that the project's ZIP writer makes "
                                "of its entries, as with a comment or bytes after its end")
    return signers, problems


def named(signers):
    """The signers in words, each with its certificate's fingerprint and
    its time stamp."""
    return "; ".join(f"{subject} (certificate SHA-256 fingerprint {fingerprint}), {stamp}"
                     for subject, fingerprint, stamp in sorted(signers))
