"""Revocation, checked for every certificate of a signature's chain and its
time-stamping authority's chain, root certificates aside, by OpenSSL's
verifier (path_validation.py) against the lists given with --crl (PEM or
DER, one list or several to a file), or against the list that each
certificate names, fetched with --fetch-crl; else not at all, so that a
publisher signs offline. A list clears a certificate only as RFC 5280 has
it: its issuer's, signed with that issuer's key, current, complete (no
delta list), of a scope that covers the certificate, and without a critical
extension that is not understood. Each list that cannot clear a
certificate is named with why. The verdict's last words say what was
checked against which list."""

import datetime
import threading
import time
import urllib.error
import urllib.request

from asn1crypto import pem
from cryptography import x509

from release.sign import path_validation
from release.sign.signature import NotProven, chain_of, in_words, name_of

# A list larger than this is no revocation list that a code-signing CA publishes.
LARGEST_LIST = 64 << 20
# How long --fetch-crl waits for each list, all of it, by default.
FETCH_WAIT = 30


def lists_in(data):
    """The revocation lists that `data` holds, in PEM (any number) or DER."""
    if pem.detect(data):
        return [x509.load_der_x509_crl(der) for kind, _, der in pem.unarmor(data, multiple=True)
                if kind == "X509 CRL"]
    return [x509.load_der_x509_crl(data)]


def utc(value, field):
    """A date of a certificate or list, in UTC, on each version of cryptography."""
    when = getattr(value, field + "_utc", None) or getattr(value, field)
    return when and when.replace(tzinfo=datetime.timezone.utc)


def lists_given(paths):
    """(where, list) of each list in the files `paths`, and what is wrong
    with them, in words, or None."""
    given = []
    for path in paths:
        try:
            with open(path, "rb") as text:
                found = lists_in(text.read())
        except OSError:
            return given, f"there is no revocation list {path} that can be read"
        except ValueError:
            found = []
        if not found:
            return given, f"{path} holds no revocation list, in PEM or in DER"
        given += [(path, listed) for listed in found]
    return given, None


def downloaded(url, deadline):
    """The bytes at `url` and their kind, read against `deadline`."""
    with urllib.request.urlopen(url, timeout=max(0.1, deadline - time.monotonic())) as answer:
        kind = answer.headers.get_content_type()
        data = b""
        while chunk := answer.read1(1 << 16):
            data += chunk
            if len(data) > LARGEST_LIST:
                raise NotProven(f"the revocation list at {url} is larger than "
                                f"{LARGEST_LIST >> 20} MiB, which no list is")
    return data, kind


def fetched(url, wait):
    """The revocation list at `url`, all of it fetched within `wait`
    seconds: a server that sends a byte now and then is not waited for
    past them."""
    deadline = time.monotonic() + wait
    result = {}

    def fetch():
        try:
            result["done"] = downloaded(url, deadline)
        except (NotProven, urllib.error.URLError, OSError, ValueError) as error:
            result["error"] = error

    # A daemon, so that a server that trickles on past the wait keeps nothing waiting.
    fetching = threading.Thread(target=fetch, daemon=True)
    fetching.start()
    fetching.join(wait)
    error = result.get("error")
    if fetching.is_alive() or isinstance(getattr(error, "reason", error), TimeoutError):
        raise NotProven(f"the revocation list at {url} did not come within {wait:g} s")
    if isinstance(error, NotProven):
        raise error
    if isinstance(error, urllib.error.HTTPError):
        raise NotProven(f"the revocation list at {url} could not be fetched: the server "
                        f"answered {error.code} {error.reason}")
    if error is not None:
        # urllib wraps what the connection met.
        cause = error.reason if isinstance(error, urllib.error.URLError) else error
        raise NotProven(f"the revocation list at {url} could not be fetched "
                        f"({getattr(cause, 'strerror', None) or cause})")
    data, kind = result["done"]
    try:
        return lists_in(data)[0]
    except (ValueError, IndexError):
        raise NotProven(f"what came from {url} is no revocation list (it is {kind}, "
                        f"{len(data)} bytes)") from None


def the_list(where):
    """A list in words, by the address it was fetched from or its file."""
    return f"the revocation list {'at' if '://' in where else 'in'} {where}"


def addresses_of(certificate):
    """The http addresses of the revocation lists that `certificate` names."""
    try:
        points = certificate.extensions.get_extension_for_class(x509.CRLDistributionPoints).value
    except x509.ExtensionNotFound:
        return []
    return [name.value for point in points for name in point.full_name or ()
            if isinstance(name, x509.UniformResourceIdentifier)
            and name.value.lower().startswith(("http://", "https://"))]


def is_ca(certificate):
    try:
        return certificate.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
    except x509.ExtensionNotFound:
        return False


def is_delta(listed):
    try:
        listed.extensions.get_extension_for_class(x509.DeltaCRLIndicator)
    except x509.ExtensionNotFound:
        return False
    return True


def why_it_cannot_clear(listed, certificate, issuer):
    """Why the list `listed` of `issuer` cannot clear `certificate`, in
    words that follow the list's name, or None where it can."""
    now = datetime.datetime.now(datetime.timezone.utc)
    if is_delta(listed):
        return "is a delta list, which does not by itself clear a certificate"
    for extension in listed.extensions:
        if isinstance(extension.value, x509.UnrecognizedExtension) and extension.critical:
            return (f"has a critical extension that is not understood ({extension.oid.dotted_string}), "
                    "so it may not be used")
        if isinstance(extension.value, x509.IssuingDistributionPoint):
            scope = extension.value
            if scope.only_contains_ca_certs and not is_ca(certificate):
                return (f"covers CA certificates only (its issuing distribution point), and "
                        f"{name_of(certificate)} is none")
            if scope.only_contains_user_certs and is_ca(certificate):
                return (f"covers end-entity certificates only (its issuing distribution point), "
                        f"and {name_of(certificate)} is a CA")
            if scope.only_some_reasons or scope.indirect_crl or scope.only_contains_attribute_certs:
                return "covers only a part of its issuer's revocations (its issuing distribution point)"
    if not listed.is_signature_valid(issuer.public_key()):
        return f"names {name_of(issuer)} as its issuer, but was not signed with its key"
    if utc(listed, "last_update") > now:
        return f"is not valid until {in_words(utc(listed, 'last_update'))}"
    until = utc(listed, "next_update")
    if until is not None and until < now:
        return f"expired on {in_words(until)}: get its issuer's current list"
    return None


class Revocation:
    """How revocation is checked: against the lists `given`, each a (where,
    list) pair, or against the lists that the certificates name, fetched
    within `wait` seconds each where `fetch`, or not at all; `roots` are
    the certificates trusted, where a chain ends. `checked` gathers which
    certificate was checked against which list."""

    def __init__(self, given, fetch, wait, roots):
        self.given, self.fetch, self.wait, self.roots = given, fetch, wait, roots
        self.lists, self.checked = {}, {}

    def check(self, signature):
        """Checks the chains of `signature` and its time stamp; NotProven
        for a certificate that is revoked or that no list can clear, with
        each list that cannot and why."""
        if not self.given and not self.fetch:
            return
        chains = [("its certificate", chain_of(signature.signer, signature.chain + self.roots))]
        if signature.stamp:
            chains.append(("its time stamp's authority",
                           chain_of(signature.stamp.authority, signature.stamp.chain + self.roots)))
        for role, chain in chains:
            listed = self.lists_for(chain)
            # Delta lists are not used at all (OpenSSL 3.0.20 took one alone
            # for a complete list, without X509_V_FLAG_USE_DELTAS).
            complete = [one for _, one in listed if not is_delta(one)]
            refusals = path_validation.validate(chain, self.roots, complete)
            if refusals:
                raise self.refused(refusals, role, chain, listed)
            for certificate, issuer in zip(chain, chain[1:]):
                self.checked[name_of(certificate)] = self.clearing(certificate, issuer, listed)

    def lists_for(self, chain):
        """(where, list) of each list that OpenSSL may take for `chain`: those
        given, or each certificate's own, fetched."""
        if not self.fetch:
            return self.given
        found = []
        for certificate in chain[:-1]:
            addresses = addresses_of(certificate)
            if not addresses:
                raise NotProven(f"{name_of(certificate)} names no revocation list to fetch: give "
                                f"its issuer's list with --crl")
            found.append(self.fetched_list(addresses))
        return found

    def from_issuer(self, certificate, listed):
        return [(where, one) for where, one in listed if one.issuer == certificate.issuer]

    def clearing(self, certificate, issuer, listed):
        """Where the list is that cleared `certificate`: its issuer's newest
        that can."""
        able = [(where, one) for where, one in self.from_issuer(certificate, listed)
                if why_it_cannot_clear(one, certificate, issuer) is None]
        return max(able, key=lambda pair: utc(pair[1], "last_update"))[0] if able else "?"

    def refused(self, refusals, role, chain, listed):
        """NotProven for OpenSSL's first refusal of `chain`, in words."""
        refusal = refusals[0]
        certificate = chain[min(refusal.depth, len(chain) - 1)]
        issuer = chain[min(refusal.depth + 1, len(chain) - 1)]
        whose = (role if refusal.depth == 0 else
                 f"the certificate {name_of(certificate)} in the chain of {role}")
        if refusal.code == path_validation.CERT_REVOKED:
            for where, one in self.from_issuer(certificate, listed):
                revoked = one.get_revoked_certificate_by_serial_number(certificate.serial_number)
                if revoked is not None:
                    return NotProven(f"{whose} is revoked (since "
                                     f"{in_words(utc(revoked, 'revocation_date'))}, by "
                                     f"{the_list(where)})")
        if refusal.code in path_validation.LIST_REFUSALS:
            return self.uncleared(certificate, issuer, listed)
        return NotProven(f"{whose} is refused by OpenSSL's verifier: "
                         f"{path_validation.openssl_words(refusal.code)}")

    def uncleared(self, certificate, issuer, listed):
        """NotProven for `certificate`, which no list of `listed` can clear,
        naming each of its issuer's lists and why it cannot."""
        own = self.from_issuer(certificate, listed)
        for where, one in listed:
            if self.fetch and where in addresses_of(certificate) and one.issuer != certificate.issuer:
                return NotProven(f"{the_list(where)} is from {one.issuer.rfc4514_string()}, not "
                                 f"from {name_of(issuer)}, which issued {name_of(certificate)}")
        if not own:
            others = "; ".join(sorted({f"{where} is from {one.issuer.rfc4514_string()}"
                                       for where, one in listed}))
            return NotProven(f"no revocation list from {name_of(issuer)}, which issued "
                             f"{name_of(certificate)}, was given ({others}): give it with --crl")
        reasons = [f"{the_list(where)} "
                   f"{why_it_cannot_clear(one, certificate, issuer) or 'does not cover it'}"
                   for where, one in own]
        return NotProven(f"no revocation list can clear {name_of(certificate)}: " +
                         "; ".join(reasons))

    def fetched_list(self, addresses):
        """(address, list) of the first of `addresses` that gives a list;
        NotProven, for the first, where none does."""
        failures = []
        for url in addresses:
            if url not in self.lists:
                try:
                    self.lists[url] = fetched(url, self.wait)
                except NotProven as failure:
                    failures.append(failure)
                    continue
            return url, self.lists[url]
        raise failures[0]

    def words(self):
        if self.given or self.fetch:
            return "revocation checked: " + ", ".join(
                f"{name} against {where}" for name, where in self.checked.items())
        return ("revocation not checked: name the CAs' lists with --crl FILE, or fetch the "
                "lists that the certificates name with --fetch-crl")


def add_checking_options(parser):
    """The options with which both tools are told what to trust and how to
    check revocation."""
    checked = parser.add_mutually_exclusive_group()
    checked.add_argument("--crl", action="append", default=[],
                         help="a file of revocation lists (PEM or DER) to check the "
                         "certificates against; may be given more than once")
    checked.add_argument("--fetch-crl", action="store_true",
                         help="check against the revocation lists that the certificates name")
    parser.add_argument("--fetch-wait", type=float, default=FETCH_WAIT,
                        help="seconds to wait for the whole of each list that --fetch-crl "
                        "fetches (default %(default)g)")


def roots_in(path):
    """The certificates in the PEM file `path`, and what is wrong, or None."""
    try:
        with open(path, "rb") as text:
            data = text.read()
    except OSError:
        return [], f"there is no certificate file {path} to trust that can be read"
    try:
        roots = [x509.load_der_x509_certificate(der) for kind, _, der in
                 (pem.unarmor(data, multiple=True) if pem.detect(data) else ())
                 if kind == "CERTIFICATE"]
    except ValueError:
        roots = []
    return roots, None if roots else f"{path} holds no PEM certificate to trust"


def checking_asked(args):
    """The Revocation that the options ask for, and what is wrong with the
    files that they name, in words, or None."""
    roots, problem = roots_in(args.ca)
    given = []
    if not problem:
        given, problem = lists_given(args.crl)
    return Revocation(given, args.fetch_crl, args.fetch_wait, roots), problem
