"""Revocation, checked for every certificate of a signature's chain and its
time-stamping authority's chain, root certificates aside, against the list
of the certificate's issuer: one of those given with --crl (PEM or DER, one
list or several to a file), or the one that the certificate names, fetched
with --fetch-crl; else not at all, so that a publisher signs offline. A
list must be its issuer's (signed by that certificate's key) and current.
The verdict's last words say what was checked against which list."""

import datetime
import time
import urllib.error
import urllib.request

from asn1crypto import pem
from cryptography import x509

from release.sign.signature import NotProven, chain_of, in_words, name_of

# A list larger than this is no revocation list that a code-signing CA publishes.
LARGEST_LIST = 64 << 20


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


def fetched(url, wait):
    """The revocation list at `url`, fetched within `wait` seconds."""
    deadline = time.monotonic() + wait
    try:
        with urllib.request.urlopen(url, timeout=wait) as answer:
            kind = answer.headers.get_content_type()
            data = b""
            while chunk := answer.read(1 << 16):
                data += chunk
                if time.monotonic() > deadline:
                    raise TimeoutError
                if len(data) > LARGEST_LIST:
                    raise NotProven(f"the revocation list at {url} is larger than "
                                    f"{LARGEST_LIST >> 20} MiB, which no list is")
    except urllib.error.HTTPError as error:
        raise NotProven(f"the revocation list at {url} could not be fetched: the server "
                        f"answered {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError) as error:
        # urllib wraps what the connection met, its time-out too.
        cause = error.reason if isinstance(error, urllib.error.URLError) else error
        if isinstance(cause, TimeoutError):
            raise NotProven(f"the revocation list at {url} did not come within {wait:g} s") from None
        raise NotProven(f"the revocation list at {url} could not be fetched "
                        f"({getattr(cause, 'strerror', None) or cause})") from None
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
        for a certificate that is revoked or whose list is missing or bad."""
        if not self.given and not self.fetch:
            return
        chains = [("its certificate",
                   chain_of(signature.signer, signature.certificates + self.roots))]
        if signature.stamp:
            chains.append(("its time stamp's authority",
                           chain_of(signature.stamp.authority, signature.stamp.pool + self.roots)))
        for role, chain in chains:
            for at, (certificate, issuer) in enumerate(zip(chain, chain[1:])):
                where, listed = self.list_for(certificate, issuer)
                revoked = listed.get_revoked_certificate_by_serial_number(certificate.serial_number)
                if revoked is not None:
                    whose = (role if at == 0 else
                             f"the certificate {name_of(certificate)} in the chain of {role}")
                    since = in_words(utc(revoked, "revocation_date"))
                    raise NotProven(f"{whose} is revoked (since {since}, by {the_list(where)})")
                self.checked[name_of(certificate)] = where

    def list_for(self, certificate, issuer):
        """(where, list): the current list of `issuer` for `certificate`."""
        if self.fetch:
            addresses = addresses_of(certificate)
            if not addresses:
                raise NotProven(f"{name_of(certificate)} names no revocation list to fetch: give "
                                f"its issuer's list with --crl")
            candidates = [self.fetched_list(addresses)]
        else:
            candidates = [(where, listed) for where, listed in self.given
                          if listed.issuer == certificate.issuer]
            if not candidates:
                others = "; ".join(sorted({f"{where} is from {listed.issuer.rfc4514_string()}"
                                           for where, listed in self.given}))
                raise NotProven(f"no revocation list from {name_of(issuer)}, which issued "
                                f"{name_of(certificate)}, was given ({others}): give it with --crl")
        now = datetime.datetime.now(datetime.timezone.utc)
        for where, listed in candidates:
            if listed.issuer != certificate.issuer:
                raise NotProven(f"{the_list(where)} is from "
                                f"{listed.issuer.rfc4514_string()}, not from {name_of(issuer)}, "
                                f"which issued {name_of(certificate)}")
            if not listed.is_signature_valid(issuer.public_key()):
                raise NotProven(f"{the_list(where)} names {name_of(issuer)} as its "
                                "issuer, but was not signed with its key")
            until = utc(listed, "next_update")
            if until is not None and until < now:
                raise NotProven(f"{the_list(where)} expired on {in_words(until)}: "
                                "get its issuer's current list")
        return max(candidates, key=lambda candidate: utc(candidate[1], "last_update"))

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
    parser.add_argument("--fetch-wait", type=float, default=30,
                        help="seconds to wait for each list that --fetch-crl fetches "
                        "(default %(default)g)")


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
