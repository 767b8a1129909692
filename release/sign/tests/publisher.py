"""The publisher that the signing's tests sign as: throwaway certificates
made here by cryptography (a root, an intermediate, signers under each, an
expired one, a second signer, signers whose revocation lists lie at an
address that refuses, at one that never answers and at one that gives a
web page, a stranger's root and its time-stamping authority, an
intermediate and an authority that the root revokes), each but a root
naming its issuer's revocation list, as real ones do; revocation lists
made by cryptography, as files (current, revoking, expired, forged, DER,
two in one file) and served on 127.0.0.1; a key file, a key on a SoftHSM2
token, keys encrypted in both PEM forms, time-stamping authorities on
127.0.0.1 that `openssl ts` answers for, and the scripts run with them."""

import datetime
import http.server
import os
import shutil
import signal
import subprocess
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# The lists of the CA that cannot clear a certificate by themselves, by the
# names of their files (ca-KIND.crl), with what each is.
UNCLEARING_LISTS = {"delta": "a delta list", "only-ca": "for CA certificates only",
                    "critical": "one with an unknown critical extension",
                    "future": "not valid yet"}
PIN = "739164"  # the token's and the encrypted keys'; looked for everywhere it must not be
SUBJECT = "CN=itm-relay Test Publisher"
SECOND_SUBJECT = "CN=itm-relay Second Publisher"
# What each kind of certificate may do: whether it is a CA, its key usages,
# and its extended key usages with whether they are critical.
KINDS = {
    "ca": (True, ("key_cert_sign", "crl_sign"), ()),
    "codesign": (False, ("digital_signature",), ((ExtendedKeyUsageOID.CODE_SIGNING,), False)),
    "server": (False, ("digital_signature",), ((ExtendedKeyUsageOID.SERVER_AUTH,), False)),
    "tsa": (False, ("digital_signature",), ((ExtendedKeyUsageOID.TIME_STAMPING,), True)),
    # What today's rules refuse: code signing without digitalSignature, and
    # time stamping not marked critical.
    "codesign-without-digital-signature": (False, ("key_encipherment",),
                                           ((ExtendedKeyUsageOID.CODE_SIGNING,), False)),
    "tsa-not-critical": (False, ("digital_signature",), ((ExtendedKeyUsageOID.TIME_STAMPING,),
                                                         False)),
}
KEY_USAGES = ("digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
              "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only")
TSA_CONFIG = """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
# Logs each command line of osslsigncode, then runs the real one.
LOGGING_OSSLSIGNCODE = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
exec {real} "$@"
"""


def run(command, timeout=120, input=None, **options):
    """Runs `command` in a session of its own, so with no terminal; one that
    has not ended within `timeout` seconds (a signing takes seconds) is ended,
    with all that it started, and has the status None and says so."""
    if input is not None:
        options["stdin"] = subprocess.PIPE
    options["start_new_session"] = True
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          **options) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            return subprocess.CompletedProcess(
                command, None, stdout, f"{stderr}{os.path.basename(command[0])} did not end "
                f"within {timeout} s\n")
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


class Publisher:
    """The certificates, keys and token in `folder`, and the scripts run with them."""

    def __init__(self, given, folder):
        self.args = given
        self.folder = folder
        self.sign = os.path.join(given.source, "scripts", "sign")
        self.verify = os.path.join(given.source, "scripts", "verify-signed")
        self.zips = [given.name + ".zip", given.name + "-selftest.zip"]
        self.env = dict(os.environ, SOFTHSM2_CONF=os.path.join(folder, "softhsm2.conf"))
        # The scripts run as a user runs them, with no path to the package given.
        for unset in ("SIGN_PIN", "PYTHONPATH"):
            self.env.pop(unset, None)

    def path(self, name):
        return os.path.join(self.folder, name)

    def openssl(self, *args, input=None):
        done = run(["openssl", *args], cwd=self.folder, input=input)
        if done.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr}")

    def key(self, name, bits=2048):
        """A new RSA key, written to NAME.key unencrypted, as `openssl req -nodes` writes one."""
        made = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        with open(self.path(f"{name}.key"), "wb") as out:
            out.write(made.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
        return made

    def certificate(self, name, subject, kind, issuer="ca", days=30, chain=("ca",), listed=None,
                    bits=2048):
        """A key and a certificate of `kind` that `issuer` signs (itself where
        `issuer` is None, a root), valid from a minute ago for `days` days
        (the day before yesterday to yesterday where `days` is negative),
        which names `listed`, by default `issuer`'s served list, as its
        revocation list; and NAME-chain.pem: the certificate, then those of
        `chain`; its key is RSA of `bits` bits."""
        key = self.key(name, bits)
        is_ca, usages, extended = KINDS[kind]
        name_of = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject.split("=", 1)[1])])
        if issuer is None:
            issuer_name, issuer_key = name_of, key
        else:
            issuer_name = self.loaded(issuer).subject
            with open(self.path(f"{issuer}.key"), "rb") as pem:
                issuer_key = serialization.load_pem_private_key(pem.read(), None)
        now = datetime.datetime.now(datetime.timezone.utc)
        start = now - (datetime.timedelta(days=2) if days < 0 else datetime.timedelta(minutes=1))
        end = now - datetime.timedelta(days=1) if days < 0 else now + datetime.timedelta(days=days)
        made = (x509.CertificateBuilder().subject_name(name_of).issuer_name(issuer_name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=is_ca)
                .add_extension(x509.KeyUsage(**{usage: usage in usages for usage in KEY_USAGES}),
                               critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                               critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                    issuer_key.public_key()), critical=False))
        if extended:
            made = made.add_extension(x509.ExtendedKeyUsage(list(extended[0])),
                                      critical=extended[1])
        if issuer is not None:
            made = made.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
                [x509.UniformResourceIdentifier(listed or f"{self.lists_url}/{issuer}.crl")],
                None, None, None)]), critical=False)
        with open(self.path(f"{name}.pem"), "wb") as out:
            out.write(made.sign(issuer_key, hashes.SHA256()).public_bytes(
                serialization.Encoding.PEM))
        with open(self.path(f"{name}-chain.pem"), "w") as out:
            for part in (name, *chain):
                with open(self.path(f"{part}.pem")) as pem:
                    out.write(pem.read())

    def loaded(self, name):
        with open(self.path(f"{name}.pem"), "rb") as pem:
            return x509.load_pem_x509_certificate(pem.read())

    def revocation_list(self, path, issuer, revoked=(), expired=False, key=None, extensions=(),
                        since=0):
        """At `path` in the folder, `issuer`'s revocation list, which revokes
        the certificates `revoked`, signed with the key of `key` (the
        issuer's own by default), a day past its next update where
        `expired`, with the `extensions` (each an extension and whether it
        is critical), issued `since` days from now (a minute ago where 0):
        in DER where the path ends in .der or lies in served/, as
        authorities serve them, else in PEM. Returns it in PEM."""
        with open(self.path(f"{key or issuer}.key"), "rb") as pem:
            signing_key = serialization.load_pem_private_key(pem.read(), None)
        now = datetime.datetime.now(datetime.timezone.utc)
        last = now + datetime.timedelta(days=since - (2 if expired else 0), minutes=-1)
        made = (x509.CertificateRevocationListBuilder()
                .issuer_name(self.loaded(issuer).subject)
                .last_update(last).next_update(last + datetime.timedelta(days=1 if expired else 30)))
        for extension, critical in extensions:
            made = made.add_extension(extension, critical=critical)
        for name in revoked:
            made = made.add_revoked_certificate(
                x509.RevokedCertificateBuilder().serial_number(self.loaded(name).serial_number)
                .revocation_date(last).build())
        signed = made.sign(signing_key, hashes.SHA256())
        with open(self.path(path), "wb") as out:
            out.write(signed.public_bytes(
                serialization.Encoding.DER if path.endswith(".der") or path.startswith("served/")
                else serialization.Encoding.PEM))
        return signed.public_bytes(serialization.Encoding.PEM)

    def fingerprint(self, name):
        done = run(["openssl", "x509", "-in", self.path(f"{name}.pem"), "-noout", "-fingerprint",
                    "-sha256"])
        return done.stdout.strip().split("=", 1)[1]

    def make_pki(self, refused, silent, trickling):
        """The certificates, keys and revocation lists; `refused`, `silent`
        and `trickling` are the URLs where three signers' revocation lists
        lie, which refuse a connection, take one that never gets an answer,
        and answer a byte at a time; the others lie at lists_url, whose
        server serves the folder served/."""
        for name, subject in (("ca", "CN=itm-relay Test CA"), ("stranger", "CN=A Stranger's CA")):
            self.certificate(name, subject, "ca", issuer=None, chain=())
        self.certificate("signer", SUBJECT, "codesign")
        self.certificate("second", SECOND_SUBJECT, "codesign")
        self.certificate("strange", "CN=A Stranger", "codesign", issuer="stranger",
                         chain=("stranger",))
        self.certificate("intermediate", "CN=itm-relay Test Intermediate CA", "ca")
        self.certificate("deep", "CN=itm-relay Publisher under an intermediate", "codesign",
                         issuer="intermediate", chain=("intermediate", "ca"))
        self.certificate("deep-alone", "CN=itm-relay Publisher without its intermediate",
                         "codesign", issuer="intermediate", chain=())
        self.certificate("revoked-intermediate", "CN=itm-relay Revoked Intermediate CA", "ca")
        self.certificate("under-revoked", "CN=itm-relay Publisher under a revoked intermediate",
                         "codesign", issuer="revoked-intermediate",
                         chain=("revoked-intermediate", "ca"))
        self.certificate("expired", "CN=itm-relay Expired Publisher", "codesign", days=-1)
        self.certificate("server", "CN=itm-relay Test Web Server", "server")
        self.certificate("tsa", "CN=itm-relay Test TSA", "tsa")
        self.certificate("revoked-tsa", "CN=itm-relay Revoked TSA", "tsa")
        self.certificate("strange-tsa", "CN=A Stranger's TSA", "tsa", issuer="stranger",
                         chain=("stranger",))
        self.certificate("tsa-not-critical", "CN=itm-relay TSA whose usage is not critical",
                         "tsa-not-critical")
        self.certificate("without-digital-signature",
                         "CN=itm-relay Publisher without digitalSignature",
                         "codesign-without-digital-signature")
        self.certificate("weak-key", "CN=itm-relay Publisher with a key of 1024 bits", "codesign",
                         bits=1024)
        for name, subject, listed in (
                ("refused-list", "whose list is refused", f"{refused}/ca.crl"),
                ("silent-list", "whose list never comes", f"{silent}/ca.crl"),
                ("trickling-list", "whose list comes a byte at a time", f"{trickling}/ca.crl"),
                ("page-list", "whose list is a web page", f"{self.lists_url}/page.html"),
                ("stranger-list", "whose list is a stranger's", f"{self.lists_url}/stranger.crl"),
                *((f"{kind}-list", f"whose list is {kind}", f"{self.lists_url}/ca-{kind}.crl")
                  for kind in UNCLEARING_LISTS)):
            self.certificate(name, f"CN=itm-relay Publisher {subject}", "codesign", listed=listed)
        os.makedirs(self.path("served"))
        for path, issuer, options in (
                ("served/ca.crl", "ca", dict(revoked=("revoked-intermediate", "revoked-tsa"))),
                ("served/intermediate.crl", "intermediate", {}),
                ("served/revoked-intermediate.crl", "revoked-intermediate", {}),
                ("served/stranger.crl", "stranger", {}),
                ("ca-empty.crl", "ca", {}),
                ("ca-empty.der", "ca", {}),
                ("ca-revokes-signer.crl", "ca", dict(revoked=("signer",))),
                ("ca-revokes-intermediate.crl", "ca", dict(revoked=("intermediate",))),
                ("ca-revokes-tsa.crl", "ca", dict(revoked=("tsa",))),
                ("ca-expired.crl", "ca", dict(expired=True)),
                ("ca-forged.crl", "ca", dict(key="stranger")),
                ("intermediate-empty.crl", "intermediate", {}),
                ("stranger-empty.crl", "stranger", {})):
            self.revocation_list(path, issuer, **options)
        # The lists that cannot clear a certificate by themselves, given and served.
        only_ca = x509.IssuingDistributionPoint(None, None, False, True, None, False, False)
        unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.1"),
                                             b"\x05\x00")
        for kind, options in (("delta", dict(extensions=[(x509.DeltaCRLIndicator(1), True)])),
                              ("only-ca", dict(extensions=[(only_ca, True)])),
                              ("critical", dict(extensions=[(unknown, True)])),
                              ("future", dict(since=1))):
            for path in (f"ca-{kind}.crl", f"served/ca-{kind}.crl"):
                self.revocation_list(path, "ca", **options)
        # Two lists of one issuer in one file: the older clears the signer,
        # the newer revokes it.
        with open(self.path("ca-older-and-newer.crl"), "wb") as both:
            both.write(self.revocation_list("older.crl", "ca", since=-1))
            both.write(self.revocation_list("newer.crl", "ca", revoked=("signer",)))
        with open(self.path("ca-and-intermediate.crl"), "w") as both:
            for part in ("ca-empty.crl", "intermediate-empty.crl"):
                with open(self.path(part)) as pem:
                    both.write(pem.read())
        with open(self.path("signer-and-stranger-chain.pem"), "w") as out:
            for part in ("signer", "ca", "stranger"):
                with open(self.path(f"{part}.pem")) as pem:
                    out.write(pem.read())
        with open(self.path("served/page.html"), "w") as page:
            page.write("<html><body>Moved. Please sign in.</body></html>\n")
        self.key("other")
        self.openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key")
        # The signer's key encrypted, in PKCS#8 and in the older PEM form.
        self.openssl("pkcs8", "-topk8", "-v2", "aes256", "-in", "signer.key",
                     "-out", "signer-pkcs8.key", "-passout", "file:/dev/stdin", input=PIN)
        self.openssl("rsa", "-aes256", "-traditional", "-in", "signer.key",
                     "-out", "signer-traditional.key", "-passout", "file:/dev/stdin", input=PIN)
        with open(self.path("softhsm2.conf"), "w") as conf:
            conf.write(f"directories.tokendir = {self.path('tokens')}\nobjectstore.backend = file\n"
                       "log.level = ERROR\n")
        os.makedirs(self.path("tokens"))
        self.openssl("pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-out", "signer.p8")
        for command in (["--init-token", "--free", "--label", "itm-relay", "--pin", PIN,
                         "--so-pin", "13579246"],
                        ["--import", self.path("signer.p8"), "--token", "itm-relay",
                         "--label", "signing", "--id", "01", "--pin", PIN]):
            done = run(["softhsm2-util", *command], env=self.env)
            if done.returncode != 0:
                raise RuntimeError(f"softhsm2-util: {done.stdout}{done.stderr}")
        os.remove(self.path("signer.p8"))
        with open(self.path("not-a-module.so"), "w") as garbage:
            garbage.write("not a shared object\n")
        with open(self.path("garbage.pem"), "w") as garbage:
            garbage.write("not a certificate\n")
        with open(self.path("tsa.cnf"), "w") as conf:
            conf.write(TSA_CONFIG.format(folder=self.folder))
        with open(self.path("tsa-serial"), "w") as serial:
            serial.write("01\n")
        # osslsigncode as the scripts find it on PATH, logging its command lines.
        os.makedirs(self.path("bin"))
        with open(self.path("bin/osslsigncode"), "w") as wrapper:
            wrapper.write(LOGGING_OSSLSIGNCODE.format(log=self.path("osslsigncode-commands.txt"),
                                                      real=shutil.which("osslsigncode")))
        os.chmod(self.path("bin/osslsigncode"), 0o755)
        self.env["PATH"] = self.path("bin") + os.pathsep + self.env["PATH"]

    def start_lists(self):
        """The server on 127.0.0.1 of the files in served/, where the
        certificates' revocation lists lie: it and its URL."""
        served = self.path("served")

        class Lists(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = os.path.join(served, os.path.basename(self.path))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as listed:
                    data = listed.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if path.endswith(".html")
                                 else "application/pkix-crl")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Lists)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"http://127.0.0.1:{server.server_address[1]}"

    @staticmethod
    def start_trickling():
        """A server on 127.0.0.1 that answers every request, a list's or a
        time stamp's, with a body that comes a byte each 0.3 s, for ever:
        it and its URL."""

        class Trickling(http.server.BaseHTTPRequestHandler):
            def answer(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply"
                                 if self.command == "POST" else "application/pkix-crl")
                self.send_header("Content-Length", str(1 << 20))
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(b"0")
                        self.wfile.flush()
                        time.sleep(0.3)
                except OSError:
                    pass

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickling)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"http://127.0.0.1:{server.server_address[1]}"

    def start_tsa(self, authority="tsa", root="ca"):
        """A time-stamping server on 127.0.0.1 that stamps as `authority`,
        under `root`: its server and its URL."""
        folder = self.folder

        class TimeStamps(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "/dev/stdin",
                     "-signer", f"{authority}.pem", "-inkey", f"{authority}.key",
                     "-chain", f"{root}.pem",
                     "-out", "/dev/stdout"], input=query, capture_output=True, cwd=folder,
                    timeout=60)
                self.send_response(200 if done.returncode == 0 else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(done.stdout)))
                self.end_headers()
                self.wfile.write(done.stdout)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server, f"http://127.0.0.1:{server.server_address[1]}"

    def build_copy(self, name, with_zips=True, zips_from=None):
        """A build folder of the case's own, with the build's own CPack
        configuration, which names its package, and its ZIPs."""
        build = self.path(name)
        os.makedirs(build)
        shutil.copy(os.path.join(self.args.build, "CPackConfig.cmake"), build)
        if with_zips:
            for zip_name in self.zips:
                shutil.copy(os.path.join(zips_from or self.args.build, zip_name), build)
        return build

    def sign_command(self, build, cert="signer-chain.pem", key="signer.key", extra=()):
        key = key if key.startswith("pkcs11:") else self.path(key)
        return [self.sign, "--cert", self.path(cert), "--key", key, "--ca", self.path("ca.pem"),
                *extra, build]

    def run_sign(self, build, cert="signer-chain.pem", key="signer.key", pin=None, extra=(),
                 wrap=(), **options):
        env = dict(self.env)
        if pin is not None:
            env["SIGN_PIN"] = pin
        return run([*wrap, *self.sign_command(build, cert, key, extra)], env=env,
                   stdin=subprocess.DEVNULL, **options)

    def run_verify(self, signed, unsigned, ca=True, extra=()):
        return run([self.verify, *(["--ca", self.path("ca.pem")] if ca else []), *extra, signed,
                    unsigned], env=self.env)

    def signed_bytes(self, build):
        names = self.zips + [self.args.name + "-SHA256SUMS"]
        found = sorted(os.listdir(os.path.join(build, "signed")))
        if found != sorted(names):
            return found
        result = []
        for name in names:
            with open(os.path.join(build, "signed", name), "rb") as signed:
                result.append(signed.read())
        return result

    def sign_exe(self, unsigned, signed, chain, key, nest=False, program="itm-relay",
                 digest="sha256"):
        """Signs as the signer does, naming `program`, with `digest`."""
        done = run(["osslsigncode", "sign", *(["-nest"] if nest else []), "-h", digest,
                    "-n", program, "-certs", self.path(chain), "-key", self.path(key),
                    "-in", unsigned, "-out", signed])
        if done.returncode != 0:
            raise RuntimeError(f"osslsigncode: {done.stdout}{done.stderr}")

    def in_mounts_of_its_own(self, script, build):
        """Signs `build` in a user and mount namespace of its own, after the
        shell lines `script` have set its mounts up there; None where no
        such namespace may be made."""
        if run(["unshare", "--user", "--map-root-user", "--mount", "true"]).returncode != 0:
            return None
        sign = " ".join(f"'{word}'" for word in self.sign_command(build))
        return run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                    f"{script} && exec {sign}"], env=self.env, stdin=subprocess.DEVNULL)
