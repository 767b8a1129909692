#!/usr/bin/env python3
"""Checks what Windows and its users see in a Windows program of this project:
the console subsystem version that its architecture needs to load on Windows
XP, no link time stamp, no symbols, and imports of KERNEL32.dll and msvcrt.dll
only, with the oldest Windows of each KERNEL32 function known.
The relay must load on XP and carry the project's version resource and a
manifest that XP can load. The self-test program's README must not name a
Windows older than its imports need.
Run as:
  check_windows_exe.py relay --objdump O --kernel32 LIST --windres W --version V --copyright C EXE
  check_windows_exe.py selftest --objdump O --kernel32 LIST --readme README.txt EXE"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.dom.minidom

RT_VERSION = 16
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
VOS_NT_WINDOWS32 = 0x40004
VFT_APP = 1
WINDOWS_IN_ORDER = ("XP", "Vista")


def check_pe_header(data, kind, problems):
    """Reads the raw COFF and optional headers; returns the machine's name."""
    if data[:2] != b"MZ":
        problems.append("not a Windows program: no MZ header")
        return None
    at = struct.unpack_from("<I", data, 0x3C)[0]
    if data[at:at + 4] != b"PE\0\0":
        problems.append("not a Windows program: no PE header")
        return None
    machine, _, stamp, symbols_at, symbols, _, _ = struct.unpack_from("<HHIIIHH", data, at + 4)
    optional = at + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    major, minor = struct.unpack_from("<HH", data, optional + 48)
    subsystem = struct.unpack_from("<H", data, optional + 68)[0]
    if machine not in MACHINES or MACHINES[machine][1] != magic:
        problems.append(f"machine 0x{machine:x} with optional header 0x{magic:x} is neither "
                        "x86 nor x64")
        return None
    name, _, needed, oldest = MACHINES[machine]
    version = f"{major}.{minor:02d}"
    needed_text = f"{needed[0]}.{needed[1]:02d}"
    if kind == "relay" and (major, minor) != needed:
        problems.append(f"subsystem version is {version}; the {name} relay must be "
                        f"{needed_text} to load on {oldest}")
    elif (major, minor) > needed:
        problems.append(f"subsystem version is {version}, above the {needed_text} that "
                        f"{oldest} loads")
    if subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        problems.append(f"subsystem {subsystem} is not the console (3)")
    if symbols_at != 0 or symbols != 0:
        problems.append(f"not stripped: {symbols} symbols")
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


def check_imports(headers, args, problems):
    """Checks the imported DLLs and KERNEL32 functions; returns the oldest
    Windows that has every imported function."""
    known = read_kernel32_list(args.kernel32)
    dlls, dll, oldest = [], None, WINDOWS_IN_ORDER[0]
    for line in headers.splitlines():
        named = re.match(r"\s*DLL Name: (.+)$", line)
        function = re.match(r"^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z_][A-Za-z0-9_]*)$", line)
        if named:
            dll = named.group(1)
            dlls.append(dll)
        elif function and dll == "KERNEL32.dll":
            windows = known.get(function.group(1))
            if windows is None:
                problems.append(f"KERNEL32.dll function {function.group(1)} is not yet checked: "
                                f"look up the oldest Windows that has it and add it to "
                                f"{args.kernel32}")
            elif WINDOWS_IN_ORDER.index(windows) > WINDOWS_IN_ORDER.index(oldest):
                oldest = windows
        elif not line.startswith("\t"):
            dll = None
    if sorted(dlls) != ["KERNEL32.dll", "msvcrt.dll"]:
        problems.append(f"imports {sorted(dlls)} instead of KERNEL32.dll and msvcrt.dll")
    return oldest


def resources(res):
    """The (type, name) -> data of a .res file, with numeric types and names."""
    found, at = {}, 0
    while at + 8 <= len(res):
        data_size, header_size = struct.unpack_from("<II", res, at)
        header = res[at + 8:at + header_size]
        ids = []
        offset = 0
        for _ in range(2):
            if header[offset:offset + 2] == b"\xff\xff":
                ids.append(struct.unpack_from("<H", header, offset + 2)[0])
                offset += 4
            else:
                end = header.index(b"\0\0", offset)
                end += (end - offset) % 2
                ids.append(header[offset:end].decode("utf-16-le"))
                offset = end + 2
        start = at + header_size
        found[tuple(ids)] = res[start:start + data_size]
        at = (start + data_size + 3) & ~3
    return found


def version_nodes(block, at=0):
    """Parses one node of a VERSIONINFO block: (key, value bytes, text flag, children)."""
    length, value_length, is_text = struct.unpack_from("<HHH", block, at)
    end = at + length
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if is_text else value_length
    value = block[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = version_nodes(block, child)
        children.append(node[:4])
        child = (child + node[4] + 3) & ~3
    return key, value, is_text, children, length


def check_version(block, args, problems):
    key, fixed, _, children, _ = version_nodes(block)
    if key != "VS_VERSION_INFO":
        problems.append("the version resource does not start with VS_VERSION_INFO")
        return
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, _, file_os, file_type,
     _, _, _) = struct.unpack_from("<13I", fixed)
    wanted = [int(part) for part in args.version.split(".")] + [0]
    as_numbers = lambda ms, ls: [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    if signature != 0xFEEF04BD:
        problems.append("the version resource has no fixed file information")
    if as_numbers(file_ms, file_ls) != wanted[:4] or as_numbers(product_ms, product_ls) != wanted[:4]:
        problems.append(f"FILEVERSION or PRODUCTVERSION is not {args.version}")
    if file_os != VOS_NT_WINDOWS32 or file_type != VFT_APP:
        problems.append("FILEOS is not VOS_NT_WINDOWS32 or FILETYPE is not VFT_APP")

    strings, translation = {}, None
    for child_key, _, _, grandchildren in children:
        if child_key == "StringFileInfo":
            for table_key, _, _, entries in grandchildren:
                if table_key.lower() != "040904b0":
                    problems.append(f"string table {table_key} instead of 040904b0")
                for name, value, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
        elif child_key == "VarFileInfo":
            for var_key, value, _, _ in grandchildren:
                if var_key == "Translation":
                    translation = struct.unpack("<HH", value[:4])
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
        problems.append(f"LegalCopyright \"{copyright_text}\" does not name \"{args.copyright}\" and MIT")
    if translation != (0x0409, 1200):
        problems.append(f"the translation is {translation}, not (0x0409, 1200)")


def check_manifest(text, problems):
    try:
        document = xml.dom.minidom.parseString(text)
    except Exception as error:  # expat raises several kinds
        problems.append(f"the manifest is not well-formed XML: {error}")
        return
    root = document.documentElement
    if root.tagName != "assembly" or root.getAttribute("manifestVersion") != "1.0":
        problems.append(f"<{root.tagName}> has manifestVersion "
                        f"\"{root.getAttribute('manifestVersion')}\"; Windows loads only "
                        "<assembly manifestVersion=\"1.0\">")
    elements = document.getElementsByTagName("*")
    for element in elements:
        namespaces = [name for name in element.attributes.keys()
                      if name == "xmlns" or name.startswith("xmlns:")]
        if len(namespaces) > 1:
            problems.append(f"<{element.tagName}> declares {len(namespaces)} namespaces, which "
                            "crashes Windows XP SP2 and Server 2003")
        siblings = [child for child in element.childNodes if child.nodeType == child.ELEMENT_NODE]
        names = [child.tagName for child in siblings]
        for name in sorted(set(names)):
            if names.count(name) > 1 and name != "supportedOS":
                problems.append(f"<{name}> appears twice in <{element.tagName}>, which stops "
                                "the exe starting")
        if element.tagName.split(":")[-1] == "windowsSettings":
            problems.append("the manifest has windowsSettings, which stops the exe loading on XP")

    levels = document.getElementsByTagName("requestedExecutionLevel")
    if len(levels) != 1 or levels[0].getAttribute("level") != "asInvoker" \
            or levels[0].getAttribute("uiAccess") != "false":
        problems.append("the manifest does not ask for asInvoker without uiAccess")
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


def check_relay_resources(args, problems):
    # windres writes a .res file only to a named file, not to a pipe.
    with tempfile.TemporaryDirectory() as folder:
        res_file = os.path.join(folder, "exe.res")
        found = {}
        if subprocess.run([args.windres, "-i", args.exe, "-O", "res", "-o", res_file]).returncode == 0:
            with open(res_file, "rb") as res:
                found = resources(res.read())
    if (RT_VERSION, 1) in found:
        check_version(found[(RT_VERSION, 1)], args, problems)
    else:
        problems.append("no version resource")
    if (RT_MANIFEST, 1) in found:
        check_manifest(found[(RT_MANIFEST, 1)], problems)
    else:
        problems.append("no manifest resource")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("relay", "selftest"))
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--kernel32", required=True,
                        help="KERNEL32 functions, each with the oldest Windows that has it")
    parser.add_argument("--windres", help="relay: to read its resources")
    parser.add_argument("--version", help="relay: the project's version, as 1.2.3")
    parser.add_argument("--copyright", help="relay: the licence's copyright line")
    parser.add_argument("--readme", help="selftest: its README.txt")
    parser.add_argument("exe")
    args = parser.parse_args()

    problems = []
    with open(args.exe, "rb") as exe:
        machine = check_pe_header(exe.read(), args.kind, problems)
    headers = subprocess.run([args.objdump, "-p", args.exe], capture_output=True, text=True,
                             check=True).stdout
    oldest = check_imports(headers, args, problems)
    if args.kind == "relay":
        if oldest != "XP":
            problems.append(f"the relay imports KERNEL32 functions that Windows {oldest} "
                            "brought, so it no longer loads on XP")
        check_relay_resources(args, problems)
    else:
        # Only the KERNEL32 imports are checked, so the README may name a
        # newer Windows than they need, but never an older one.
        with open(args.readme, encoding="utf-8") as readme:
            text = readme.read()
        stated = re.search(r"Windows (XP|Vista) or later", text)
        if stated is None:
            problems.append(f"{args.readme} does not say \"Windows XP or later\" or "
                            "\"Windows Vista or later\"")
        elif WINDOWS_IN_ORDER.index(stated.group(1)) < WINDOWS_IN_ORDER.index(oldest):
            problems.append(f"{args.readme} says \"{stated.group(0)}\", but the program "
                            f"imports KERNEL32 functions that Windows {oldest} brought")
        if oldest != "XP" and "does not load on Windows XP" not in " ".join(text.split()):
            problems.append(f"{args.readme} does not say that the program does not load on "
                            f"Windows XP, though it imports KERNEL32 functions that Windows "
                            f"{oldest} brought")

    if problems:
        print(f"{args.exe}:\n" + "\n".join(problems))
        return 1
    print(f"{args.exe}: {machine} console program, no time stamp, KERNEL32.dll and msvcrt.dll, "
          f"loads on Windows {oldest} and later"
          + (f", version {args.version}, manifest asInvoker for Vista to 10 and 11"
             if args.kind == "relay" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
