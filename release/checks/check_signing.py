#!/usr/bin/env python3
"""Signs a build's ZIPs as a publisher would and proves them as anyone would,
with a throwaway CA made here by openssl: a key file, a key on a SoftHSM2
token, and a time stamp from a time-stamping authority on 127.0.0.1 that
`openssl ts` answers for. Checks that signing changes nothing but the
signatures and gives the same bytes again, that the exe checks accept the
signed exes, that the PIN shows nowhere, that each bad input is refused with
its reason and leaves nothing, and that scripts/verify-signed passes the
signed ZIPs and names the entry of each fault planted in them. Leaves the
signed ZIPs and a signed broken relay in OUT, for the self-test under Wine.
Run as: check_signing.py --source DIR --build DIR --name PACKAGE --broken-relay EXE
                         --out DIR --kernel32 LIST --version V --copyright LINE
                         --readme SELFTEST-README"""

import argparse
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "zip"))
from reproducible_zip import write_entries  # noqa: E402

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "739164"  # the token's; looked for everywhere it must not be
SUBJECT = "CN=itm-relay Test Publisher"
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


SKIPPED = 77


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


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

    def openssl(self, *args):
        done = run(["openssl", *args], cwd=self.folder)
        if done.returncode != 0:
            raise RuntimeError(f"openssl {' '.join(args)}: {done.stderr}")

    def certificate(self, name, subject, extensions):
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                     "-out", f"{name}.csr", "-subj", f"/{subject}")
        self.openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", f"{name}.pem", "-days", "30",
                     "-extfile", "extensions.cnf", "-extensions", extensions)
        with open(self.path(f"{name}-chain.pem"), "w") as chain:
            for part in (f"{name}.pem", "ca.pem"):
                with open(self.path(part)) as pem:
                    chain.write(pem.read())

    def make_pki(self):
        with open(self.path("extensions.cnf"), "w") as out:
            out.write(EXTENSIONS)
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                     "-out", "ca.pem", "-days", "30", "-subj", "/CN=itm-relay Test CA",
                     "-addext", "basicConstraints=critical,CA:true",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.certificate("signer", SUBJECT, "codesign")
        self.certificate("server", "CN=itm-relay Test Web Server", "server")
        self.certificate("tsa", "CN=itm-relay Test TSA", "tsa")
        self.openssl("genrsa", "-out", "other.key", "2048")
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

    def build_copy(self, name, with_zips=True):
        build = self.path(name)
        os.makedirs(build)
        if with_zips:
            for zip_name in self.zips:
                shutil.copy(os.path.join(self.args.build, zip_name), build)
        return build

    def run_sign(self, build, cert="signer-chain.pem", key="signer.key", pin=None, extra=(),
                 **options):
        env = dict(self.env)
        if pin is not None:
            env["SIGN_PIN"] = pin
        key = key if key.startswith("pkcs11:") else self.path(key)
        return run([self.sign, "--cert", self.path(cert), "--key", key, *extra, build],
                   env=env, stdin=subprocess.DEVNULL, **options)

    def run_verify(self, signed, unsigned):
        return run([self.verify, "--ca", self.path("ca.pem"), signed, unsigned], env=self.env)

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

    # The cases -----------------------------------------------------------------

    def only_signatures_differ(self, case, build):
        """Every entry as in the unsigned ZIP, in order, dated and moded the
        same, and each exe that again without its signature."""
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
            self.expect(f"verify-signed passes {zip_name} and names the signer",
                        proved.returncode == 0 and SUBJECT in proved.stdout, proved.stdout)
        self.signed_exes_pass_the_exe_checks(build)

        again = self.build_copy("again")
        self.run_sign(again)
        self.expect("signing the same build again gives the same bytes",
                    self.signed_bytes(build) == self.signed_bytes(again))

        token = self.build_copy("with a token")
        done = self.run_sign(token, key="pkcs11:token=itm-relay;object=signing", pin=PIN,
                             extra=["--pkcs11-module", SOFTHSM_MODULE])
        self.expect("sign with a key on a token", done.returncode == 0, done.stdout + done.stderr)
        self.expect("the token signs as the key file does",
                    self.signed_bytes(token) == self.signed_bytes(build))
        self.pin_shows_nowhere(done)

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
        return build

    def signed_exes_pass_the_exe_checks(self, build):
        exe_check = [sys.executable, os.path.join(HERE, "check_windows_exe.py")]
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
                ("a certificate without the code-signing usage",
                 dict(cert="server-chain.pem", key="server.key"), "is not for code signing"),
                ("a wrong PIN", dict(key=p11, pin="000000", extra=token), "the token refused the PIN"),
                ("no PIN and no terminal", dict(key=p11, extra=token, start_new_session=True),
                 "set SIGN_PIN"),
                ("an unreachable time-stamping server", dict(extra=["--timestamp", unreachable]),
                 "gave no time stamp"),
                ("a build folder without ZIPs", dict(with_zips=False), "holds no itm-relay-")):
            build = self.build_copy(case, with_zips=options.pop("with_zips", True))
            os.makedirs(os.path.join(build, "signed"))
            with open(os.path.join(build, "signed", "earlier.txt"), "w") as earlier:
                earlier.write("an earlier signing's\n")
            done = self.run_sign(build, **options)
            left = sorted(set(os.listdir(build)) - set(self.zips) - {"signed"})
            self.expect(f"sign refuses {case}, says why and leaves signed/ as it was",
                        done.returncode == 1 and words in done.stderr and not left
                        and os.listdir(os.path.join(build, "signed")) == ["earlier.txt"],
                        f"status {done.returncode}, left {left}: {done.stdout}{done.stderr}")
        closed.close()

    def planted_faults(self, build):
        """verify-signed fails each fault and names its entry."""
        signed_zip = os.path.join(build, "signed", self.zips[0])
        unsigned_zip = os.path.join(build, self.zips[0])
        relay = f"{self.args.name}/itm-relay.exe"
        with zipfile.ZipFile(signed_zip) as archive:
            good = [(info, archive.read(info)) for info in archive.infolist()]
        signature_at = None
        for info, data in good:
            if info.filename == relay:
                # The PE's certificate table, where the signature lies, ends the file.
                signature_at = len(data) - 200

        def flipped(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        for case, edit, words in (
                ("one changed byte in the exe's code",
                 lambda name, data: flipped(data, 0x500) if name == relay else data,
                 f"{relay}: its signature is not valid"),
                ("a broken signature",
                 lambda name, data: flipped(data, signature_at) if name == relay else data,
                 f"{relay}: its signature is not valid"),
                ("a missing entry", lambda name, data: None if name.endswith("LICENSE.txt") else data,
                 "LICENSE.txt: missing from the signed ZIP"),
                ("one changed byte in README.txt",
                 lambda name, data: flipped(data, 10) if name.endswith("README.txt") else data,
                 "README.txt: other bytes")):
            entries = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111,
                        edit(info.filename, data)) for info, data in good]
            self.judge_fault(case, [entry for entry in entries if entry[3] is not None],
                             unsigned_zip, words)
        extra = [(info.filename, info.date_time, (info.external_attr >> 16) & 0o111, data)
                 for info, data in good]
        extra.append((f"{self.args.name}/extra.txt", good[0][0].date_time, 0, b"more\n"))
        self.judge_fault("an extra entry", extra, unsigned_zip, "extra.txt: in the signed ZIP only")
        redated = [(info.filename, (2001, 1, 1, 0, 0, 0) if info.filename == relay else info.date_time,
                    (info.external_attr >> 16) & 0o111, data) for info, data in good]
        self.judge_fault("another date", redated, unsigned_zip, f"{relay}: another date_time")
        done = self.run_verify(unsigned_zip, unsigned_zip)
        self.expect("verify-signed fails an unsigned ZIP",
                    done.returncode == 1 and "it is not signed" in done.stdout, done.stdout)

    def judge_fault(self, case, entries, unsigned_zip, words):
        planted = self.path("planted.zip")
        write_entries(planted, entries)
        done = self.run_verify(planted, unsigned_zip)
        self.expect(f"verify-signed fails {case} and names the entry",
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
    with tempfile.TemporaryDirectory(prefix="itm-relay-signing-") as folder:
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
