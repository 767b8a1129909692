"""Checks what Windows and its users see in a Windows program of this project:
the console subsystem version that its architecture needs to load on Windows
XP, no link time stamp, no symbols, and imports of KERNEL32.dll and msvcrt.dll
only, with the oldest Windows of each KERNEL32 function known.
The relay must load on XP and carry the project's version resource and a
manifest that XP can load. The self-test program's README must not name a
Windows older than its imports need, and must say so when XP cannot load it.
With `needs` it prints the oldest Windows that the program's KERNEL32
imports need and the functions that Windows brought, as "Vista
GetTickCount64", for the self-test's README.
Run as python3 -m release.checks.check_windows_exe and:
  relay --kernel32 LIST --version V --copyright C EXE
  selftest --kernel32 LIST --readme README.txt EXE
  needs --kernel32 LIST EXE"""

import argparse
import re
import sys
import xml.dom.minidom

import pefile

RT_MANIFEST = 24

# Machine: (name, optional header magic, the highest subsystem version that
# the oldest Windows for it loads, that Windows). A higher version makes its
# loader refuse the program.
MACHINES = {
    0x14C: ("x86", 0x10B, (5, 1), "Windows XP"),
    0x8664: ("x64", 0x20B, (5, 2), "Windows XP x64 and Server 2003"),
}
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
VERSION_STRINGS = ("FileDescription", "FileVersion", "ProductName", "ProductVersion",
                   "OriginalFilename", "InternalName", "LegalCopyright")
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
# Every element that the manifest may hold: its namespace, the element that
# holds it, and the attributes it may carry. Windows refuses to start an exe
# whose manifest holds what its schema does not know; Wine starts it.
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY_V1 = "urn:schemas-microsoft-com:compatibility.v1"
MANIFEST_ELEMENTS = {
    "assembly": (ASM_V1, None, {"xmlns", "manifestVersion"}),
    "trustInfo": (ASM_V3, "assembly", {"xmlns"}),
    "security": (ASM_V3, "trustInfo", set()),
    "requestedPrivileges": (ASM_V3, "security", set()),
    "requestedExecutionLevel": (ASM_V3, "requestedPrivileges", {"level", "uiAccess"}),
    "compatibility": (COMPATIBILITY_V1, "assembly", {"xmlns"}),
    "application": (COMPATIBILITY_V1, "compatibility", set()),
    "supportedOS": (COMPATIBILITY_V1, "application", {"Id"}),
}
VOS_NT_WINDOWS32 = 0x40004
VFT_APP = 1
WINDOWS_IN_ORDER = ("XP", "Vista")


def check_pe_header(pe, kind, problems):
    """Returns the machine's name."""
    machine = pe.FILE_HEADER.Machine
    magic = pe.OPTIONAL_HEADER.Magic
    if machine not in MACHINES or MACHINES[machine][1] != magic:
        problems.append(f"machine 0x{machine:x} with optional header 0x{magic:x} is neither "
                        "x86 nor x64")
        return None
    name, _, needed, oldest = MACHINES[machine]
    major = pe.OPTIONAL_HEADER.MajorSubsystemVersion
    minor = pe.OPTIONAL_HEADER.MinorSubsystemVersion
    version = f"{major}.{minor:02d}"
    needed_text = f"{needed[0]}.{needed[1]:02d}"
    if kind == "relay" and (major, minor) != needed:
        problems.append(f"subsystem version is {version}; the {name} relay must be "
                        f"{needed_text} to load on {oldest}")
    elif (major, minor) > needed:
        problems.append(f"subsystem version is {version}, above the {needed_text} that "
                        f"{oldest} loads")
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    if subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        problems.append(f"subsystem {subsystem} is not the console (3)")
    symbols = pe.FILE_HEADER.NumberOfSymbols
    if pe.FILE_HEADER.PointerToSymbolTable != 0 or symbols != 0:
        problems.append(f"not stripped: {symbols} symbols")
    stamp = pe.FILE_HEADER.TimeDateStamp
    if stamp != 0:
        problems.append(f"the PE header has a link time stamp (0x{stamp:08x}), so no two "
                        "builds are the same")
    return name


def read_kernel32_list(path):
    oldest = {}
    with open(path) as listed:
        for line in listed:
            fields = line.split("#")[0].split()
            if fields:
                oldest[fields[0]] = fields[1]
    return oldest


def check_imports(pe, args, problems):
    """Checks the imported DLLs and KERNEL32 functions; returns the oldest
    Windows that has every imported function, and the functions that it
    brought."""
    known = read_kernel32_list(args.kernel32)
    oldest, brought = WINDOWS_IN_ORDER[0], []
    imports = {entry.dll.decode(): [i.name.decode() if i.name else f"#{i.ordinal}"
                                    for i in entry.imports]
               for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    if sorted(imports) != ["KERNEL32.dll", "msvcrt.dll"]:
        problems.append(f"imports {sorted(imports)} instead of KERNEL32.dll and msvcrt.dll")
    for function in imports.get("KERNEL32.dll", []):
        windows = known.get(function)
        if windows is None:
            problems.append(f"KERNEL32.dll function {function} is not yet checked: look up "
                            f"the oldest Windows that has it and add it to {args.kernel32}")
        elif WINDOWS_IN_ORDER.index(windows) > WINDOWS_IN_ORDER.index(oldest):
            oldest, brought = windows, [function]
        elif windows == oldest:
            brought.append(function)
    return oldest, brought


def check_version(pe, args, problems):
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        problems.append("no version resource")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    wanted = [int(part) for part in args.version.split(".")] + [0]
    as_numbers = lambda ms, ls: [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    if fixed.Signature != VS_FIXEDFILEINFO_SIGNATURE:
        problems.append("the version resource has no fixed file information")
    if as_numbers(fixed.FileVersionMS, fixed.FileVersionLS) != wanted[:4] or \
            as_numbers(fixed.ProductVersionMS, fixed.ProductVersionLS) != wanted[:4]:
        problems.append(f"FILEVERSION or PRODUCTVERSION is not {args.version}")
    if fixed.FileOS != VOS_NT_WINDOWS32 or fixed.FileType != VFT_APP:
        problems.append("FILEOS is not VOS_NT_WINDOWS32 or FILETYPE is not VFT_APP")
    if fixed.FileFlags & fixed.FileFlagsMask:
        problems.append(f"FILEFLAGS is {fixed.FileFlags:#x}: the exe says it is a debug, "
                        "pre-release, patched, private or special build")

    strings, translation = {}, None
    for info in (entry for entries in getattr(pe, "FileInfo", []) for entry in entries):
        for table in getattr(info, "StringTable", []):
            if table.LangID.decode().lower() != "040904b0":
                problems.append(f"string table {table.LangID.decode()} instead of 040904b0")
            strings.update({key.decode(): value.decode() for key, value in table.entries.items()})
        for var in getattr(info, "Var", []):
            if "Translation" in (key.decode() for key in var.entry):
                translation = var.entry[b"Translation"]
    for name in VERSION_STRINGS:
        if not strings.get(name):
            problems.append(f"the version resource lacks {name}")
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name, args.version) != args.version:
            problems.append(f"{name} is {strings[name]}, not {args.version}")
    if strings.get("OriginalFilename", "itm-relay.exe") != "itm-relay.exe":
        problems.append("OriginalFilename is not itm-relay.exe")
    copyright_text = strings.get("LegalCopyright", "")
    if args.copyright not in copyright_text or "MIT" not in copyright_text:
        problems.append(f"LegalCopyright \"{copyright_text}\" does not name \"{args.copyright}\" "
                        "and MIT")
    if translation != "0x0409 0x04b0":
        problems.append(f"the translation is {translation}, not 0x0409 0x04b0 (US English, "
                        "Unicode)")


def manifest_of(pe):
    """The text of manifest resource 1, or None."""
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        for resource in kind.directory.entries:
            if resource.id == 1:
                data = resource.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size)
    return None


def check_manifest(text, problems):
    """Returns the execution level that the manifest asks for."""
    try:
        document = xml.dom.minidom.parseString(text)
    except Exception as error:  # expat raises several kinds
        problems.append(f"the manifest is not well-formed XML: {error}")
        return None
    root = document.documentElement
    if root.tagName != "assembly" or root.getAttribute("manifestVersion") != "1.0":
        problems.append(f"<{root.tagName}> has manifestVersion "
                        f"\"{root.getAttribute('manifestVersion')}\"; Windows loads only "
                        "<assembly manifestVersion=\"1.0\">")
    for element in document.getElementsByTagName("*"):
        known = MANIFEST_ELEMENTS.get(element.localName)
        parent = element.parentNode.localName if element.parentNode is not root.parentNode else None
        if known is None:
            problems.append(f"the manifest holds <{element.tagName}>, which Windows does not know")
        elif (element.namespaceURI, parent) != known[:2]:
            problems.append(f"<{element.localName}> is in {element.namespaceURI} inside <{parent}>, "
                            f"not in {known[0]} inside <{known[1]}>")
        elif set(element.attributes.keys()) - known[2]:
            problems.append(f"<{element.localName}> has the attributes "
                            f"{sorted(set(element.attributes.keys()) - known[2])}, which Windows "
                            "does not know there")
        namespaces = [name for name in element.attributes.keys()
                      if name == "xmlns" or name.startswith("xmlns:")]
        if len(namespaces) > 1:
            problems.append(f"<{element.tagName}> declares {len(namespaces)} namespaces, which "
                            "crashes Windows XP SP2 and Server 2003")
        names = [child.tagName for child in element.childNodes
                 if child.nodeType == child.ELEMENT_NODE]
        for name in sorted(set(names)):
            if names.count(name) > 1 and name != "supportedOS":
                problems.append(f"<{name}> appears twice in <{element.tagName}>, which stops "
                                "the exe starting")
        if element.tagName.split(":")[-1] == "windowsSettings":
            problems.append("the manifest has windowsSettings, which stops the exe loading on XP")

    levels = document.getElementsByTagName("requestedExecutionLevel")
    level = levels[0].getAttribute("level") if len(levels) == 1 else None
    if level != "asInvoker" or levels[0].getAttribute("uiAccess") != "false":
        problems.append(f"the manifest asks for {level} with uiAccess "
                        f"\"{levels[0].getAttribute('uiAccess') if levels else None}\", not "
                        "asInvoker without uiAccess")
    ids = [node.getAttribute("Id") for node in document.getElementsByTagName("supportedOS")]
    if sorted(ids) != sorted(SUPPORTED_OS):
        problems.append(f"supportedOS ids are {ids}, not the five from Vista to 10 and 11")
    for node in document.getElementsByTagName("supportedOS"):
        if node.parentNode.tagName != "application" \
                or node.parentNode.parentNode.tagName != "compatibility" \
                or node.parentNode.parentNode.getAttribute("xmlns") \
                != "urn:schemas-microsoft-com:compatibility.v1":
            problems.append("supportedOS is not in compatibility.v1's <compatibility><application>")
            break
    return level


def check_selftest_readme(path, oldest, problems):
    """Only the KERNEL32 imports are checked, so the README may name a newer
    Windows than they need, but never an older one."""
    with open(path, encoding="utf-8") as readme:
        text = " ".join(readme.read().split())
    stated = re.search(r"Windows (XP|Vista) or later", text)
    if stated is None:
        problems.append(f"{path} does not say \"Windows XP or later\" or \"Windows Vista or later\"")
    elif WINDOWS_IN_ORDER.index(stated.group(1)) < WINDOWS_IN_ORDER.index(oldest):
        problems.append(f"{path} says \"{stated.group(0)}\", but the program imports KERNEL32 "
                        f"functions that Windows {oldest} brought")
    if oldest != "XP" and "does not load on Windows XP" not in text:
        problems.append(f"{path} does not say that the program does not load on Windows XP, "
                        f"though it imports KERNEL32 functions that Windows {oldest} brought")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("relay", "selftest", "needs"))
    parser.add_argument("--kernel32", required=True,
                        help="KERNEL32 functions, each with the oldest Windows that has it")
    parser.add_argument("--version", help="relay: the project's version, as 1.2.3")
    parser.add_argument("--copyright", help="relay: the licence's copyright line")
    parser.add_argument("--readme", help="selftest: its README.txt")
    parser.add_argument("exe")
    args = parser.parse_args()

    problems = []
    try:
        pe = pefile.PE(args.exe)
    except pefile.PEFormatError as error:
        print(f"{args.exe}: not a Windows program: {error}")
        return 1
    machine = check_pe_header(pe, args.kind, problems)
    oldest, brought = check_imports(pe, args, problems)
    if args.kind == "needs":
        if problems:
            print(f"{args.exe}:\n" + "\n".join(problems), file=sys.stderr)
            return 1
        print(oldest, *([] if oldest == WINDOWS_IN_ORDER[0] else sorted(brought)))
        return 0
    level = None
    if args.kind == "relay":
        if oldest != "XP":
            problems.append(f"the relay imports KERNEL32 functions that Windows {oldest} "
                            "brought, so it no longer loads on XP")
        check_version(pe, args, problems)
        manifest = manifest_of(pe)
        if manifest is None:
            problems.append("no manifest resource")
        else:
            level = check_manifest(manifest, problems)
    else:
        check_selftest_readme(args.readme, oldest, problems)

    if problems:
        print(f"{args.exe}:\n" + "\n".join(problems))
        return 1
    print(f"{args.exe}: {machine} console program, no time stamp, KERNEL32.dll and msvcrt.dll, "
          f"loads on Windows {oldest} and later"
          + (f", version {args.version}, manifest {level} for Vista to 10 and 11"
             if args.kind == "relay" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
