#!/usr/bin/env python3
"""Feeds each rule of the release checks a bad input made from the good
one, and requires the check to reject it with that rule's words, so that a
check that goes blind fails the suite. The good input must pass first.
  exe       check_windows_exe.py: one bad exe, KERNEL32 list or README a rule
  zip       check_package.py contents: one bad ZIP or checksum file a rule
  selftest  check_selftest.py: run-tests.cmd stood in for by a script that
            misbehaves in one way a case
  rebuild   check_reproducible.py, check_package.py after-edits and
            check_next_version.py: a build that depends on its folder, time
            zone, umask, time or locale, an edit made within the second, cmake
            stood in for by a build that no edit reaches, and a text that
            names the version
Run as: test_checks.py exe --relay EXE --selftest EXE --readme README.txt
                           --kernel32 LIST --version V --copyright C
        test_checks.py zip --build DIR --name PACKAGE --source DIR --commit C
        test_checks.py selftest --build DIR --name PACKAGE
        test_checks.py rebuild --source DIR"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from scratch import scratch_folder  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "zip"))
import reproducible_zip  # noqa: E402
from check_package import checks_git_env  # noqa: E402
from check_reproducible import archive_is_the_work_tree  # noqa: E402


def run_check(command):
    done = subprocess.run([sys.executable, *command], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def judge(name, command, wanted, problems):
    """A bad input must fail its check with `wanted` among the words; None
    marks the good input, which must pass."""
    status, output = run_check(command)
    if wanted is None:
        ok = status == 0
    else:
        ok = status != 0 and wanted in output
    print(f"{'ok' if ok else 'NOT CAUGHT'}: {name}" + ("" if ok else f"\n{output}"))
    if not ok:
        problems.append(f"{name}: the check {'failed the good input' if wanted is None else 'passed it'}")


# The exe check ---------------------------------------------------------------

def utf16(text):
    return text.encode("utf-16-le")


def replaced(data, old, new, occurrence=0):
    """`data` with one occurrence of `old` replaced by `new` of the same length."""
    assert len(old) == len(new), (old, new)
    at = -1
    for _ in range(occurrence + 1):
        at = data.index(old, at + 1)
    return data[:at] + new + data[at + len(old):]


def manifest_edited(data, old, new):
    """The exe with its manifest's `old` replaced by `new`, the manifest's
    size kept by taking the difference from or giving it to its first
    comment, which no loader reads."""
    pe = pefile.PE(data=data)
    kind = next(k for k in pe.DIRECTORY_ENTRY_RESOURCE.entries if k.id == 24)
    entry = kind.directory.entries[0].directory.entries[0].data.struct
    at = pe.get_offset_from_rva(entry.OffsetToData)
    manifest = data[at:at + entry.Size]
    start = manifest.index(b"<!--") + 4
    end = manifest.index(b"-->")
    comment = manifest[start:end]
    grown = len(new) - len(old)
    assert grown < len(comment)
    comment = comment[:len(comment) - grown] if grown > 0 else comment + b" " * -grown
    edited = manifest[:start] + comment + manifest[end:]
    edited = edited.replace(old, new, 1)
    assert len(edited) == len(manifest) and old in manifest
    return data[:at] + edited + data[at + entry.Size:]


def with_header(**fields):
    """The exe with the given FILE_HEADER or OPTIONAL_HEADER fields set, each
    to its value, or, for a function, to what it makes of the field's value."""
    def edit(data):
        pe = pefile.PE(data=data)
        for field, value in fields.items():
            header = pe.FILE_HEADER if hasattr(pe.FILE_HEADER, field) else pe.OPTIONAL_HEADER
            setattr(header, field, value(getattr(header, field)) if callable(value) else value)
        return bytes(pe.write())
    return edit


def with_fixed_version(**fields):
    """An edit of the fixed file information: each field set to its value,
    or, for a function, to what it makes of the field's value."""
    def edit(data):
        pe = pefile.PE(data=data)
        fixed = pe.VS_FIXEDFILEINFO[0]
        for field, value in fields.items():
            setattr(fixed, field, value(getattr(fixed, field)) if callable(value) else value)
        return bytes(pe.write())
    return edit


def without_manifest(data):
    pe = pefile.PE(data=data)
    next(k for k in pe.DIRECTORY_ENTRY_RESOURCE.entries if k.id == 24).struct.Name = 25
    return bytes(pe.write())


def importing(old_dll, new_dll):
    def edit(data):
        return replaced(data, old_dll, new_dll)
    return edit


def manifest(old, new):
    return lambda data: manifest_edited(data, old, new)


def strings(old, new, occurrence=0):
    return lambda data: replaced(data, utf16(old), utf16(new), occurrence)


SUPPORTED_VISTA = b'<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>'

# (name, what the bad relay exe is made with, the words its check must say)
BAD_RELAYS = [
    ("not a Windows program", lambda data: b"ZZ" + data[2:], "not a Windows program"),
    ("ARM machine", with_header(Machine=0x1C4), "is neither x86 nor x64"),
    ("newer subsystem version", with_header(MajorSubsystemVersion=6, MinorSubsystemVersion=0),
     "subsystem version is 6.00"),
    ("older subsystem version than the relay's", with_header(MinorSubsystemVersion=0),
     "subsystem version is 5.00"),
    # The minor number counts too: 5.03 is no XP's.
    ("newer minor subsystem version", with_header(MinorSubsystemVersion=lambda minor: minor + 1),
     "subsystem version is 5.0"),
    ("window subsystem", with_header(Subsystem=2), "is not the console"),
    ("symbols left in", with_header(NumberOfSymbols=12), "not stripped"),
    ("link time stamp", with_header(TimeDateStamp=0x65000000), "link time stamp"),
    ("a foreign DLL", importing(b"msvcrt.dll", b"USER32.dll"), "instead of KERNEL32.dll and msvcrt.dll"),
    ("no version resource", with_fixed_version(Signature=0), "no fixed file information"),
    # Another version whatever this one is: the minor number, and the patch, one bit off.
    ("another file version", with_fixed_version(FileVersionMS=lambda ms: ms ^ 1),
     "FILEVERSION or PRODUCTVERSION"),
    ("another product version", with_fixed_version(ProductVersionLS=lambda ls: ls ^ 0x10000),
     "FILEVERSION or PRODUCTVERSION"),
    ("another OS", with_fixed_version(FileOS=0x4), "FILEOS is not VOS_NT_WINDOWS32"),
    ("a DLL", with_fixed_version(FileType=2), "FILETYPE is not VFT_APP"),
    ("a debug build", with_fixed_version(FileFlags=1), "FILEFLAGS is 0x1"),
    # Each flag, not the debug flag alone.
    ("a pre-release build", with_fixed_version(FileFlags=2), "FILEFLAGS is 0x2"),
    ("another string table", strings("040904B0", "040704B0"), "string table 040704B0"),
    ("a version string missing", strings("ProductName", "ProductNamf"), "lacks ProductName"),
    ("another OriginalFilename", strings("itm-relay.exe", "itm-relax.exe"),
     "OriginalFilename is not itm-relay.exe"),
    ("another licence", strings("MIT", "BSD"), "does not name"),
    ("another translation",
     lambda data: replaced(data, utf16("Translation") + b"\0\0\0\0\x09\x04\xb0\x04",
                           utf16("Translation") + b"\0\0\0\0\x09\x04\xe4\x04"),
     "the translation is"),
    ("no manifest", without_manifest, "no manifest resource"),
    ("a manifest that is not XML", manifest(b"</assembly>", b"</assembly "), "not well-formed"),
    ("manifest version 2.0", manifest(b'manifestVersion="1.0"', b'manifestVersion="2.0"'),
     "manifestVersion \"2.0\""),
    ("administrator rights", manifest(b'level="asInvoker"', b'level="requireAdministrator"'),
     "asks for requireAdministrator"),
    ("highest available rights", manifest(b'level="asInvoker"', b'level="highestAvailable"'),
     "asks for highestAvailable"),
    ("uiAccess", manifest(b'uiAccess="false"', b'uiAccess="true"'), "uiAccess \"true\""),
    ("an element misspelt", manifest(b"<requestedExecutionLevel ", b"<requestedExecutionLevl "),
     "which Windows does not know"),
    ("an attribute unknown", manifest(b'uiAccess="false"', b'uiAcess="false" uiAccess="false"'),
     "['uiAcess']"),
    ("an element in another namespace",
     manifest(b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">',
              b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v9">'),
     "is in urn:schemas-microsoft-com:asm.v9"),
    ("an element in another place", manifest(b"<application>", b"<security/><application>"),
     "not in urn:schemas-microsoft-com:asm.v3 inside <trustInfo>"),
    ("two namespaces on one element",
     manifest(b'<assembly xmlns=', b'<assembly xmlns:x="urn:x" xmlns='), "declares 2 namespaces"),
    ("an element twice", manifest(b"<security>", b"<security/><security>"),
     "<security> appears twice"),
    ("windowsSettings", manifest(b"<application>", b"<application><windowsSettings/>"),
     "windowsSettings"),
    ("windowsSettings with a namespace prefix",
     manifest(b"<application>", b'<application><ws:windowsSettings xmlns:ws="urn:w"/>'),
     "windowsSettings, which stops"),
    ("a supportedOS id missing", manifest(SUPPORTED_VISTA, b" " * len(SUPPORTED_VISTA)),
     "supportedOS ids are"),
    ("supportedOS outside compatibility.v1",
     manifest(b"compatibility.v1", b"compatibility.v2"), "not in compatibility.v1"),
]


def exe_cases(args, folder, problems):
    with open(args.relay, "rb") as exe:
        good = exe.read()
    with open(args.kernel32) as listed:
        kernel32 = listed.read()

    def relay_check(exe, kernel32_list=args.kernel32):
        return [os.path.join(HERE, "check_windows_exe.py"), "relay", "--kernel32", kernel32_list,
                "--version", args.version, "--copyright", args.copyright, exe]

    judge("the relay as built", relay_check(args.relay), None, problems)
    # The version strings of whatever version is being built, one digit off.
    other_version = args.version[:-1] + ("8" if args.version.endswith("9") else "9")
    # The copyright holder as well as the licence.
    other_holder = args.copyright[:-1] + ("x" if args.copyright[-1] != "x" else "y")
    for name, make, wanted in BAD_RELAYS + [
            ("another FileVersion string", strings(args.version, other_version),
             f"FileVersion is {other_version}"),
            ("another copyright holder", strings(args.copyright, other_holder), "does not name")]:
        bad = os.path.join(folder, "bad-relay.exe")
        with open(bad, "wb") as exe:
            exe.write(make(good))
        judge(f"relay: {name}", relay_check(bad), wanted, problems)

    # KERNEL32 functions the list does not know, or knows as Vista's.
    for name, edit, wanted in (
            ("a KERNEL32 function not yet looked up",
             lambda text: text.replace("\nCloseHandle XP", "\n"), "CloseHandle is not yet checked"),
            ("a KERNEL32 function of Vista",
             lambda text: text.replace("\nCloseHandle XP", "\nCloseHandle Vista"),
             "no longer loads on XP")):
        listed = os.path.join(folder, "kernel32.txt")
        with open(listed, "w") as out:
            out.write(edit(kernel32))
        judge(f"relay: {name}", relay_check(args.relay, listed), wanted, problems)

    def selftest_check(readme, exe=args.selftest, kernel32_list=args.kernel32):
        return [os.path.join(HERE, "check_windows_exe.py"), "selftest", "--kernel32", kernel32_list,
                "--readme", readme, exe]

    judge("the self-test program as built", selftest_check(args.readme), None, problems)
    # The self-test program may need less than the relay's Windows, never more.
    with open(args.selftest, "rb") as exe:
        newer = with_header(MajorSubsystemVersion=6, MinorSubsystemVersion=0)(exe.read())
    bad = os.path.join(folder, "bad-selftest.exe")
    with open(bad, "wb") as exe:
        exe.write(newer)
    judge("self-test: newer subsystem version", selftest_check(args.readme, bad),
          "subsystem version is 6.00, above", problems)
    # Whichever Windows this toolchain's runtime needs, a list that knows
    # CloseHandle as Vista's makes the program one that XP cannot load.
    vista_list = os.path.join(folder, "kernel32-vista.txt")
    with open(vista_list, "w") as out:
        out.write(kernel32.replace("\nCloseHandle XP", "\nCloseHandle Vista"))
    vista_readme = ("Windows Vista or later, and nothing else. The test program does not load on "
                    "Windows XP, which lacks a function that it imports (CloseHandle).\n")
    for name, text, wanted in (
            ("its README for Vista", vista_readme, None),
            ("its README claims XP", vista_readme.replace("Windows Vista or later",
                                                          "Windows XP or later"),
             "says \"Windows XP or later\""),
            ("its README names no Windows", vista_readme.replace("Windows Vista or later", "Windows"),
             "does not say \"Windows XP or later\""),
            ("its README hedges on XP", vista_readme.replace("does not load on Windows XP",
                                                             "may not load on Windows XP"),
             "does not say that the program does not load on Windows XP")):
        bad = os.path.join(folder, "README.txt")
        with open(bad, "w", encoding="utf-8") as out:
            out.write(text)
        judge(f"self-test: {name}", selftest_check(bad, kernel32_list=vista_list), wanted, problems)


# The ZIP check ---------------------------------------------------------------

# Extra fields, by entry, that a ZIP being rewritten gets in its local headers only.
LOCAL_EXTRA = {}


def rewritten(path, edit):
    """The ZIP's entries, passed through edit(entries) as [ZipInfo, data]."""
    with zipfile.ZipFile(path) as archive:
        entries = [[info, archive.read(info)] for info in archive.infolist()]
    entries = edit(entries)
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in entries:
            # An extra field for the local header alone: the central directory,
            # written at the end, takes the ZipInfo's extra as it is by then.
            info.extra = LOCAL_EXTRA.get(info.filename, info.extra)
            archive.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
            if info.filename in LOCAL_EXTRA:
                info.extra = b""
    LOCAL_EXTRA.clear()


def each(name_end, change):
    """An edit that changes the entries whose names end with `name_end`."""
    def edit(entries):
        for entry in entries:
            if entry[0].filename.endswith(name_end):
                change(entry)
        return entries
    return edit


def set_field(field, value):
    return lambda entry: setattr(entry[0], field, value)


def set_data(change):
    def apply(entry):
        entry[1] = change(entry[1])
    return apply


def renamed_top(entries):
    for info, _ in entries:
        info.filename = "itm-relay/" + info.filename.split("/", 1)[1]
    return entries


def with_extra_file(entries):
    info = zipfile.ZipInfo(entries[0][0].filename.split("/")[0] + "/notes.txt",
                           entries[0][0].date_time)
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    return entries + [[info, b"Notes.\r\n"]]


# (name, what the bad relay ZIP is made with, the words its check must say)
BAD_ZIPS = [
    ("entries out of order", lambda entries: entries[::-1], "not in name order"),
    ("a file missing", lambda entries: [e for e in entries
                                        if not e[0].filename.endswith("MINGW-W64-LICENSE.txt")],
     "instead of"),
    ("a file too many", with_extra_file, "instead of"),
    ("another folder", renamed_top, "instead of"),
    ("a mode of the umask", each("README.txt", set_field("external_attr", 0o100600 << 16)),
     "has mode 100600"),
    ("modes from DOS", each("LICENSE.txt", set_field("create_system", 0)), "from system 0"),
    # Each file's own mode, not any mode that all may read.
    ("a text file marked executable",
     each("README.txt", set_field("external_attr", 0o100755 << 16)), "has mode 100755"),
    ("an exe that is not executable",
     each(".exe", set_field("external_attr", 0o100644 << 16)), "has mode 100644"),
    ("an extra field", each("README.txt", set_field("extra", b"\x55\x54\x05\x00\x01\x00\x00\x00\x00")),
     "has extra fields"),
    ("another date", each("itm-relay.exe", set_field("date_time", (2001, 2, 3, 4, 5, 6))),
     "is dated (2001, 2, 3, 4, 5, 6)"),
    ("LF line ends", each("/README.txt", set_data(lambda text: text.replace(b"\r\n", b"\n"))),
     "line ends other than CR LF"),
    ("no line end at the end", each("/LICENSE.txt", set_data(lambda text: text.rstrip(b"\r\n"))),
     "line ends other than CR LF"),
    ("a title underlined short",
     each("/README.txt", set_data(lambda text: text.replace(b"=\r\n", b"\r\n", 1))),
     "underlined to its length"),
    ("a title of another version",
     each("/README.txt", set_data(lambda text: text.replace(b"itm-relay ", b"itm-relay 0.", 1))),
     "not a title for"),
    ("a Linux command for a Windows user",
     each("/README.txt", set_data(lambda text: text + b"Run sudo apt-get install it.\r\n")),
     "names apt-get"),
    # Each word alone, in any case.
    ("a Linux command alone for a Windows user",
     each("/README.txt", set_data(lambda text: text + b"Then sudo it.\r\n")), "names sudo"),
    ("a Linux command in capitals for a Windows user",
     each("/README.txt", set_data(lambda text: text + b"RUN IT UNDER WINE.\r\n")), "names WINE"),
    ("a lone CR", each("/README.txt", set_data(lambda text: text.replace(b"itm-relay", b"itm-\rrelay", 1))),
     "line ends other than CR LF"),
    ("an extra field in a local header only",
     each("README.txt", lambda entry: LOCAL_EXTRA.update(
         {entry[0].filename: b"\x55\x54\x05\x00\x01\x00\x00\x00\x00"})),
     "has extra fields"),
    ("a licence notice dropped from the self-test ZIP",
     each("/MINGW-W64-LICENSE.txt",
          set_data(lambda text: text[:text.index(b"winpthreads")] if b"winpthreads" in text else text)),
     "lacks the notice mingw-w64-winpthreads", 1),
    ("a certutil line without SHA256",
     each("/README.txt", set_data(lambda text: re.sub(rb"(certutil -hashfile \S+\.zip) SHA256", rb"\1", text))),
     "certutil -hashfile"),
    ("another commit named",
     each("/README.txt", set_data(lambda text: re.sub(rb"commit [0-9a-f]{6}", b"commit 000000", text))),
     "does not name commit"),
]


def write_sums(folder, sums, zips):
    reproducible_zip.write_sums(os.path.join(folder, sums), [os.path.join(folder, z) for z in zips])


def zip_cases(args, folder, problems):
    zips = [args.name + ".zip", args.name + "-selftest.zip"]
    sums = args.name + "-SHA256SUMS"
    build = os.path.join(folder, "build")

    def fresh_build():
        shutil.rmtree(build, ignore_errors=True)
        os.makedirs(build)
        for name in zips:
            shutil.copy(os.path.join(args.build, name), build)
        return build

    def contents_check():
        return [os.path.join(HERE, "check_package.py"), "contents", "--source", args.source,
                "--build", build, "--name", args.name, "--with-selftest", "--commit", args.commit,
                "--notices", args.notices, "--relay-notices", args.relay_notices,
                "--selftest-notices", args.selftest_notices, "--relay-files", args.relay_files,
                "--selftest-files", args.selftest_files]

    fresh_build()
    write_sums(build, sums, zips)
    judge("the ZIPs as made", contents_check(), None, problems)
    for name, edit, wanted, *which in BAD_ZIPS:
        rewritten(os.path.join(fresh_build(), zips[which[0] if which else 0]), edit)
        write_sums(build, sums, zips)
        judge(f"ZIP: {name}", contents_check(), wanted, problems)
    for name, edit, wanted in (
            ("checksums in capitals", lambda text: text.upper().replace(".ZIP", ".zip")
             .replace("ITM-RELAY", "itm-relay").replace("WINDOWS", "windows")
             .replace("SELFTEST", "selftest").replace("X64", "x64").replace("X86", "x86"),
             "not what sha256sum writes"),
            ("a checksum of other bytes", lambda text: "0" * 64 + text[64:],
             "-SHA256SUMS fails in"),
            ("LF line ends", lambda text: text.replace("\r\n", "\n"), "with CR LF line ends")):
        fresh_build()
        write_sums(build, sums, zips)
        with open(os.path.join(build, sums), newline="") as written:
            text = written.read()
        with open(os.path.join(build, sums), "w", newline="") as out:
            out.write(edit(text))
        judge(f"checksums: {name}", contents_check(), wanted, problems)


# The self-test check -----------------------------------------------------------

# Stands in for Wine running run-tests.cmd: a good run without a filter,
# a run with one that the broken relay fails, each off in one way a case.
STUB_WINE_RUN = """#!/bin/sh
if [ "$STUB" = "meets Wine's start-up fault every time" ] ||
   { [ "$STUB" = "meets Wine's start-up fault once" ] && [ ! -e "$STUB_STATE" ]; }; then
  : > "$STUB_STATE"
  echo "Can't recognize 'itm-relay-tests.exe' as an internal or external command, or batch script."
  echo "verdict: FAILED (the test program itm-relay-tests.exe could not be started)"
  exit 5
fi
here=$(basename "$PWD")
[ "$STUB" = "names no relay" ] ||
  echo "Testing Z:$(cd "../${here%-selftest}" && pwd)/itm-relay.exe" | tr / '\\\\'
echo "Its version is that of itm-relay 9.8.7, whose self-test this is (built from commit c0ffee)."
case "${GTEST_FILTER:-all}" in
  all)
    [ "$STUB" = "leaves a program holding its output" ] && (sleep 12; :) &
    echo "verdict: passed"
    [ "$STUB" = "leaves a file" ] && echo trace > trace.txt
    [ "$STUB" = "passes with status 1" ] && exit 1
    exit 0 ;;
  *)
    [ "$STUB" = "fails naming no test" ] || echo "[  FAILED  ] Table/RelayPayload.hello"
    echo "verdict: FAILED (1 of 1 tests failed)"
    [ "$STUB" = "fails with status 0" ] && exit 0
    exit 1 ;;
esac
"""


def selftest_cases(args, folder, problems):
    stub = os.path.join(folder, "wine-run")
    with open(stub, "w") as out:
        out.write(STUB_WINE_RUN)
    os.chmod(stub, 0o755)
    broken = os.path.join(folder, "broken.exe")
    with open(broken, "wb") as out:
        out.write(b"MZ broken")
    # The ZIPs in a folder of this test's own.
    build = os.path.join(folder, "build")
    os.makedirs(build)
    for name in (args.name + ".zip", args.name + "-selftest.zip"):
        shutil.copy(os.path.join(args.build, name), build)
    os.environ["STUB_STATE"] = os.path.join(folder, "stub-state")
    # The check keeps the folders of the runs that it fails in the temporary folder.
    os.environ["TMPDIR"] = folder
    for behaviour, wanted in (("as it should", None), ("leaves a program holding its output", None),
                              ("meets Wine's start-up fault once", None),
                              ("meets Wine's start-up fault every time",
                               "and status 5, not \"verdict: passed...\" and 0"),
                              ("passes with status 1", "not \"verdict: passed...\" and 0"),
                              ("leaves a file", "trace.txt'] behind"),
                              ("fails with status 0", "and status 0, not \"verdict: FAILED (...\" and 1"),
                              ("fails naming no test", "does not say \"[  FAILED  ]\""),
                              ("names no relay", "does not say \"Testing")):
        os.environ["STUB"] = behaviour
        if os.path.exists(os.environ["STUB_STATE"]):
            os.remove(os.environ["STUB_STATE"])
        judge(f"self-test run that {behaviour}",
              [os.path.join(HERE, "check_selftest.py"), "full", "--build", build,
               "--name", args.name, "--broken-relay", broken, "--wine-run", stub,
               "--prefix", os.path.join(folder, "no-prefix"), "--statuses",
               "passed=0,failed=1,not_started=5", "--places", "itm-relay.exe", "--version", "9.8.7",
               "--commit", "c0ffee"],
              wanted, problems)
        left = glob.glob(os.path.join(folder, "itm-relay-tests-*"))
        if left:
            problems.append(f"self-test run that {behaviour}: the check left {left}")
            print(f"NOT CAUGHT: the check left {left}")


# The rebuild check -------------------------------------------------------------

# Stands in for cmake for the after-edits check: a "build" whose exe is
# the same whatever is edited.
STUB_CMAKE = """#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
build = args[1] if args[0] == "--build" else args[args.index("-B") + 1]
os.makedirs(build, exist_ok=True)
with open(os.path.join(build, "itm-relay.exe"), "w") as exe:
    exe.write("the same")
"""

# What a fixture's build writes into out.txt, one thing of its surroundings
# a case; reprotest must find each but the first and show the difference.
DEPENDS_ON = (("nothing", "echo the same"), ("the build folder", "pwd"),
              ("the time zone", "date +%z"), ("the umask", "umask"), ("the time", "date +%Y%m%d"),
              ("the locale", 'echo "$LANG $LC_ALL"'))
# diffoscope's hunk of the one line that differs.
READABLE_DIFFERENCE = "@@ -1 +1 @@"


def git_in(folder, *command):
    subprocess.run(["git", "-C", folder, *command], env=checks_git_env(), check=True,
                   capture_output=True)


def committed_fixture(folder):
    """A repository whose build writes "committed" into out.txt."""
    os.makedirs(folder)
    with open(os.path.join(folder, "build.sh"), "w") as out:
        out.write("echo committed > out.txt\n")
    git_in(folder, "init", "-q")
    git_in(folder, "add", "-A")
    git_in(folder, "commit", "-q", "-m", "fixture")


def rebuild_cases(args, folder, problems):
    check = [os.path.join(HERE, "check_reproducible.py"), "--build-command", "sh build.sh",
             "--artifacts", "out.txt"]
    # A work tree as a developer has it before a commit: the build edited
    # since, and a new file not yet added.
    for number, (depends_on, build_line) in enumerate(DEPENDS_ON):
        source = os.path.join(folder, f"source-{number}")
        committed_fixture(source)
        with open(os.path.join(source, "build.sh"), "w") as out:
            out.write(f"{build_line} > out.txt\n")
        with open(os.path.join(source, "new.txt"), "w") as out:
            out.write("not yet added\n")
        judge(f"a build that depends on {depends_on}", [*check, "--source", source],
              None if depends_on == "nothing" else READABLE_DIFFERENCE, problems)
    # Where FUSE is root's alone, disorderfs fails to mount, and the file
    # order is named as not varied, rather than failing the check.
    no_fuse = os.path.join(folder, "no-fuse")
    os.makedirs(no_fuse)
    with open(os.path.join(no_fuse, "disorderfs"), "w") as out:
        out.write("#!/bin/sh\necho 'fuse: failed to open /dev/fuse: Permission denied' >&2\nexit 1\n")
    os.chmod(os.path.join(no_fuse, "disorderfs"), 0o755)
    path = os.environ["PATH"]
    os.environ["PATH"] = no_fuse + os.pathsep + path
    status, output = run_check([*check, "--source", os.path.join(folder, "source-0")])
    # A build that never ends is cut at the check's limit, with its words.
    hanging = os.path.join(folder, "hanging build")
    committed_fixture(hanging)
    with open(os.path.join(hanging, "build.sh"), "w") as out:
        out.write("sleep 60; echo late > out.txt\n")
    started = time.monotonic()
    cut_status, cut_output = run_check([*check, "--source", hanging, "--limit", "5"])
    cut_seconds = time.monotonic() - started
    os.environ["PATH"] = path
    cut = cut_status == 1 and "did not end within 5 s" in cut_output and cut_seconds < 60
    print(f"{'ok' if cut else 'NOT CAUGHT'}: a build that never ends"
          + ("" if cut else f" ({cut_seconds:.0f} s)\n{cut_output}"))
    if not cut:
        problems.append("a build that never ends: the check did not cut it at its limit")
    named = "skipped variation fileordering: disorderfs cannot mount a folder here"
    ok = status == 0 and named in output
    print(f"{'ok' if ok else 'NOT CAUGHT'}: FUSE that is not for this user" + ("" if ok else f"\n{output}"))
    if not ok:
        problems.append("FUSE that is not for this user: the check did not pass naming the variation")

    # The archive's check against the work tree names each file that differs,
    # whatever its kind, but the one that git archive stamps.
    trees = {"work tree": "edited\n", "archive": "committed\n"}
    for tree, text in trees.items():
        os.makedirs(os.path.join(folder, tree, "cmake"))
        for name in ("notes.txt", "build.sh", os.path.join("cmake", "source-commit.txt")):
            with open(os.path.join(folder, tree, name), "w") as out:
                out.write(text)
    differing = sorted(archive_is_the_work_tree(*(os.path.join(folder, tree) for tree in trees)))
    ok = differing == ["build.sh", "notes.txt"]
    print(f"{'ok' if ok else 'NOT CAUGHT'}: an archive that differs from the work tree"
          + ("" if ok else f" (named {differing})"))
    if not ok:
        problems.append("an archive that differs from the work tree: the check named "
                        f"{differing}, not build.sh and notes.txt")

    # The edit must be in the archive however quickly it was made: one of
    # the same size within the second of git's last look at the tree, which
    # git takes for clean unless it hashes the file again.
    source = os.path.join(folder, "quick edit")
    committed_fixture(source)
    git_in(source, "status", "--short")
    with open(os.path.join(source, "build.sh"), "w") as out:
        out.write("echo edited!!! > out.txt\n")
    time.sleep(1.1)
    judge("an edit of the same size within the second of git's last look",
          [*check, "--source", source], None, problems)

    # Edits of the files that the exe embeds that do not reach it.
    stub_cmake = os.path.join(folder, "cmake")
    with open(stub_cmake, "w") as out:
        out.write(STUB_CMAKE)
    os.chmod(stub_cmake, 0o755)
    judge("a build that no edit reaches",
          [os.path.join(HERE, "check_package.py"), "after-edits", "--source", args.source,
           "--build", folder, "--name", "itm-relay-0.0.0-windows-x64", "--generator", "Ninja",
           "--toolchain", os.path.join(args.source, "cmake", "toolchain-windows-x64.cmake"),
           "--cmake", stub_cmake], "did not reach the exe", problems)

    # A text that names the version, which the one edit would leave behind;
    # 2.0.10 and 12.0.1 are other versions.
    source = os.path.join(folder, "stale version")
    os.makedirs(source)
    with open(os.path.join(source, "CMakeLists.txt"), "w") as out:
        out.write("project(itm-relay VERSION 2.0.1 LANGUAGES CXX)\n")
    with open(os.path.join(source, "README.md"), "w") as out:
        out.write("Not 2.0.10 nor 12.0.1.\nGet itm-relay-2.0.1-windows-x64.zip.\n")
    git_in(source, "init", "-q")
    git_in(source, "add", "-A")
    git_in(source, "commit", "-q", "-m", "fixture")
    # A note that git does not track is no text of the project.
    with open(os.path.join(source, "notes.txt"), "w") as out:
        out.write("Built itm-relay-2.0.1-windows-x64.zip today.\n")
    command = [os.path.join(HERE, "check_next_version.py"), "--source", source,
               "--versions", "2.0.2,2.1.0,3.0.0,2.10.0", "--toolchain", "none", "--generator",
               "none", "--python", sys.executable]
    status, output = run_check(command)
    ok = (status == 1 and "README.md:2: Get itm-relay-2.0.1-windows-x64.zip." in output
          and "README.md:1:" not in output and "notes.txt" not in output
          and "Traceback" not in output)
    print(f"{'ok' if ok else 'NOT CAUGHT'}: a text that names the version, and only that"
          + ("" if ok else f"\n{output}"))
    if not ok:
        problems.append("a text that names the version: the check did not name it alone")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("exe", "zip", "selftest", "rebuild"))
    for option in ("relay", "selftest", "readme", "kernel32", "version", "copyright", "build",
                   "name", "source", "commit", "notices", "relay-notices", "selftest-notices",
                   "relay-files", "selftest-files"):
        parser.add_argument("--" + option)
    args = parser.parse_args()
    problems = []
    with scratch_folder("checks") as folder:
        {"exe": exe_cases, "zip": zip_cases, "selftest": selftest_cases,
         "rebuild": rebuild_cases}[args.kind](
            args, folder, problems)
    print(f"{args.kind}: {'FAILED' if problems else 'passed'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
