"""A program's Authenticode signature, accepted by reconstruction: from the
values that matter (the signer's chain, each certificate verified with its
issuer's key; the signing time and the program's name that the signer
signs; the digest of the program's own bytes; the signature value; the
time stamp), the signature is written again as this project's signer
(scripts/sign, by osslsigncode) writes it, its time-stamp token as RFC 3161
and RFC 5652 allow one, and the program's certificate table must hold
exactly those bytes. So whatever a signer does not write fails, and the
refusal names the first field that differs. Each signature value is
verified here too, with the key of the certificate that signs it; and
today's code-signing rules hold: keys of RSA 2048 bits or EC 256 bits at
least, SHA-256 or stronger digests, the signer's certificate for code
signing with the digitalSignature usage, the time-stamping authority's for
time stamping, marked critical as RFC 3161 requires.

Whether the chains lead to a trusted root, and revocation, are
path_validation.py's and revocation.py's."""

import hashlib
import struct

import pefile
from asn1crypto import algos, cms, core, parser, tsp
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# WIN_CERTIFICATE's revision 2.0 and its type for a PKCS#7 SignedData.
AUTHENTICODE_ENTRY = (0x0200, 0x0002)
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
SPC_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
INDIVIDUAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.21"
# The flags of SpcPeImageData as osslsigncode writes them: none (2.5, Debian
# 12's) or includeResources (2.9), then the obsolete file link that both write.
PE_IMAGE_FLAGS = (bytes.fromhex("030100"), bytes.fromhex("03020780"))
OBSOLETE_LINK = bytes.fromhex("a020a21e801c") + "<<<Obsolete>>>".encode("utf-16-be")
# Today's code-signing rules: digests and keys.
STRONG_DIGESTS = {"sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
SMALLEST_RSA_KEY = 2048
SMALLEST_EC_KEY = 256
# The field names of the structures, as their standards spell them.
FIELD_NAMES = {"digest_algorithms": "digestAlgorithms", "encap_content_info": "encapContentInfo",
               "signer_infos": "signerInfos", "signed_attrs": "signedAttrs",
               "unsigned_attrs": "unsignedAttrs", "digest_algorithm": "digestAlgorithm",
               "signature_algorithm": "signatureAlgorithm", "content_type": "contentType",
               "message_digest": "messageDigest"}


class NotProven(Exception):
    """What is wrong with a program's signature: `cause`, in words."""

    def __init__(self, cause):
        super().__init__(cause)
        self.cause = cause


def name_of(certificate):
    return certificate.subject.rfc4514_string()


def in_words(when):
    return f"{when:%Y-%m-%d %H:%M:%S} UTC"


# The certificate table ----------------------------------------------------

def header_fields(data):
    """The offsets of the PE checksum field and of the certificate table's
    directory entry in `data`."""
    header = struct.unpack_from("<I", data, 0x3c)[0] + 24
    directory = header + (112 if struct.unpack_from("<H", data, header)[0] == 0x20b else 96)
    return header + 64, directory + 8 * SECURITY


def certificate_table(data):
    """The offset and size of the PE certificate table of `data`."""
    try:
        image = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError as error:
        raise NotProven(f"it is no Windows program ({error.value})") from None
    table = image.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return table.VirtualAddress, table.Size


def program_digest(data, algorithm):
    """The Authenticode digest of the program `data`: all its bytes before
    its certificate table, but the checksum field and the table's entry."""
    checksum, entry = header_fields(data)
    offset, _ = certificate_table(data)
    digest = hashlib.new(algorithm)
    for start, end in ((0, checksum), (checksum + 4, entry), (entry + 8, offset or len(data))):
        digest.update(data[start:end])
    return digest.digest()


def signature_bytes(data):
    """The DER signature that the one entry of the certificate table of
    `data` holds: the entry as long as the table, at the end of the file,
    of Authenticode's revision and type, the signature padded with zeros to
    a multiple of 8 bytes, as Windows' padding check wants it."""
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
    if after != bytes(-(8 + len(der)) % 8):
        raise NotProven(f"its signature's entry holds bytes after the signature that nothing "
                        f"signs ({len(after)} of them), where a signer pads it to a multiple of "
                        f"8 bytes with {-(8 + len(der)) % 8} zeros")
    return der


def not_der_at(encoded):
    """The offset in `encoded`, a run of ASN.1 elements, of the first whose
    tag or length is not as DER writes it (a length longer than need be,
    or an indefinite one), or None."""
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


# Certificates and their chains ----------------------------------------------

def key_id(certificate, extension):
    try:
        value = certificate.extensions.get_extension_for_class(extension).value
    except x509.ExtensionNotFound:
        return None
    return value.digest if extension is x509.SubjectKeyIdentifier else value.key_identifier


def signs(key, signature, data, digest):
    """Whether `signature` over `data` verifies with the public `key`, as
    PKCS#1 v1.5 or ECDSA with the hash `digest`."""
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), digest)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(digest))
        else:
            return False
    except (InvalidSignature, ValueError, TypeError):
        return False
    return True


def issued(certificate, issuer):
    """Whether `issuer` issued `certificate`: its name, and the certificate's
    signature verified with its key."""
    return (certificate.issuer == issuer.subject and certificate.signature_hash_algorithm
            is not None and signs(issuer.public_key(), certificate.signature,
                                  certificate.tbs_certificate_bytes,
                                  certificate.signature_hash_algorithm))


def chain_of(certificate, pool):
    """`certificate` and each of `pool` that verifiably issued the one
    before, up to a self-issued one, whose own signature verifies too, as
    far as `pool` holds them."""
    chain = [certificate]
    while chain[-1].issuer != chain[-1].subject:
        issuer = next((candidate for candidate in pool
                       if candidate not in chain and issued(chain[-1], candidate) and
                       (candidate.issuer != candidate.subject or issued(candidate, candidate))),
                      None)
        if issuer is None:
            break
        chain.append(issuer)
    return chain


def loaded(choice):
    return x509.load_der_x509_certificate(choice.chosen.dump())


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


def certificates_in(signed_data, what):
    """The X.509 certificates that `signed_data` carries, as (choice, certificate)."""
    found = []
    for choice in signed_data["certificates"] or ():
        if choice.name != "certificate":
            raise NotProven(f"{what} carries a certificate of another kind than X.509 ({choice.name})")
        found.append((choice, loaded(choice)))
    return found


def sorted_der(items):
    """`items` in DER's order for a SET OF: by their encodings."""
    return sorted(items, key=lambda item: item.dump())


def strong_key(certificate, whose):
    key = certificate.public_key()
    if isinstance(key, rsa.RSAPublicKey) and key.key_size < SMALLEST_RSA_KEY:
        raise NotProven(f"{whose} has an RSA key of {key.key_size} bits, where code signing "
                        f"takes {SMALLEST_RSA_KEY} bits at least")
    if isinstance(key, ec.EllipticCurvePublicKey) and key.curve.key_size < SMALLEST_EC_KEY:
        raise NotProven(f"{whose} has an EC key of {key.curve.key_size} bits, where code signing "
                        f"takes {SMALLEST_EC_KEY} bits at least")
    if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
        raise NotProven(f"{whose} has a key that is neither RSA nor EC")


def extended_usage(certificate):
    """The extended key usages of `certificate` and whether they are critical."""
    try:
        extension = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
    except x509.ExtensionNotFound:
        return [], False
    return list(extension.value), extension.critical


def code_signing_certificate(certificate):
    """The signer's certificate by today's code-signing rules."""
    usages, _ = extended_usage(certificate)
    if ExtendedKeyUsageOID.CODE_SIGNING not in usages:
        raise NotProven("its certificate is not for code signing: its extended key usage does "
                        "not name Code Signing")
    try:
        usage = certificate.extensions.get_extension_for_class(x509.KeyUsage).value
        signing = usage.digital_signature
    except x509.ExtensionNotFound:
        signing = False
    if not signing:
        raise NotProven("its certificate's key usage lacks digitalSignature, which a "
                        "certificate that signs code must have")
    strong_key(certificate, "its certificate")


def time_stamping_certificate(certificate, signer):
    """The time-stamping authority's certificate by RFC 3161's rules."""
    if certificate == signer:
        raise NotProven("its time stamp is signed with its own signer's certificate, not by a "
                        "time-stamping authority")
    usages, critical = extended_usage(certificate)
    if ExtendedKeyUsageOID.TIME_STAMPING not in usages:
        raise NotProven(f"its time stamp is signed by {name_of(certificate)}, whose certificate "
                        "is not for time stamping: its extended key usage does not name Time "
                        "Stamping")
    if not critical:
        raise NotProven(f"its time stamp is signed by {name_of(certificate)}, whose extended key "
                        "usage is not marked critical, as RFC 3161 requires of a time-stamping "
                        "authority")
    strong_key(certificate, f"its time stamp's authority {name_of(certificate)}")


# What is signed -------------------------------------------------------------

class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


def digest_algorithm(name, parameters=core.Null):
    return algos.DigestAlgorithm({"algorithm": name, "parameters": parameters()})


def attribute(oid, value):
    """A signed attribute of type `oid` with the one encoded `value`."""
    return cms.CMSAttribute.load(parser.emit(0, 1, 16, core.ObjectIdentifier(oid).dump() +
                                             parser.emit(0, 1, 17, value)))


def values_of(attributes, oid):
    return [attribute["values"] for attribute in attributes if attribute["type"].dotted == oid]


def one_value(attributes, oid, what):
    """The encoding of the one value of the one attribute `oid` of `attributes`."""
    found = values_of(attributes, oid)
    if len(found) != 1 or len(found[0]) != 1:
        raise NotProven(f"{what} has {len(found)} {oid} attributes, where a signer writes one "
                        "of one value")
    return found[0][0].dump()


def digest_name(algorithm, what):
    name = algorithm["algorithm"].native
    if name not in STRONG_DIGESTS:
        raise NotProven(f"{what} is made with {name}, where code signing takes SHA-256 or "
                        "stronger")
    return name


def signature_algorithm(original, key, what):
    """The signature algorithm as a signer writes it for `key`: RSA's with
    NULL parameters, ECDSA's with none."""
    name = original["algorithm"].dotted
    if isinstance(key, rsa.RSAPublicKey) and original["algorithm"].native in (
            "rsassa_pkcs1v15", "sha256_rsa", "sha384_rsa", "sha512_rsa"):
        return algos.SignedDigestAlgorithm({"algorithm": name, "parameters": core.Null()})
    if isinstance(key, ec.EllipticCurvePublicKey) and original["algorithm"].native in (
            "sha256_ecdsa", "sha384_ecdsa", "sha512_ecdsa"):
        return algos.SignedDigestAlgorithm({"algorithm": name})
    raise NotProven(f"{what} is made with {original['algorithm'].native}, which is no "
                    "signature of its certificate's key that code signing takes")


def signed_attributes_verify(signer_info, key, digest, what):
    """NotProven unless the signature value of `signer_info` signs its
    signed attributes, as they are encoded, with `key`."""
    attributes = signer_info["signed_attrs"]
    if not attributes:
        raise NotProven(f"{what} signs no attributes, where a signer signs its content's digest "
                        "among them")
    signature, hashed = signer_info["signature"].native, STRONG_DIGESTS[digest]()
    if signs(key, signature, parser.emit(0, 1, 17, attributes.contents), hashed):
        return
    if signs(key, signature, parser.emit(0, 1, 17, b"".join(
            sorted(attribute.dump() for attribute in attributes))), hashed):
        raise NotProven(f"{what}'s signed attributes are not in DER's order, where a signer "
                        "sorts them before it signs")
    raise NotProven(f"{what} does not verify with its certificate's key")


# The first field that differs ---------------------------------------------------

def field_name(name):
    return FIELD_NAMES.get(name, name)


def first_difference(original, rebuilt, path):
    """The path of the first field of `original` whose encoding differs
    from that of `rebuilt`, walked as `rebuilt`'s structure, with words for
    how it differs; None where they are the same."""
    if original.dump() == rebuilt.dump():
        return None
    if type(original) is not type(rebuilt):
        try:
            original = original.parse(type(rebuilt)) if isinstance(original, core.Any) else None
        except (ValueError, TypeError):
            original = None
        if original is None:
            return path, "does not parse"
    if isinstance(rebuilt, (core.SequenceOf, core.SetOf)):
        items = list(original)
        if len(items) != len(rebuilt):
            return path, f"has {len(items)} entries, not {len(rebuilt)}"
        if sorted(item.dump() for item in items) == [item.dump() for item in rebuilt]:
            return path, "is not in DER's order for a SET OF"
        for at, (one, other) in enumerate(zip(items, rebuilt)):
            found = first_difference(one, other, f"{path}[{at}]")
            if found:
                return found
    if isinstance(rebuilt, core.Sequence):
        try:
            children = [(name, original[name], rebuilt[name]) for name, _, _ in rebuilt._fields]
        except (ValueError, TypeError, KeyError):
            return path, "does not parse"
        for name, one, other in children:
            if one.dump() == other.dump():
                continue
            inner = (type(other).__name__ if name == "content" and isinstance(other, cms.SignedData)
                     else f"{path}.{field_name(name)}")
            if isinstance(other, core.Void):
                return inner, "is there, where none belongs"
            if isinstance(one, core.Void):
                return inner, "is missing"
            return first_difference(one, other, inner) or (inner, "differs")
        return path, "holds more than its fields"
    if isinstance(rebuilt, core.Integer) and isinstance(original, core.Integer):
        shown = str(original.native)
        shown = shown if len(shown) < 24 else f"an integer of {len(original.contents)} bytes"
        return path, f"is {shown}, not {rebuilt.native}"
    return path, "differs"


def the_same(original_der, rebuilt, what, writer="a signer writes it", path=None):
    """NotProven naming the first field of `original_der`, which lies at
    `path` (the name of `rebuilt`'s structure by default), that differs
    from `rebuilt`."""
    if original_der == rebuilt.dump():
        return
    path = path or type(rebuilt).__name__
    try:
        found = first_difference(type(rebuilt).load(original_der), rebuilt, path)
    except ValueError:
        found = None
    path, how = found or (path, "differs")
    raise NotProven(f"{what} is not as {writer}: its {path} {how}")


def rebuilt_certificates(carried, chains, what):
    """The certificates that `chains` use, as a signer writes them; names
    what else `carried` holds."""
    used = [certificate for chain in chains for certificate in chain]
    for choice, certificate in carried:
        if certificate not in used:
            twin = next((other for other in used if other.subject == certificate.subject), None)
            if twin is not None:
                raise NotProven(f"{what} carries a second certificate named {name_of(certificate)}, "
                                "which does not verify as the one of its chain: bytes that its "
                                "issuer did not sign")
            raise NotProven(f"{what} carries the certificate {name_of(certificate)}, which no "
                            "chain of it uses: bytes that nothing needs")
    return [choice for choice, certificate in carried if certificate in used]


def signers_certificates(carried, chain):
    """The certificates of the signer's `chain` as the signer writes them:
    osslsigncode 2.9 in DER's order, 2.5 in the order of its chain file,
    which the signer gives it from the signer's certificate up."""
    kept = rebuilt_certificates(carried, [chain], "its signature")
    upward = [choice for certificate in chain for choice, one in carried if one == certificate]
    return upward if [choice.dump() for choice in kept] == [choice.dump() for choice in upward] \
        else sorted_der(kept)


# The time stamp -------------------------------------------------------------------

class TimeStamp:
    """A time stamp's `authority` (its certificate), its `time`, its
    authority's `chain` as far as the token carries it, and the token as
    RFC 3161 and RFC 5652 allow it, `rebuilt`."""

    def __init__(self, authority, time, chain, rebuilt):
        self.authority, self.time, self.chain, self.rebuilt = authority, time, chain, rebuilt

    def words(self):
        return f"time-stamped {in_words(self.time)} by {name_of(self.authority)}"


def rfc3161_token(value, stamped, signer):
    """The TimeStamp of the RFC 3161 token `value` that stamps the signature
    value `stamped`, by its own signature and the rules of RFC 3161."""
    what = "its time stamp"
    token = cms.ContentInfo.load(value.dump())
    if token["content_type"].native != "signed_data":
        raise ValueError("no SignedData")
    signed_data = token["content"]
    content = signed_data["encap_content_info"]
    if content["content_type"].native != "tst_info":
        raise ValueError("no TSTInfo")
    tst_der = content["content"].contents
    info = tsp.TSTInfo.load(tst_der, strict=True)
    info.native  # parses it whole, or raises
    if len(signed_data["signer_infos"]) != 1:
        raise NotProven(f"{what} has {len(signed_data['signer_infos'])} signers, where a "
                        "time-stamping authority is one")
    signer_info = signed_data["signer_infos"][0]
    carried = certificates_in(signed_data, what)
    authority = signer_certificate(signer_info, [certificate for _, certificate in carried], what)
    time_stamping_certificate(authority, signer)
    digest = digest_name(signer_info["digest_algorithm"], f"{what}'s signature")
    imprint = info["message_imprint"]
    imprinted = digest_name(imprint["hash_algorithm"], f"{what}'s imprint")
    if imprint["hashed_message"].native != hashlib.new(imprinted, stamped).digest():
        raise NotProven(f"{what} stamps another signature: its imprint is not the digest of "
                        "this signature's value")
    attributes = sorted_der(signer_info["signed_attrs"] or ())
    if cms.ContentType.load(one_value(attributes, "1.2.840.113549.1.9.3", what)).dotted != \
            content["content_type"].dotted:
        raise NotProven(f"{what} signs another kind of content than its TSTInfo")
    if core.OctetString.load(one_value(attributes, "1.2.840.113549.1.9.4", what)).native != \
            hashlib.new(digest, tst_der).digest():
        raise NotProven(f"{what}'s signature does not sign its TSTInfo")
    signed_attributes_verify(signer_info, authority.public_key(), digest, f"{what}'s signature")
    chain = chain_of(authority, [certificate for _, certificate in carried])
    # Its digest algorithm's parameters as the token has them: RFC 5754
    # allows both NULL and none.
    algorithm = signer_info["digest_algorithm"]
    parameters = core.Null if algorithm["parameters"].dump() == core.Null().dump() else core.Void
    rebuilt_signer = cms.SignerInfo({
        "version": "v1" if signer_info["sid"].name == "issuer_and_serial_number" else "v3",
        "sid": signer_info["sid"], "digest_algorithm": digest_algorithm(digest, parameters),
        "signed_attrs": cms.CMSAttributes(attributes),
        "signature_algorithm": signature_algorithm(signer_info["signature_algorithm"],
                                                   authority.public_key(), f"{what}'s signature"),
        "signature": signer_info["signature"].native})
    rebuilt = cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData({
        "version": "v3", "digest_algorithms": [digest_algorithm(digest, parameters)],
        "encap_content_info": {"content_type": "tst_info",
                               "content": core.ParsableOctetString(tst_der)},
        # In the order that the token gives them: a SET OF that many
        # authorities do not sort, which asn1crypto would.
        "certificates": cms.CertificateSet.load(parser.emit(0, 1, 17, b"".join(
            choice.dump() for choice in rebuilt_certificates(carried, [chain], what)))),
        "signer_infos": [rebuilt_signer]})})
    return TimeStamp(authority, info["gen_time"].native, chain, rebuilt)


def time_stamp_of(attributes, stamped, signer):
    """The TimeStamp that the unauthenticated `attributes` of a signature
    whose value is `stamped` hold, or None; NotProven for any other
    attribute, or one that is no RFC 3161 time stamp."""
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
    if kinds[0] == COUNTERSIGNATURE:
        raise NotProven("its time stamp is a PKCS#9 countersignature, which the signer does "
                        "not make: it asks for an RFC 3161 time stamp")
    if kinds[0] != RFC3161_TIME_STAMP:
        raise NotProven(f"its signature carries {kinds[0]} among its unauthenticated attributes, "
                        "bytes that nothing signs, where only a time stamp may be")
    values = attributes[0]["values"]
    if len(values) != 1:
        raise NotProven(f"its time stamp's attribute holds {len(values)} values, where a time "
                        "stamp is one")
    try:
        return rfc3161_token(values[0], stamped, signer)
    except (ValueError, TypeError, KeyError):
        raise NotProven(f"its time stamp ({kinds[0]}) does not parse as an RFC 3161 "
                        "token") from None


# The signature -------------------------------------------------------------------

def what_is_signed(signed_data, data, program):
    """The SpcIndirectDataContent as a signer writes it for the program
    `data`, and its digest algorithm."""
    original = signed_data["encap_content_info"]
    if original["content_type"].dotted != SPC_INDIRECT_DATA:
        raise NotProven("its signature signs no Authenticode content")
    try:
        content = original["content"].parse(SpcIndirectDataContent)
        content["data"]["type"].native
        content["message_digest"].native
        image_data = parser.parse(content["data"]["value"].dump())[4]
        flags = image_data[:len(image_data) - len(OBSOLETE_LINK)]
    except (ValueError, TypeError, KeyError):
        raise NotProven("its signature's Authenticode content does not parse") from None
    digest = digest_name(content["message_digest"]["digest_algorithm"],
                         f"its digest of {program}")
    if content["message_digest"]["digest"].native != program_digest(data, digest):
        raise NotProven("its bytes are not those that its signature signs: their digest is "
                        "not the one signed")
    rebuilt = SpcIndirectDataContent({
        "data": {"type": SPC_PE_IMAGE_DATA, "value": core.Any.load(parser.emit(
            0, 1, 16, (flags if flags in PE_IMAGE_FLAGS else PE_IMAGE_FLAGS[-1]) + OBSOLETE_LINK))},
        "message_digest": {"digest_algorithm": digest_algorithm(digest),
                           "digest": program_digest(data, digest)}})
    return rebuilt, digest


def opus_info(program):
    """SpcSpOpusInfo as the signer writes it: the program's name, in ASCII."""
    return parser.emit(0, 1, 16, parser.emit(2, 1, 0, parser.emit(2, 0, 1, program.encode())))


class Signature:
    """The signature that the program `data`, named `program` (its file
    name without .exe), carries, accepted only as a signer writes it: its
    `signer`'s certificate and `chain`, and its `stamp` (a TimeStamp, or
    None); NotProven with what is wrong."""

    def __init__(self, data, program):
        der = signature_bytes(data)
        at = not_der_at(der)
        if at is not None:
            raise NotProven(f"its signature is not in DER (at byte {at} of it), so it holds bytes "
                            "that a signer does not make")
        try:
            info = cms.ContentInfo.load(der)
            if info["content_type"].native != "signed_data":
                raise NotProven("its signature holds no SignedData")
            signed_data = info["content"]
            # The version decides how the rest parses, so it is held first.
            the_same(signed_data["version"].dump(), cms.CMSVersion("v1"),
                     "its signature", path="SignedData.version")
            signers = signed_data["signer_infos"]
            if len(signers) != 1:
                raise NotProven(f"its signature has {len(signers)} signers, where a signer "
                                "makes one")
            signer_info = signers[0]
            carried = certificates_in(signed_data, "its signature")
            self.signer = signer_certificate(signer_info, [c for _, c in carried], "its signature")
            code_signing_certificate(self.signer)
            content, file_digest = what_is_signed(signed_data, data, program)
            digest = digest_name(signer_info["digest_algorithm"], "its signature")
            original_attributes = signer_info["signed_attrs"] or ()
            attributes = sorted_der([
                attribute("1.2.840.113549.1.9.3", core.ObjectIdentifier(SPC_INDIRECT_DATA).dump()),
                attribute("1.2.840.113549.1.9.5", cms.Time.load(one_value(
                    original_attributes, "1.2.840.113549.1.9.5", "its signature")).dump()),
                attribute(SPC_STATEMENT_TYPE, parser.emit(
                    0, 1, 16, core.ObjectIdentifier(INDIVIDUAL_CODE_SIGNING).dump())),
                attribute(SPC_OPUS_INFO, opus_info(program)),
                attribute("1.2.840.113549.1.9.4", core.OctetString(
                    hashlib.new(digest, content.contents).digest()).dump())])
            signed_attributes_verify(signer_info, self.signer.public_key(), digest,
                                     "its signature")
            stamped = signer_info["signature"].native
            self.stamp = time_stamp_of(list(signer_info["unsigned_attrs"] or ()), stamped,
                                       self.signer)
        except (ValueError, TypeError, KeyError) as error:
            raise NotProven(f"its signature does not parse as Authenticode's CMS structure "
                            f"({error})") from None
        self.chain = chain_of(self.signer, [certificate for _, certificate in carried])
        unsigned = None
        if self.stamp:
            the_same(signer_info["unsigned_attrs"][0]["values"][0].dump(), self.stamp.rebuilt,
                     "its time stamp", "RFC 3161 and RFC 5652 allow")
            unsigned = cms.CMSAttributes([cms.CMSAttribute.load(parser.emit(
                0, 1, 16, core.ObjectIdentifier(RFC3161_TIME_STAMP).dump() +
                parser.emit(0, 1, 17, self.stamp.rebuilt.dump())))])
        rebuilt_signer = cms.SignerInfo({
            "version": "v1",
            "sid": cms.SignerIdentifier({"issuer_and_serial_number": {
                "issuer": asn1_x509.Name.load(self.signer.issuer.public_bytes()),
                "serial_number": self.signer.serial_number}}),
            "digest_algorithm": digest_algorithm(digest),
            "signed_attrs": cms.CMSAttributes(attributes),
            "signature_algorithm": signature_algorithm(signer_info["signature_algorithm"],
                                                       self.signer.public_key(), "its signature"),
            "signature": stamped, "unsigned_attrs": unsigned})
        rebuilt = cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData({
            "version": "v1", "digest_algorithms": [digest_algorithm(digest)],
            "encap_content_info": cms.ContentInfo.load(parser.emit(
                0, 1, 16, core.ObjectIdentifier(SPC_INDIRECT_DATA).dump() +
                parser.emit(2, 1, 0, content.dump()))),
            "certificates": cms.CertificateSet.load(parser.emit(0, 1, 17, b"".join(
                choice.dump() for choice in signers_certificates(carried, self.chain)))),
            "signer_infos": [rebuilt_signer]})})
        the_same(der, rebuilt, "its signature")

    def fingerprint(self):
        return self.signer.fingerprint(hashes.SHA256()).hex(":").upper()

    def stamp_words(self):
        return self.stamp.words() if self.stamp else "not time-stamped"
