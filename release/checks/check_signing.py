"""Signs a build's ZIPs as a publisher would and proves them as anyone would,
with throwaway certificates made here by openssl (a root, an intermediate,
signers under each, an expired one, a second signer, a stranger's root): a
key file, a key on a SoftHSM2 token, keys encrypted in both PEM forms, and a
time stamp from a time-stamping authority on 127.0.0.1 that `openssl ts`
answers for. Checks that signing changes nothing but the signatures, names
the programs, gives the same bytes again and signs only the build's own
package; that the exe checks accept the signed exes; that the PIN shows
nowhere; that each bad input, and each signature that would not verify, is
refused with its reason and leaves signed/ as it was; that a new signed/
takes the place of one that cannot be removed whole; and that
scripts/verify-signed passes what was signed, names the signer and its
certificate's fingerprint, and fails each fault planted in a signed ZIP,
naming it. Leaves the signed ZIPs and a signed broken relay in OUT, for the
self-test under Wine.
Run as: python3 -m release.checks.check_signing --source DIR --build DIR
            --name PACKAGE --broken-relay EXE --out DIR --kernel32 LIST --version V
            --copyright LINE --readme SELFTEST-README"""

import argparse
import http.server
import re
import struct
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import zipfile

from release.checks import SKIPPED
from release.checks.scratch import scratch_folder
from release.zip.reproducible_zip import write_entries

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "739164"  # the token's and the encrypted keys'; looked for everywhere it must not be
SUBJECT = "CN=itm-relay Test Publisher"
SECOND_SUBJECT = "CN=itm-relay Second Publisher"
EXTENSIONS = """[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
[codesign]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[tsa]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""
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


class Check:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.problems = []
        self.sign = os.path.join(args.source, "scripts", "sign")
        self.verify = os.path.join(args.source, "scripts", "verify-signed")
        self.zips = [args.name + ".zip", args.name + "-selftest.zip"]
        self.env = dict(os.environ, SOFTHSM2_CONF=os.path.join(folder, "softhsm2.conf"))
        self.env.pop("SIGN_PIN", None)

    def path(self, name):
        return os.path.join(self.folder, name)

    def expect(self, case, ok, why=""):
        print(f"{'ok' if ok else 'FAILED'}: {case}" + ("" if ok else f"\n{why}"), flush=True)
        if not ok:
            self.problems.append(case)

    # What the publisher and the checker have ---------------------------------

    def openssl(self, *args, input=None):
        done = run(["openssl", *args], cwd=self.folder, input=input)
        if done.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr}")

    def certificate(self, name, subject, extensions, issuer="ca", days="30", chain=("ca",)):
        """A key and a certificate that `issuer` signs, and NAME-chain.pem:
        the certificate, then those of `chain`."""
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                     "-out", f"{name}.csr", "-subj", f"/{subject}")
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem",
                     "-CAkey", f"{issuer}.key", "-CAcreateserial", "-out", f"{name}.pem",
                     "-days", days, "-extfile", "extensions.cnf", "-extensions", extensions)
        with open(self.path(f"{name}-chain.pem"), "w") as out:
            for part in (name, *chain):
                with open(self.path(f"{part}.pem")) as pem:
                    out.write(pem.read())

    def fingerprint(self, name):
        done = run(["openssl", "x509", "-in", self.path(f"{name}.pem"), "-noout", "-fingerprint",
                    "-sha256"])
        return done.stdout.strip().split("=", 1)[1]

    def make_pki(self):
        with open(self.path("extensions.cnf"), "w") as out:
            out.write(EXTENSIONS)
        for name, subject in (("ca", "CN=itm-relay Test CA"), ("stranger", "CN=A Stranger's CA")):
            self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                         "-out", f"{name}.pem", "-days", "30", "-subj", f"/{subject}",
                         "-addext", "basicConstraints=critical,CA:true",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.certificate("signer", SUBJECT, "codesign")
        self.certificate("second", SECOND_SUBJECT, "codesign")
        self.certificate("strange", "CN=A Stranger", "codesign", issuer="stranger",
                         chain=("stranger",))
        self.certificate("intermediate", "CN=itm-relay Test Intermediate CA", "ca")
        self.certificate("deep", "CN=itm-relay Publisher under an intermediate", "codesign",
                         issuer="intermediate", chain=("intermediate", "ca"))
        self.certificate("deep-alone", "CN=itm-relay Publisher without its intermediate",
                         "codesign", issuer="intermediate", chain=())
        self.certificate("expired", "CN=itm-relay Expired Publisher", "codesign", days="-1")
        self.certificate("server", "CN=itm-relay Test Web Server", "server")
        self.certificate("tsa", "CN=itm-relay Test TSA", "tsa")
        self.openssl("genrsa", "-out", "other.key", "2048")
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

    def start_tsa(self):
        folder = self.folder

        class TimeStamps(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "/dev/stdin",
                     "-signer", "tsa.pem", "-inkey", "tsa.key", "-chain", "ca.pem",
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

    # Running the commands --------------------------------------------------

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

    def run_verify(self, signed, unsigned, ca=True):
        return run([self.verify, *(["--ca", self.path("ca.pem")] if ca else []), signed, unsigned],
                   env=self.env)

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

    def sign_exe(self, unsigned, signed, chain, key, nest=False):
        done = run(["osslsigncode", "sign", *(["-nest"] if nest else []), "-h", "sha256",
                    "-certs", self.path(chain), "-key", self.path(key), "-in", unsigned,
                    "-out", signed])
        if done.returncode != 0:
            raise RuntimeError(f"osslsigncode: {done.stdout}{done.stderr}")

    # The cases -----------------------------------------------------------------

    def only_signatures_differ(self, case, build):
        """Every entry as in the unsigned ZIP, in order, dated and moded the
        same, and each exe that again without its signature, which names it."""
        for zip_name in self.zips:
            with zipfile.ZipFile(os.path.join(build, zip_name)) as unsigned, \
                    zipfile.ZipFile(os.path.join(build, "signed", zip_name)) as signed:
                before, after = unsigned.infolist(), signed.infolist()
                same_list = [(i.filename, i.date_time, i.external_attr) for i in before] == \
                            [(i.filename, i.date_time, i.external_attr) for i in after]
                self.expect(f"{case}: {zip_name} holds the same entries, dates and modes", same_list)
                for info in before:
                    original, now = unsigned.read(info), signed.read(info.filename)
                    if not info.filename.endswith(".exe"):
                        self.expect(f"{case}: {info.filename} is unchanged", original == now)
                        continue
                    self.expect(f"{case}: {info.filename} is signed", original != now)
                    with open(self.path("signed.exe"), "wb") as exe:
                        exe.write(now)
                    stripped = self.path("stripped.exe")
                    if os.path.exists(stripped):
                        os.remove(stripped)
                    done = run(["osslsigncode", "remove-signature", "-in", self.path("signed.exe"),
                                "-out", stripped])
                    restored = b""
                    if done.returncode == 0:
                        with open(stripped, "rb") as exe:
                            restored = exe.read()
                    self.expect(f"{case}: {info.filename} without its signature is the "
                                "unsigned exe", restored == original, done.stderr)
                    shown = run(["osslsigncode", "verify", "-CAfile", self.path("ca.pem"),
                                 "-in", self.path("signed.exe")])
                    program = os.path.basename(info.filename)[:-len(".exe")]
                    self.expect(f"{case}: {info.filename}'s signature names the program",
                                f"Text description: {program}\n" in shown.stdout, shown.stdout)

    def good_signing(self, tsa_url):
        build = self.build_copy("with a key file")
        done = self.run_sign(build)
        self.expect("sign with a key file", done.returncode == 0, done.stdout + done.stderr)
        if done.returncode != 0:
            return None
        self.only_signatures_differ("with a key file", build)
        sums = run(["sha256sum", "-c", self.args.name + "-SHA256SUMS"],
                   cwd=os.path.join(build, "signed"))
        self.expect("sha256sum -c passes in signed/", sums.returncode == 0, sums.stdout)
        for zip_name in self.zips:
            proved = self.run_verify(os.path.join(build, "signed", zip_name),
                                     os.path.join(build, zip_name))
            self.expect(f"verify-signed passes {zip_name} and names the signer and its "
                        "certificate's fingerprint",
                        proved.returncode == 0 and SUBJECT in proved.stdout
                        and self.fingerprint("signer") in proved.stdout, proved.stdout)
        self.signed_exes_pass_the_exe_checks(build)

        # Signing again replaces all that the first signing published.
        again = self.build_copy("again")
        self.run_sign(again)
        with open(os.path.join(again, "signed", "stray.txt"), "w") as stray:
            stray.write("not of this signing\n")
        self.run_sign(again)
        self.expect("signing the same build again gives the same bytes, and nothing else",
                    self.signed_bytes(build) == self.signed_bytes(again)
                    and sorted(os.listdir(again)) == sorted(self.zips + ["CPackConfig.cmake", "signed"]),
                    sorted(os.listdir(again)))

        token = self.build_copy("with a token")
        done = self.run_sign(token, key="pkcs11:token=itm-relay;object=signing", pin=PIN,
                             extra=["--pkcs11-module", SOFTHSM_MODULE])
        self.expect("sign with a key on a token", done.returncode == 0, done.stdout + done.stderr)
        self.expect("the token signs as the key file does",
                    self.signed_bytes(token) == self.signed_bytes(build))
        self.pin_shows_nowhere(done)
        for form in ("pkcs8", "traditional"):
            encrypted = self.build_copy(f"with a key encrypted as {form}")
            done = self.run_sign(encrypted, key=f"signer-{form}.key", pin=PIN)
            self.expect(f"sign with a key encrypted as {form}, its pass phrase from SIGN_PIN",
                        done.returncode == 0 and self.signed_bytes(encrypted) == self.signed_bytes(build),
                        done.stdout + done.stderr)

        stamped = self.build_copy("with a time stamp")
        done = self.run_sign(stamped, extra=["--timestamp", tsa_url])
        self.expect("sign with a time stamp", done.returncode == 0, done.stdout + done.stderr)
        with zipfile.ZipFile(os.path.join(stamped, "signed", self.zips[0])) as signed:
            with open(self.path("stamped.exe"), "wb") as exe:
                exe.write(signed.read(f"{self.args.name}/itm-relay.exe"))
        shown = run(["osslsigncode", "verify", "-CAfile", self.path("ca.pem"),
                     "-TSA-CAfile", self.path("ca.pem"), "-in", self.path("stamped.exe")])
        # osslsigncode 2.9's words, and 2.5's (Debian 12's).
        self.expect("the signature holds a time stamp",
                    "Timestamp time:" in shown.stdout or "The signature is timestamped" in shown.stdout,
                    shown.stdout)
        proved = self.run_verify(os.path.join(stamped, "signed", self.zips[0]),
                                 os.path.join(stamped, self.zips[0]))
        self.expect("verify-signed passes a time-stamped ZIP", proved.returncode == 0, proved.stdout)

        # A signer under an intermediate, whose chain file holds it.
        deep = self.build_copy("under an intermediate")
        done = self.run_sign(deep, cert="deep-chain.pem", key="deep.key")
        self.expect("sign as a signer under an intermediate CA", done.returncode == 0,
                    done.stdout + done.stderr)
        self.own_package_only()
        self.replaces_what_cannot_be_removed_whole()
        return build

    def own_package_only(self):
        """With another version's ZIPs and the other architecture's in the
        folder, only the build's own package is signed, and its checksum
        file is its own."""
        build = self.build_copy("beside other packages")
        other_arch = {"x64": "x86", "x86": "x64"}[self.args.name.rsplit("-", 1)[1]]
        for zip_name in self.zips:
            for other in (re.sub(r"-\d+\.\d+\.\d+-", "-0.9.0-", zip_name),
                          zip_name.replace(self.args.name, self.args.name[:-3] + other_arch)):
                shutil.copy(os.path.join(build, zip_name), os.path.join(build, other))
        done = self.run_sign(build)
        found = sorted(os.listdir(os.path.join(build, "signed"))) if done.returncode == 0 else []
        self.expect("sign signs the build's own package only, with its own checksum file",
                    found == sorted(self.zips + [self.args.name + "-SHA256SUMS"]),
                    f"signed/ holds {found}: {done.stdout}{done.stderr}")

    def in_mounts_of_its_own(self, script, build):
        """Signs `build` in a user and mount namespace of its own, after the
        shell lines `script` have set its mounts up there; None where no
        such namespace may be made."""
        if run(["unshare", "--user", "--map-root-user", "--mount", "true"]).returncode != 0:
            return None
        sign = " ".join(f"'{word}'" for word in self.sign_command(build))
        return run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                    f"{script} && exec {sign}"], env=self.env, stdin=subprocess.DEVNULL)

    def replaces_what_cannot_be_removed_whole(self):
        """An earlier signed/ that holds what cannot be removed (here a mount
        point) still gives way to the new one, and what is left of it is
        named."""
        build = self.build_copy("an earlier signed/ that cannot be removed whole")
        os.makedirs(os.path.join(build, "signed", "busy"))
        done = self.in_mounts_of_its_own(
            f"mount -t tmpfs none '{os.path.join(build, 'signed', 'busy')}'", build)
        if done is None:
            print("skipped: an earlier signed/ that cannot be removed whole: no user and mount "
                  "namespace may be made here to put a mount point in it")
            return
        found = sorted(os.listdir(os.path.join(build, "signed")))
        self.expect("a new signed/ takes the place of one that cannot be removed whole, and "
                    "what is left of that is named",
                    done.returncode == 0 and found == sorted(self.zips + [self.args.name + "-SHA256SUMS"])
                    and "could not be removed whole" in done.stderr,
                    f"status {done.returncode}, signed/ holds {found}: {done.stdout}{done.stderr}")

    def signed_exes_pass_the_exe_checks(self, build):
        exe_check = [sys.executable, "-m", "release.checks.check_windows_exe"]
        kernel32 = ["--kernel32", self.args.kernel32]
        for zip_name, entry, options in (
                (self.zips[0], "itm-relay.exe", ["relay", *kernel32, "--version", self.args.version,
                                                 "--copyright", self.args.copyright]),
                (self.zips[1], "itm-relay-tests.exe", ["selftest", *kernel32,
                                                       "--readme", self.args.readme])):
            exe = self.path(entry)
            with zipfile.ZipFile(os.path.join(build, "signed", zip_name)) as signed, \
                    open(exe, "wb") as out:
                out.write(signed.read(f"{zip_name[:-4]}/{entry}"))
            done = run([*exe_check, *options, exe])
            self.expect(f"the exe check passes the signed {entry}", done.returncode == 0,
                        done.stdout + done.stderr)

    def pin_shows_nowhere(self, done):
        self.expect("the PIN is not in the output", PIN not in done.stdout + done.stderr)
        with open(self.path("osslsigncode-commands.txt")) as commands:
            self.expect("the PIN is on no command line", PIN not in commands.read())
        left = []
        for top, _, files in os.walk(self.folder):
            for name in files:
                with open(os.path.join(top, name), "rb") as left_file:
                    if PIN.encode() in left_file.read():
                        left.append(os.path.join(top, name))
        self.expect("the PIN is in no file", not left, left)

    def bad_inputs(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        unreachable = f"http://127.0.0.1:{closed.getsockname()[1]}"  # bound, never listening
        # Listening, but never answering: the connection is taken, and no reply comes.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        silent_url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        with open(self.path("garbage.pem"), "w") as garbage:
            garbage.write("not a certificate\n")
        token = ["--pkcs11-module", SOFTHSM_MODULE]
        p11 = "pkcs11:token=itm-relay;object=signing"
        for case, options, words in (
                ("a missing certificate", dict(cert="missing.pem"), "there is no certificate file"),
                ("a file that holds no certificate", dict(cert="garbage.pem"),
                 "holds no PEM certificate"),
                ("a key that does not match the certificate", dict(key="other.key"),
                 "the key does not match the certificate"),
                ("an EC key with an RSA certificate", dict(key="ec.key"),
                 "the key does not match the certificate"),
                ("a certificate without the code-signing usage",
                 dict(cert="server-chain.pem", key="server.key"), "is not for code signing"),
                ("an expired certificate", dict(cert="expired-chain.pem", key="expired.key"),
                 "its certificate has expired"),
                ("a chain that lacks the intermediate",
                 dict(cert="deep-alone-chain.pem", key="deep-alone.key"),
                 "leads to no root certificate among those in"),
                ("a wrong PIN", dict(key=p11, pin="000000", extra=token), "the token refused the PIN"),
                ("an empty SIGN_PIN", dict(key="signer-pkcs8.key", pin=""),
                 "SIGN_PIN is set, but empty"),
                ("no PIN and no terminal", dict(key=p11, extra=token),
                 "set SIGN_PIN"),
                ("a file that is no PKCS#11 module",
                 dict(key=p11, pin=PIN, extra=["--pkcs11-module", self.path("not-a-module.so")]),
                 "is no PKCS#11 module that can be loaded"),
                ("a token without the key",
                 dict(key="pkcs11:token=itm-relay;object=nothing", pin=PIN, extra=token),
                 "the token holds no key at pkcs11:token=itm-relay;object=nothing"),
                ("an unreachable time-stamping server", dict(extra=["--timestamp", unreachable]),
                 "gave no time stamp"),
                ("a time-stamping server that never answers",
                 dict(extra=["--timestamp", silent_url, "--timestamp-wait", "2"]),
                 f"the time-stamping server {silent_url} did not answer within 2"),
                ("a build folder without ZIPs", dict(with_zips=False), "holds no itm-relay-")):
            build = self.build_copy(case, with_zips=options.pop("with_zips", True))
            os.makedirs(os.path.join(build, "signed"))
            with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
                earlier.write("an earlier signing's\n")
            done = self.run_sign(build, **options)
            self.refused(case, done, words, build)
        closed.close()
        silent.close()
        self.refused_in_mounts_of_its_own()

    def refused(self, case, done, words, build):
        left = sorted(set(os.listdir(build)) - set(self.zips) - {"signed", "CPackConfig.cmake"})
        lines = done.stderr.strip().splitlines()
        self.expect(f"sign refuses {case} in one sentence, and leaves signed/ as it was",
                    done.returncode == 1 and words in done.stderr and not left
                    and os.listdir(os.path.join(build, "signed")) == ["earlier.txt"]
                    and "Traceback" not in done.stderr and len(lines) <= 4,
                    f"status {done.returncode}, left {left}: {done.stdout}{done.stderr}")

    def refused_in_mounts_of_its_own(self):
        """A build folder that cannot be written to, and a disk without room
        for what is signed, each in a mount of the case's own."""
        size = sum(os.path.getsize(os.path.join(self.args.build, name)) for name in self.zips)
        for case, words, script in (
                ("a build folder that cannot be written to", "cannot be written to",
                 "mount --bind '{build}' '{build}' && mount -o remount,bind,ro '{build}'"),
                ("a disk without room for what is signed", "there is no room left on the disk",
                 f"mount -t tmpfs -o size={size + (256 << 10)} none '{{build}}' && "
                 "cp '{zips}'/*.zip '{zips}'/CPackConfig.cmake '{build}' && "
                 "mkdir '{build}/signed' && echo \"an earlier signing's\" > '{build}/signed/earlier.txt'")):
            build = self.build_copy(case, with_zips=False)
            zips = self.build_copy(case + ", the ZIPs")
            os.makedirs(os.path.join(build, "signed"))
            with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
                earlier.write("an earlier signing's\n")
            for name in self.zips:
                if case.startswith("a build folder"):
                    shutil.copy(os.path.join(zips, name), build)
            done = self.in_mounts_of_its_own(script.format(build=build, zips=zips), build)
            if done is None:
                print(f"skipped: {case}: no user and mount namespace may be made here")
                continue
            self.refused(case, done, words, build)

    def planted_faults(self, build):
        """verify-signed fails each fault and names it."""
        signed_zip = os.path.join(build, "signed", self.zips[0])
        unsigned_zip = os.path.join(build, self.zips[0])
        relay = f"{self.args.name}/itm-relay.exe"
        with zipfile.ZipFile(signed_zip) as archive:
            good = [(info, archive.read(info)) for info in archive.infolist()]
        with zipfile.ZipFile(unsigned_zip) as archive:
            rebuilt_relay = archive.read(relay)
        signed_relay = dict((info.filename, data) for info, data in good)[relay]

        def flipped(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        def signed_as(data, chain, key, nest=False):
            with open(self.path("to-sign.exe"), "wb") as exe:
                exe.write(data)
            if os.path.exists(self.path("planted.exe")):
                os.remove(self.path("planted.exe"))
            self.sign_exe(self.path("to-sign.exe"), self.path("planted.exe"), chain, key, nest)
            with open(self.path("planted.exe"), "rb") as exe:
                return exe.read()

        pe_header = struct.unpack_from("<I", signed_relay, 0x3c)[0]
        relay_faults = (
            ("one changed byte in the exe's code", flipped(signed_relay, 0x500),
             "its signature does not verify"),
            ("a broken signature", flipped(signed_relay, len(signed_relay) - 200),
             "its signature does not verify"),
            ("one changed byte in the PE checksum field", flipped(signed_relay, pe_header + 88),
             "it is not the rebuilt program with its own signature put back on it"),
            ("a second signature from a CA that --ca does not hold",
             signed_as(signed_relay, "strange-chain.pem", "strange.key", nest=True),
             "it carries 2 signatures"),
            ("a second signature by another signer under the trusted CA",
             signed_as(signed_relay, "second-chain.pem", "second.key", nest=True),
             "it carries 2 signatures"),
            ("another program of the same size, validly signed",
             signed_as(flipped(rebuilt_relay, 0x500), "signer-chain.pem", "signer.key"),
             "it is not the rebuilt program with its own signature put back on it"))
        for case, data, words in relay_faults:
            entries = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111,
                        data if info.filename == relay else old) for info, old in good]
            self.judge_fault(case, entries, unsigned_zip, f"{relay}: {words}")
        as_written = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data)
                      for info, data in good]
        for case, entries, words in (
                ("a missing entry", [e for e in as_written if not e[0].endswith("LICENSE.txt")],
                 "LICENSE.txt: missing from the signed ZIP"),
                ("one changed byte in README.txt",
                 [e[:3] + (flipped(e[3], 10) if e[0].endswith("README.txt") else e[3],)
                  for e in as_written], "README.txt: other bytes"),
                ("an extra entry", as_written + [(f"{self.args.name}/extra.txt", good[0][0].date_time,
                                                  0, b"more\n")],
                 "extra.txt: in the signed ZIP only"),
                ("another date", [(e[0], (2001, 1, 1, 0, 0, 0) if e[0] == relay else e[1], *e[2:])
                                  for e in as_written], f"{relay}: another date_time"),
                ("another mode", [(e[0], e[1], 0 if e[0] == relay else e[2], e[3])
                                  for e in as_written], f"{relay}: another external_attr"),
                ("the entries in another order", as_written[::-1], "the entries are in another order")):
            self.judge_fault(case, entries, unsigned_zip, words)
        for case, tail in (("a ZIP comment", None), ("100 bytes after the ZIP's end", b"x" * 100)):
            planted = self.path("planted.zip")
            shutil.copy(signed_zip, planted)
            if tail is None:
                with zipfile.ZipFile(planted, "a") as archive:
                    archive.comment = b"a comment"
            else:
                with open(planted, "ab") as out:
                    out.write(tail)
            self.judged(case, self.run_verify(planted, unsigned_zip),
                        "its bytes are not those that the project's ZIP writer makes")
        done = self.run_verify(unsigned_zip, unsigned_zip)
        self.expect("verify-signed fails an unsigned ZIP",
                    done.returncode == 1 and "it is not signed" in done.stdout, done.stdout)
        self.another_signer(unsigned_zip, good, relay)
        done = self.run_verify(signed_zip, unsigned_zip, ca=False)
        lines = done.stdout.strip().splitlines()
        self.expect("verify-signed says in a few lines that a signature leads to no root that "
                    "this system trusts, and how to name the publisher's with --ca",
                    done.returncode == 1 and len(lines) <= 6 and "--ca ROOT.pem" in done.stdout
                    and "no root certificate that this system trusts" in done.stdout, done.stdout)

    def another_signer(self, unsigned_zip, good, relay):
        """A ZIP that another signer under the trusted CA signed passes, and
        names that signer."""
        with zipfile.ZipFile(unsigned_zip) as archive:
            rebuilt = {info.filename: archive.read(info) for info in archive.infolist()}
        entries = []
        for info, data in good:
            if info.filename.endswith(".exe"):
                with open(self.path("to-sign.exe"), "wb") as exe:
                    exe.write(rebuilt[info.filename])
                if os.path.exists(self.path("second.exe")):
                    os.remove(self.path("second.exe"))
                self.sign_exe(self.path("to-sign.exe"), self.path("second.exe"), "second-chain.pem",
                              "second.key")
                with open(self.path("second.exe"), "rb") as exe:
                    data = exe.read()
            entries.append((info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data))
        write_entries(self.path("second.zip"), entries)
        done = self.run_verify(self.path("second.zip"), unsigned_zip)
        self.expect("verify-signed passes another signer under the trusted CA and names it",
                    done.returncode == 0 and SECOND_SUBJECT in done.stdout
                    and self.fingerprint("second") in done.stdout, done.stdout)

    def judge_fault(self, case, entries, unsigned_zip, words):
        planted = self.path("planted.zip")
        write_entries(planted, entries)
        self.judged(case, self.run_verify(planted, unsigned_zip), words)

    def judged(self, case, done, words):
        self.expect(f"verify-signed fails {case} and names it",
                    done.returncode == 1 and words in done.stdout, done.stdout + done.stderr)

    def leave_for_the_selftest(self, build):
        """The signed ZIPs, and the broken relay signed with the same key."""
        shutil.rmtree(self.args.out, ignore_errors=True)
        shutil.copytree(os.path.join(build, "signed"), self.args.out)
        done = run(["osslsigncode", "sign", "-h", "sha256", "-certs", self.path("signer-chain.pem"),
                    "-key", self.path("signer.key"), "-in", self.args.broken_relay,
                    "-out", os.path.join(self.args.out, "broken-relay-signed.exe")])
        self.expect("the broken relay is signed too", done.returncode == 0, done.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True, help="the build folder that holds the ZIPs")
    parser.add_argument("--name", required=True, help="the relay ZIP's name without .zip")
    parser.add_argument("--broken-relay", required=True)
    parser.add_argument("--out", required=True, help="where the signed ZIPs are left")
    parser.add_argument("--kernel32", required=True, help="for the exe check")
    parser.add_argument("--version", required=True, help="for the exe check")
    parser.add_argument("--copyright", required=True, help="for the exe check")
    parser.add_argument("--readme", required=True, help="the self-test's README, for the exe check")
    args = parser.parse_args()
    # What an earlier run left for the signed self-test would be tested again.
    shutil.rmtree(args.out, ignore_errors=True)
    with scratch_folder("signing") as folder:
        check = Check(args, folder)
        check.make_pki()
        server, tsa_url = check.start_tsa()
        try:
            with socket.create_connection(server.server_address, timeout=10):
                pass
        except OSError as error:
            server.shutdown()
            print(f"skipped: the time-stamping authority that this check runs on 127.0.0.1 "
                  f"cannot be reached ({error.strerror}), as in a network namespace whose "
                  "loopback is down: bring it up (ip link set lo up) to run the signing check")
            return SKIPPED
        try:
            build = check.good_signing(tsa_url)
            check.bad_inputs()
            if build:
                check.planted_faults(build)
                check.leave_for_the_selftest(build)
        finally:
            server.shutdown()
    for problem in check.problems:
        print(f"FAILED: {problem}")
    print("signing: " + ("FAILED" if check.problems else "passed"))
    return 1 if check.problems else 0


if __name__ == "__main__":
    sys.exit(main())
