"""The exe check rejects each bad relay and self-test program, KERNEL32
list and README, each made from the good one, with its rule's words."""

import pefile
import pytest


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


def relay_check(given, exe, kernel32=None):
    return ["check_windows_exe", "relay", "--kernel32", kernel32 or given.kernel32,
            "--version", given.built_version, "--copyright", given.copyright, exe]


def selftest_check(given, readme, exe=None, kernel32=None):
    return ["check_windows_exe", "selftest", "--kernel32", kernel32 or given.kernel32,
            "--readme", readme, exe or given.selftest]


def written(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as out:
        out.write(data)
    return str(path)


def read(path, mode="rb"):
    with open(path, mode) as given:
        return given.read()


def test_the_relay_as_built_passes(given, passes):
    passes(*relay_check(given, given.relay))


@pytest.mark.parametrize("make, words", [case[1:] for case in BAD_RELAYS],
                         ids=[case[0] for case in BAD_RELAYS])
def test_a_bad_relay_fails(given, rejects, tmp_path, make, words):
    bad = written(tmp_path / "bad-relay.exe", make(read(given.relay)))
    rejects(words, *relay_check(given, bad))


def one_character_off(text, usual, other):
    return text[:-1] + (other if text.endswith(usual) else usual)


# Strings of whatever version and holder are being built, one character off.
@pytest.mark.parametrize("field", ["FileVersion", "copyright holder"])
def test_a_relay_with_another_string_fails(given, rejects, tmp_path, field):
    old = given.built_version if field == "FileVersion" else given.copyright
    new = one_character_off(old, "9", "8") if field == "FileVersion" else one_character_off(old, "x", "y")
    bad = written(tmp_path / "bad-relay.exe", strings(old, new)(read(given.relay)))
    rejects(f"FileVersion is {new}" if field == "FileVersion" else "does not name",
            *relay_check(given, bad))


# KERNEL32 functions that the list does not know, or knows as Vista's.
@pytest.mark.parametrize("replacement, words", [
    ("\n", "CloseHandle is not yet checked"),
    ("\nCloseHandle Vista", "no longer loads on XP")], ids=["not yet looked up", "of Vista"])
def test_a_kernel32_function_unknown_or_too_new_fails(given, rejects, tmp_path, replacement, words):
    listed = written(tmp_path / "kernel32.txt",
                     read(given.kernel32, "r").replace("\nCloseHandle XP", replacement))
    rejects(words, *relay_check(given, given.relay, listed))


def test_the_selftest_program_as_built_passes(given, passes):
    passes(*selftest_check(given, given.readme))


# The self-test program may need less than the relay's Windows, never more.
def test_a_selftest_program_for_a_newer_windows_fails(given, rejects, tmp_path):
    newer = with_header(MajorSubsystemVersion=6, MinorSubsystemVersion=0)(read(given.selftest))
    bad = written(tmp_path / "bad-selftest.exe", newer)
    rejects("subsystem version is 6.00, above", *selftest_check(given, given.readme, bad))


VISTA_README = ("Windows Vista or later, and nothing else. The test program does not load on "
                "Windows XP, which lacks a function that it imports (CloseHandle).\n")


# Whichever Windows this toolchain's runtime needs, a list that knows
# CloseHandle as Vista's makes the program one that XP cannot load.
@pytest.mark.parametrize("old, new, words", [
    ("", "", None),
    ("Windows Vista or later", "Windows XP or later", 'says "Windows XP or later"'),
    ("Windows Vista or later", "Windows", 'does not say "Windows XP or later"'),
    ("does not load on Windows XP", "may not load on Windows XP",
     "does not say that the program does not load on Windows XP")],
    ids=["for Vista", "claims XP", "names no Windows", "hedges on XP"])
def test_the_selftest_readme_says_which_windows(given, passes, rejects, tmp_path, old, new, words):
    vista_list = written(tmp_path / "kernel32-vista.txt", read(given.kernel32, "r").replace(
        "\nCloseHandle XP", "\nCloseHandle Vista"))
    readme = written(tmp_path / "README.txt", VISTA_README.replace(old, new) if old else VISTA_README)
    check = selftest_check(given, readme, kernel32=vista_list)
    if words is None:
        passes(*check)
    else:
        rejects(words, *check)
