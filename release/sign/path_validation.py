"""Certificate path validation by OpenSSL's own verifier (X509_verify_cert,
through its C interface), which keeps RFC 5280's rules: each certificate
verified with its issuer's key, the CA and key usage constraints, unknown
critical extensions (-x509_strict), and with revocation lists, a list for
every certificate of the chain (X509_V_FLAG_CRL_CHECK_ALL) that is its
issuer's, current, complete (a delta list is not used by itself), of a
scope that covers it, and free of critical extensions unknown to OpenSSL.
Its verdict is read as OpenSSL's status code, not its words."""

import ctypes
import ctypes.util
import datetime

from cryptography.hazmat.primitives import serialization

# OpenSSL's status codes that the proof names in words of its own
# (x509_vfy.h); any other is named in OpenSSL's words.
OK = 0
UNABLE_TO_GET_ISSUER_CERT = 2
UNABLE_TO_GET_CRL = 3
UNABLE_TO_DECRYPT_CRL_SIGNATURE = 5
CERT_SIGNATURE_FAILURE = 7
CRL_SIGNATURE_FAILURE = 8
CERT_NOT_YET_VALID = 9
CERT_HAS_EXPIRED = 10
CRL_NOT_YET_VALID = 11
CRL_HAS_EXPIRED = 12
DEPTH_ZERO_SELF_SIGNED_CERT = 18
SELF_SIGNED_CERT_IN_CHAIN = 19
UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20
UNABLE_TO_VERIFY_LEAF_SIGNATURE = 21
CERT_REVOKED = 23
INVALID_CA = 24
UNHANDLED_CRITICAL_EXTENSION = 34
KEYUSAGE_NO_CRL_SIGN = 35
UNHANDLED_CRITICAL_CRL_EXTENSION = 36
DIFFERENT_CRL_SCOPE = 44
# What a revocation list that cannot clear a certificate gives.
LIST_REFUSALS = (UNABLE_TO_GET_CRL, UNABLE_TO_DECRYPT_CRL_SIGNATURE, CRL_SIGNATURE_FAILURE, CRL_NOT_YET_VALID, CRL_HAS_EXPIRED,
                 KEYUSAGE_NO_CRL_SIGN, UNHANDLED_CRITICAL_CRL_EXTENSION, DIFFERENT_CRL_SCOPE)
# What a chain that reaches no trusted root gives.
NO_ROOT = (UNABLE_TO_GET_ISSUER_CERT, UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
           DEPTH_ZERO_SELF_SIGNED_CERT, SELF_SIGNED_CERT_IN_CHAIN,
           UNABLE_TO_VERIFY_LEAF_SIGNATURE)
# A certificate's validity, which is judged at the signing time, apart.
VALIDITY = (CERT_NOT_YET_VALID, CERT_HAS_EXPIRED)

X509_V_FLAG_CRL_CHECK = 0x4
X509_V_FLAG_CRL_CHECK_ALL = 0x8
X509_V_FLAG_X509_STRICT = 0x20

_VERIFY_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p)


def _library():
    crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
    pointer, integer = ctypes.c_void_p, ctypes.c_int
    for name, result, arguments in (
            ("d2i_X509", pointer, [pointer, ctypes.POINTER(ctypes.c_char_p), ctypes.c_long]),
            ("d2i_X509_CRL", pointer, [pointer, ctypes.POINTER(ctypes.c_char_p), ctypes.c_long]),
            ("X509_free", None, [pointer]),
            ("X509_CRL_free", None, [pointer]),
            ("X509_STORE_new", pointer, []),
            ("X509_STORE_free", None, [pointer]),
            ("X509_STORE_add_cert", integer, [pointer, pointer]),
            ("X509_STORE_add_crl", integer, [pointer, pointer]),
            ("X509_STORE_set_flags", integer, [pointer, ctypes.c_ulong]),
            ("X509_STORE_CTX_new", pointer, []),
            ("X509_STORE_CTX_free", None, [pointer]),
            ("X509_STORE_CTX_init", integer, [pointer, pointer, pointer, pointer]),
            ("X509_STORE_CTX_set_time", None, [pointer, ctypes.c_ulong, ctypes.c_long]),
            ("X509_STORE_CTX_set_verify_cb", None, [pointer, _VERIFY_CALLBACK]),
            ("X509_STORE_CTX_get_error", integer, [pointer]),
            ("X509_STORE_CTX_get_error_depth", integer, [pointer]),
            ("X509_verify_cert", integer, [pointer]),
            ("X509_verify_cert_error_string", ctypes.c_char_p, [ctypes.c_long]),
            ("OPENSSL_sk_new_null", pointer, []),
            ("OPENSSL_sk_push", integer, [pointer, pointer]),
            ("OPENSSL_sk_free", None, [pointer])):
        function = getattr(crypto, name)
        function.restype, function.argtypes = result, arguments
    return crypto


_crypto = None


def openssl_words(code):
    """OpenSSL's own words for its status `code`."""
    global _crypto
    _crypto = _crypto or _library()
    return _crypto.X509_verify_cert_error_string(code).decode()


class Refusal:
    """What OpenSSL's verifier said of a chain: its status `code` and the
    `depth` of the certificate it concerns (0 the signer's)."""

    def __init__(self, code, depth):
        self.code, self.depth = code, depth


def validate(chain, roots, lists=None, at=None):
    """Each of OpenSSL's refusals of the path from `chain[0]` (the
    certificates of `chain` after it may serve as intermediates) to one of
    `roots`, in its order; none where it accepts the path. With the
    revocation `lists`, each certificate is checked against them at once,
    at the time `at` (now by default), and the certificates' validity is
    left to a check of its own: a signature stays valid, once time-stamped,
    after its certificate has expired."""
    global _crypto
    _crypto = _crypto or _library()
    crypto = _crypto
    made = []

    def loaded(der, kind):
        data = ctypes.c_char_p(der)
        handle = getattr(crypto, f"d2i_{kind}")(None, ctypes.byref(data), len(der))
        if not handle:
            raise ValueError(f"OpenSSL cannot read a {kind}")
        made.append((kind, handle))
        return handle

    store = crypto.X509_STORE_new()
    context = crypto.X509_STORE_CTX_new()
    intermediates = crypto.OPENSSL_sk_new_null()
    refusals = []

    @_VERIFY_CALLBACK
    def noted(ok, ctx):
        if not ok:
            code = crypto.X509_STORE_CTX_get_error(ctx)
            if lists is None or code not in VALIDITY:
                refusals.append(Refusal(code, crypto.X509_STORE_CTX_get_error_depth(ctx)))
        return 1

    try:
        for root in roots:
            crypto.X509_STORE_add_cert(store, loaded(der_of(root), "X509"))
        for listed in lists or ():
            crypto.X509_STORE_add_crl(store, loaded(listed.public_bytes(serialization.Encoding.DER),
                                                    "X509_CRL"))
        crypto.X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT | (
            0 if lists is None else X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL))
        leaf = loaded(der_of(chain[0]), "X509")
        for certificate in chain[1:]:
            crypto.OPENSSL_sk_push(intermediates, loaded(der_of(certificate), "X509"))
        if not crypto.X509_STORE_CTX_init(context, store, leaf, intermediates):
            raise ValueError("OpenSSL's verifier could not be set up")
        when = at or datetime.datetime.now(datetime.timezone.utc)
        crypto.X509_STORE_CTX_set_time(context, 0, int(when.timestamp()))
        crypto.X509_STORE_CTX_set_verify_cb(context, noted)
        if crypto.X509_verify_cert(context) != 1 and not refusals:
            refusals.append(Refusal(crypto.X509_STORE_CTX_get_error(context),
                                    crypto.X509_STORE_CTX_get_error_depth(context)))
    finally:
        crypto.X509_STORE_CTX_free(context)
        crypto.OPENSSL_sk_free(intermediates)
        crypto.X509_STORE_free(store)
        for kind, handle in made:
            getattr(crypto, f"{kind}_free")(handle)
    return refusals


def der_of(certificate):
    return certificate.public_bytes(serialization.Encoding.DER)
