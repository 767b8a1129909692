"""The ZIP check rejects each bad ZIP and checksum file, each made from
the good ones, with its rule's words."""

import os
import re
import shutil
import zipfile

import pytest

from release.zip import reproducible_zip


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
    # The whole notice, to its last words.
    ("a licence notice cut at its end",
     each("/MINGW-W64-LICENSE.txt", set_data(lambda text: text.rstrip()[:-len(b"DAMAGE.")] + b"\r\n")),
     "lacks the notice", 1),
    ("no changelog entry for this version",
     each("/CHANGES.txt", set_data(lambda text: re.sub(rb"(?m)^[0-9][0-9.]* ", b"0.0.1 ", text))),
     "CHANGES.txt has no entry that begins with"),
    ("another commit named",
     each("/README.txt", set_data(lambda text: re.sub(rb"commit [0-9a-f]{6}", b"commit 000000", text))),
     "does not name commit"),
    # The whole commit, to its last digit.
    ("a commit that differs in its last digit",
     each("/README.txt", set_data(lambda text: re.sub(
         rb"(commit [0-9a-f]{39})([0-9a-f])",
         lambda digits: digits[1] + (b"0" if digits[2] != b"0" else b"1"), text))),
     "does not name commit"),
]


@pytest.fixture
def build(given, tmp_path):
    """A build folder of this test's own, with the ZIPs as made."""
    folder = tmp_path / "build"
    folder.mkdir()
    for name in zip_names(given):
        shutil.copy(os.path.join(given.build, name), folder)
    return folder


def zip_names(given):
    return [given.name + ".zip", given.name + "-selftest.zip"]


def sums_of(given, build):
    """Writes the checksum file of the ZIPs in `build`: its path."""
    sums = os.path.join(build, given.name + "-SHA256SUMS")
    reproducible_zip.write_sums(sums, [os.path.join(build, name) for name in zip_names(given)])
    return sums


def contents_check(given, build):
    return ["check_package", "contents", "--source", given.source, "--build", str(build),
            "--name", given.name, "--with-selftest", "--commit", given.commit,
            "--notices", given.notices, "--relay-notices", given.relay_notices,
            "--selftest-notices", given.selftest_notices, "--relay-files", given.relay_files,
            "--selftest-files", given.selftest_files]


def test_the_zips_as_made_pass(given, passes, build):
    sums_of(given, build)
    passes(*contents_check(given, build))


@pytest.mark.parametrize("case", BAD_ZIPS, ids=[case[0] for case in BAD_ZIPS])
def test_a_bad_zip_fails(given, rejects, build, case):
    _, edit, words, *which = case
    rewritten(os.path.join(build, zip_names(given)[which[0] if which else 0]), edit)
    sums_of(given, build)
    rejects(words, *contents_check(given, build))


def capitals(text):
    return (text.upper().replace(".ZIP", ".zip").replace("ITM-RELAY", "itm-relay")
            .replace("WINDOWS", "windows").replace("SELFTEST", "selftest").replace("X64", "x64")
            .replace("X86", "x86"))


@pytest.mark.parametrize("edit, words", [
    (capitals, "not what sha256sum writes"),
    (lambda text: "0" * 64 + text[64:], "-SHA256SUMS fails in"),
    (lambda text: text.replace("\r\n", "\n"), "with CR LF line ends")],
    ids=["in capitals", "of other bytes", "LF line ends"])
def test_a_bad_checksum_file_fails(given, rejects, build, edit, words):
    sums = sums_of(given, build)
    with open(sums, newline="") as written:
        text = written.read()
    with open(sums, "w", newline="") as out:
        out.write(edit(text))
    rejects(words, *contents_check(given, build))


def test_readme_md_names_each_file_of_the_relay_zip(given):
    """README.md's list of the downloads names each file that the relay ZIP
    holds, but the licences, which it names together."""
    with open(os.path.join(given.source, "README.md")) as readme:
        text = " ".join(readme.read().split())
    entry = text[text.index("-windows-x64.zip`:"):].split(" - `", 1)[0]
    missing = [f"`{name}`" for name in given.relay_files.split(",")
               if "LICENSE" not in name and f"`{name}`" not in entry]
    missing += [] if "licences" in entry else ["the licences"]
    assert not missing, f"README.md's entry for the relay ZIP, \"{entry}\", lacks {missing}"
