#!/usr/bin/env python3
"""Checks what Windows and its users see in the exe: a console program at the
XP subsystem version, stripped, without a link time stamp, importing only
KERNEL32.dll and msvcrt.dll with KERNEL32 functions checked against XP, and
carrying the project's version resource and a manifest that XP can load."""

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


def check_headers(headers, args, problems):
    major, minor = (int(part) for part in args.subsystem.split("."))
    if (f"MajorSubsystemVersion\t{major}\n" not in headers
            or f"MinorSubsystemVersion\t{minor}\n" not in headers):
        problems.append(f"subsystem version is not {args.subsystem}")
    if "(Windows CUI)" not in headers:
        problems.append("not a console program")
    if "symbols stripped" not in headers:
        problems.append("not stripped")
    stamp = re.search(r"^Time/Date\t+(.*)$", headers, re.M)
    if not stamp or "1970" not in stamp.group(1):
        problems.append("the PE header has a link time stamp, so no two builds are the same: "
                        + (stamp.group(1) if stamp else "none found"))

    with open(args.xp_kernel32) as listed:
        checked = {line.strip() for line in listed if line.strip()}
    dlls, dll = [], None
    for line in headers.splitlines():
        named = re.match(r"\s*DLL Name: (.+)$", line)
        function = re.match(r"^\t[0-9a-f]+\t +[0-9]+ +([A-Za-z_][A-Za-z0-9_]*)$", line)
        if named:
            dll = named.group(1)
            dlls.append(dll)
        elif function and dll == "KERNEL32.dll":
            if function.group(1) not in checked:
                problems.append(f"KERNEL32.dll function {function.group(1)} is not yet checked "
                                f"against Windows XP: look up its minimum version and add it to "
                                f"{args.xp_kernel32}")
        elif not line.startswith("\t"):
            dll = None
    if sorted(dlls) != ["KERNEL32.dll", "msvcrt.dll"]:
        problems.append(f"imports {sorted(dlls)} instead of KERNEL32.dll and msvcrt.dll")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--subsystem", required=True, help="for example 5.01")
    parser.add_argument("--version", required=True, help="the project's version, as 1.2.3")
    parser.add_argument("--copyright", required=True, help="the licence's copyright line")
    parser.add_argument("--xp-kernel32", required=True, help="KERNEL32 functions checked for XP")
    parser.add_argument("exe")
    args = parser.parse_args()

    problems = []
    headers = subprocess.run([args.objdump, "-p", args.exe], capture_output=True, text=True,
                             check=True).stdout
    check_headers(headers, args, problems)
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

    if problems:
        print(f"{args.exe}:\n" + "\n".join(problems))
        return 1
    print(f"{args.exe}: console {args.subsystem}, no time stamp, KERNEL32.dll and msvcrt.dll, "
          f"version {args.version}, manifest asInvoker for Vista to 10 and 11")
    return 0


if __name__ == "__main__":
    sys.exit(main())
