"""A program's Authenticode signature, read as the structure that it is:
the entry of the PE certificate table that holds it (pefile), the CMS
SignedData in that entry and its time stamp (asn1crypto), and the
certificates that they carry (cryptography). Only what a signer makes is
accepted, so that no byte of it lies outside what is signed or needed:

- one entry, at the end of the file, as long as the signature rounded up
  to 8 bytes with zeros, as Windows' padding check wants it;
- DER's tags and lengths throughout (the elements of a SET OF in the
  order given: OpenSSL, like many time-stamping authorities, does not sort
  a token's certificates);
- one signer, and no unauthenticated attribute but one time stamp: one
  value, a PKCS#9 countersignature or an RFC 3161 token, itself with one
  signer and no unauthenticated attribute;
- no certificate that the signer's chain or the authority's does not use,
  and no revocation list inside.

Whether the signature verifies is osslsigncode's to say (proof.py)."""

import struct

import pefile
from asn1crypto import cms, parser, tsp
from cryptography import x509
from cryptography.hazmat.primitives import hashes

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# WIN_CERTIFICATE's revision 2.0 and its type for a PKCS#7 SignedData.
AUTHENTICODE_ENTRY = (0x0200, 0x0002)
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"


class NotProven(Exception):
    """What is wrong with a program's signature: `cause`, in words, and the
    lines of osslsigncode's that name it, where it was osslsigncode's."""

    def __init__(self, cause, detail=()):
        super().__init__(cause)
        self.cause = cause
        self.detail = list(detail)


def name_of(certificate):
    return certificate.subject.rfc4514_string()


def in_words(when):
    return f"{when:%Y-%m-%d %H:%M:%S} UTC"


def certificate_table(data):
    """The offset and size of the PE certificate table of `data`."""
    try:
        image = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotProven(f"it is no Windows program ({error.value})") from None
    table = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return table.VirtualAddress, table.Size


def signature_bytes(data):
    """The DER signature that the one entry of the certificate table of
    `data` holds."""
    offset, size = certificate_table(data)
    if not offset and not size:
        raise NotProven("it is not signed")
    if offset + size != len(data):
        raise NotProven("its signature is not at the end of the file, where Windows looks for it")
    if size < 8:
        raise NotProven(f"its table of signatures is damaged: it is {size} bytes long")
    length, *kind = struct.unpack_from("<IHH", data, offset)
    if length != size:
        raise NotProven(f"its table of signatures is damaged: its one entry says {length} bytes, "
                        f"where the table holds {size}")
    if tuple(kind) != AUTHENTICODE_ENTRY:
        raise NotProven("its table of signatures holds no Authenticode signature (revision "
                        f"{kind[0]:#06x}, type {kind[1]:#06x})")
    body = data[offset + 8:offset + size]
    try:
        _, _, _, header, contents, trailer = parser.parse(body)
    except ValueError:
        raise NotProven("its signature is no ASN.1 structure") from None
    der = body[:len(header) + len(contents) + len(trailer)]
    after = body[len(der):]
    if len(after) != -(8 + len(der)) % 8 or after.strip(b"\0"):
        raise NotProven(f"its signature's entry holds bytes after the signature that nothing "
                        f"signs ({len(after)} of them), where a signer pads it to a multiple of "
                        f"8 bytes with {-(8 + len(der)) % 8} zeros")
    return der


def not_der_at(encoded):
    """The offset in `encoded`, a run of ASN.1 elements, of the first whose
    tag or length is not as DER writes it (a length longer than need be,
    or an indefinite one), or None. A string in pieces, which DER does not
    write either, asn1crypto refuses where it reads one."""
    at = 0
    while at < len(encoded):
        try:
            class_, method, tag, header, contents, trailer = parser.parse(encoded[at:])
        except ValueError:
            return at
        if header + contents + trailer != parser.emit(class_, method, tag, contents):
            return at
        if method == 1:
            inner = not_der_at(contents)
            if inner is not None:
                return at + len(header) + inner
        at += len(header) + len(contents) + len(trailer)
    return None


def certificates_of(signed_data, what):
    """The X.509 certificates that `signed_data` carries, and none of another kind."""
    found = []
    for choice in signed_data["certificates"] or ():
        if choice.name != "certificate":
            raise NotProven(f"{what} carries a certificate of another kind than X.509 ({choice.name})")
        found.append(x509.load_der_x509_certificate(choice.chosen.dump()))
    if signed_data["crls"]:
        raise NotProven(f"{what} carries revocation lists, bytes that nothing signs or needs")
    return found


def key_id(certificate, extension):
    try:
        value = certificate.extensions.get_extension_for_class(extension).value
    except x509.ExtensionNotFound:
        return None
    return value.digest if extension is x509.SubjectKeyIdentifier else value.key_identifier


def issuer_of(certificate, pool):
    """The certificate of `pool` that issued `certificate`, or None."""
    wanted = key_id(certificate, x509.AuthorityKeyIdentifier)
    for candidate in pool:
        if candidate.subject == certificate.issuer and (
                wanted is None or key_id(candidate, x509.SubjectKeyIdentifier) in (None, wanted)):
            return candidate
    return None


def chain_of(certificate, pool):
    """`certificate` and its issuers, up to a self-issued one, as far as
    `pool` holds them."""
    chain = [certificate]
    while chain[-1].issuer != chain[-1].subject:
        issuer = issuer_of(chain[-1], pool)
        if issuer is None or issuer in chain:
            break
        chain.append(issuer)
    return chain


def signer_certificate(signer_info, pool, what):
    """The certificate of `pool` that `signer_info` names as its signer's."""
    sid = signer_info["sid"]
    for certificate in pool:
        if sid.name == "issuer_and_serial_number":
            named = sid.chosen
            if (certificate.serial_number == named["serial_number"].native
                    and certificate.issuer.public_bytes() == named["issuer"].dump()):
                return certificate
        elif key_id(certificate, x509.SubjectKeyIdentifier) == sid.chosen.native:
            return certificate
    raise NotProven(f"{what} does not carry its signer's certificate")


def only_chains_used(certificates, chains, what):
    used = [certificate for chain in chains for certificate in chain]
    for certificate in certificates:
        if certificate not in used:
            raise NotProven(f"{what} carries the certificate {name_of(certificate)}, which no chain "
                            "of it uses: bytes that nothing needs")


class TimeStamp:
    """A time stamp's `authority` (its certificate), its `time`, and the
    certificates that its own chain can take from: `pool`."""

    def __init__(self, authority, time, pool):
        self.authority, self.time, self.pool = authority, time, pool

    def words(self):
        return f"time-stamped {in_words(self.time)} by {name_of(self.authority)}"


def rfc3161_token(value):
    """The TimeStamp of an RFC 3161 token `value`, checked."""
    token = cms.ContentInfo.load(value.dump(), strict=True)
    if token["content_type"].native != "signed_data":
        raise ValueError("no SignedData")
    signed_data = token["content"]
    if signed_data["encap_content_info"]["content_type"].native != "tst_info":
        raise ValueError("no TSTInfo")
    info = tsp.TSTInfo.load(signed_data["encap_content_info"]["content"].contents, strict=True)
    info.native  # parses it whole, or raises
    what = "its time stamp"
    if len(signed_data["signer_infos"]) != 1:
        raise NotProven(f"{what} has {len(signed_data['signer_infos'])} signers, where a "
                        "time-stamping authority is one")
    signer_info = signed_data["signer_infos"][0]
    if signer_info["unsigned_attrs"]:
        raise NotProven(f"{what} carries unauthenticated attributes of its own, bytes that "
                        "nothing signs")
    pool = certificates_of(signed_data, what)
    authority = signer_certificate(signer_info, pool, what)
    only_chains_used(pool, [chain_of(authority, pool)], what)
    return TimeStamp(authority, info["gen_time"].native, pool)


def countersignature(value, outer):
    """The TimeStamp of a PKCS#9 countersignature `value`, checked; its
    authority's certificates are among the signature's, `outer`."""
    signer_info = cms.SignerInfo.load(value.dump(), strict=True)
    signer_info.native  # parses it whole, or raises
    if signer_info["unsigned_attrs"]:
        raise NotProven("its time stamp carries unauthenticated attributes of its own, bytes "
                        "that nothing signs")
    times = [attribute["values"][0].native for attribute in signer_info["signed_attrs"]
             if attribute["type"].native == "signing_time"]
    if len(times) != 1:
        raise ValueError("no signing time")
    return TimeStamp(signer_certificate(signer_info, outer, "its time stamp"), times[0], outer)


def time_stamp_of(attributes, outer):
    """The TimeStamp that the unauthenticated `attributes` hold, or None;
    NotProven for any other attribute, or one that is not a time stamp."""
    if not attributes:
        return None
    kinds = [attribute["type"].dotted for attribute in attributes]
    nested = [values for attribute in attributes if attribute["type"].dotted == NESTED_SIGNATURE
              for values in attribute["values"]]
    if nested:
        raise NotProven(f"it carries {1 + len(nested)} signatures, where a signer makes one")
    if len(kinds) > 1:
        raise NotProven(f"its signature carries {len(kinds)} unauthenticated attributes "
                        f"({', '.join(kinds)}), where only one time stamp may be")
    if kinds[0] not in (COUNTERSIGNATURE, RFC3161_TIME_STAMP):
        raise NotProven(f"its signature carries {kinds[0]} among its unauthenticated attributes, "
                        "bytes that nothing signs, where only a time stamp may be")
    values = attributes[0]["values"]
    if len(values) != 1:
        raise NotProven(f"its time stamp's attribute holds {len(values)} values, where a time "
                        "stamp is one")
    kind = "an RFC 3161 token" if kinds[0] == RFC3161_TIME_STAMP else "a countersignature"
    try:
        if kinds[0] == RFC3161_TIME_STAMP:
            return rfc3161_token(values[0])
        return countersignature(values[0], outer)
    except (ValueError, TypeError, KeyError):
        raise NotProven(f"its time stamp ({kinds[0]}) does not parse as {kind}") from None


class Signature:
    """The signature that the program `data` carries, read and checked:
    its `signer`'s certificate, the `certificates` it carries and its
    `stamp` (a TimeStamp, or None); NotProven with what is wrong."""

    def __init__(self, data):
        der = signature_bytes(data)
        at = not_der_at(der)
        if at is not None:
            raise NotProven(f"its signature is not in DER (at byte {at} of it), so it holds bytes "
                            "that a signer does not make")
        try:
            info = cms.ContentInfo.load(der, strict=True)
            if info["content_type"].native != "signed_data":
                raise NotProven("its signature holds no SignedData")
            signed_data = info["content"]
            signers = signed_data["signer_infos"]
            if len(signers) != 1:
                raise NotProven(f"its signature has {len(signers)} signers, where a signer "
                                "makes one")
            signer_info = signers[0]
            # The signed parts that asn1crypto knows; the rest, Microsoft's, is signed.
            for part in ("version", "sid", "digest_algorithm", "signature_algorithm",
                         "signature"):
                signer_info[part].native  # parses it whole, or raises
            [attribute["type"].native for attribute in signer_info["signed_attrs"]]
            signed_data["encap_content_info"]["content_type"].native
            self.certificates = certificates_of(signed_data, "its signature")
            self.signer = signer_certificate(signer_info, self.certificates, "its signature")
            attributes = list(signer_info["unsigned_attrs"] or ())
        except (ValueError, TypeError, KeyError) as error:
            raise NotProven(f"its signature does not parse as Authenticode's CMS structure "
                            f"({error})") from None
        self.stamp = time_stamp_of(attributes, self.certificates)
        chains = [chain_of(self.signer, self.certificates)]
        if self.stamp and self.stamp.pool is self.certificates:
            chains.append(chain_of(self.stamp.authority, self.certificates))
        only_chains_used(self.certificates, chains, "its signature")

    def fingerprint(self):
        return self.signer.fingerprint(hashes.SHA256()).hex(":").upper()

    def stamp_words(self):
        return self.stamp.words() if self.stamp else "not time-stamped"
