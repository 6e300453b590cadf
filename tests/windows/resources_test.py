#!/usr/bin/env python3
"""What Windows and Explorer read from OstrevanLauncher.exe's resources.

    resources_test.py LAUNCHER.exe APP_H
    resources_test.py --patcher PATCHER.exe

The manifest (execution level, DPI awareness, long paths, common controls,
supported systems), the icon group with its PNG images, and the version
resource, whose numbers must be the kLauncherVersion that APP_H gives
"--version". With --patcher, ostrevan-patcher.exe's manifest: execution
level, long paths, supported systems. Every check runs and reports; any
failure fails the test.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET

import pefile

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

SUPPORTED_OS = {
    "35138b9a-5d96-4fbd-8e2d-a2440225f93a",  # Windows 7
    "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",  # Windows 8
    "1f676c76-80e1-4239-95bb-83d0f6d0da78",  # Windows 8.1
    "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a",  # Windows 10 and 11
}
COMMON_CONTROLS = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}
ICON_SIZES = [256, 128, 64, 48, 32, 16]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def fail(message):
    raise AssertionError(message)


def resources(pe, type_id):
    """The (name id, language, bytes) of every resource of the type, in directory order."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in root.entries if root else []:
        if kind.id != type_id:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                found.append((name.id, lang.id, data))
    return found


def manifest(pe):
    entries = resources(pe, RT_MANIFEST)
    if len(entries) != 1:
        fail(f"{len(entries)} manifests, not one (ids and languages {[(n, l) for n, l, _ in entries]})")
    name, _, data = entries[0]
    if name != 1:
        fail(f"the manifest's id is {name}, not 1")
    return ET.fromstring(data)


def one(root, path):
    found = root.findall(path)
    if len(found) != 1:
        fail(f"{len(found)} elements at {path}, not one")
    return found[0]


def check_execution_level(pe):
    level = one(manifest(pe), f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                              f"{ASM_V3}requestedExecutionLevel")
    if level.attrib != {"level": "asInvoker", "uiAccess": "false"}:
        fail(f"requestedExecutionLevel is {level.attrib}")


def check_dpi(pe):
    settings = f"{ASM_V3}application/{ASM_V3}windowsSettings/"
    root = manifest(pe)
    awareness = one(root, settings + f"{SETTINGS_2016}dpiAwareness").text
    if (awareness or "").strip() != "PerMonitorV2":
        fail(f"dpiAwareness is {awareness!r}, not PerMonitorV2")
    aware = one(root, settings + f"{SETTINGS_2005}dpiAware").text
    if (aware or "").strip() != "true":
        fail(f"dpiAware is {aware!r}, not true")


def check_long_paths(pe):
    # Paths past MAX_PATH, where the system allows them.
    aware = one(manifest(pe), f"{ASM_V3}application/{ASM_V3}windowsSettings/{SETTINGS_2016}longPathAware").text
    if (aware or "").strip() != "true":
        fail(f"longPathAware is {aware!r}, not true")


def check_common_controls(pe):
    identity = one(manifest(pe), f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
    if identity.attrib != COMMON_CONTROLS:
        fail(f"the dependent assembly is {identity.attrib}")


def check_supported_os(pe):
    ids = [e.get("Id", "") for e in manifest(pe).findall(f"{COMPAT}compatibility/{COMPAT}application/{COMPAT}supportedOS")]
    got = [i.strip("{}").lower() for i in ids]
    if len(got) != len(SUPPORTED_OS) or set(got) != SUPPORTED_OS:
        fail(f"supportedOS ids are {ids}")


def check_icon_group(pe):
    groups = resources(pe, RT_GROUP_ICON)
    if not groups:
        fail("no icon group")
    # Explorer shows the first group of the directory.
    _, _, group = groups[0]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if (reserved, kind, count) != (0, 1, len(ICON_SIZES)):
        fail(f"the first icon group's header is {(reserved, kind, count)}, not an icon group of {len(ICON_SIZES)}")
    if len(group) != 6 + 14 * count:
        fail(f"the first icon group is {len(group)} bytes long, not {6 + 14 * count}")
    images = {name: data for name, _, data in resources(pe, RT_ICON)}
    sizes = []
    for i in range(count):
        width, height, colours, _, planes, bits, length, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        size = width or 256  # 256 does not fit the byte and is stored as 0
        sizes.append(size)
        if height != width or colours != 0 or planes != 1 or bits != 32:
            fail(f"image {i}: {width}x{height}, {colours} colours, {planes} planes, {bits} bits, not a 32-bit square")
        image = images.get(image_id)
        if image is None:
            fail(f"image {i}: no RT_ICON {image_id}")
        if len(image) != length:
            fail(f"image {i}: RT_ICON {image_id} is {len(image)} bytes, the group says {length}")
        if image[:8] != PNG_SIGNATURE or image[12:16] != b"IHDR":
            fail(f"image {i}: RT_ICON {image_id} is not a PNG")
        png_width, png_height, depth, colour = struct.unpack(">IIBB", image[16:26])
        if (png_width, png_height) != (size, size) or (depth, colour) != (8, 6):
            fail(f"image {i}: the PNG is {png_width}x{png_height}, depth {depth}, colour type {colour}, "
                 f"not {size}x{size} 8-bit RGBA")
    if sizes != ICON_SIZES:
        fail(f"icon sizes {sizes}, not {ICON_SIZES}")


def launcher_version(app_h):
    with open(app_h, encoding="utf-8") as f:
        match = re.search(r'kLauncherVersion = "(\d+)\.(\d+)\.(\d+)"', f.read())
    if not match:
        sys.exit(f"{app_h}: no kLauncherVersion")
    return tuple(int(part) for part in match.groups())


def fixed_info(pe):
    infos = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not infos:
        fail("no version resource")
    return infos[0]


def string_table(pe):
    tables = [table for info in getattr(pe, "FileInfo", []) for entry in info
              if entry.Key == b"StringFileInfo" for table in entry.StringTable]
    if len(tables) != 1:
        fail(f"{len(tables)} version string tables, not one")
    return tables[0]


def make_version_checks(version):
    major, minor, patch = version
    dotted = f"{major}.{minor}.{patch}"

    def check_fixed(pe):
        info = fixed_info(pe)
        want = ((major << 16) | minor, patch << 16)
        for field in ("FileVersion", "ProductVersion"):
            got = (getattr(info, field + "MS"), getattr(info, field + "LS"))
            if got != want:
                fail(f"fixed {field} is {got[0] >> 16},{got[0] & 0xFFFF},{got[1] >> 16},{got[1] & 0xFFFF}, "
                     f"not {major},{minor},{patch},0")

    def check_strings(pe):
        table = string_table(pe)
        if table.LangID.upper() != b"040904B0":
            fail(f"the string table is for {table.LangID.decode()}, not 040904B0 (US English, Unicode)")
        want = {
            "FileVersion": dotted + ".0",
            "ProductVersion": dotted,
            "ProductName": "Ostrevan",
            "FileDescription": "Ostrevan",
            "CompanyName": "Vantorel, Inc.",
            "Comments": "Installs, updates and starts Ostrevan",
            "InternalName": "OstrevanLauncher.exe",
            "OriginalFilename": "OstrevanLauncher.exe",
        }
        got = {key.decode(): value.decode() for key, value in table.entries.items()}
        wrong = {key: got.get(key) for key, value in want.items() if got.get(key) != value}
        if wrong:
            fail(f"version strings differ: {wrong}")

    def check_translation(pe):
        pairs = []
        for info in getattr(pe, "FileInfo", []):
            for entry in info:
                if entry.Key == b"VarFileInfo":
                    for var in entry.Var:
                        for value in var.entry.values():
                            pairs += [tuple(int(h, 16) for h in pair.split())
                                      for pair in re.findall(r"0x[0-9a-fA-F]+ 0x[0-9a-fA-F]+", str(value))]
        if pairs != [(0x0409, 1200)]:
            fail(f"VarFileInfo translations are {[(hex(lang), page) for lang, page in pairs]}, not [(0x409, 1200)]")

    return [("version numbers", check_fixed), ("version strings", check_strings),
            ("version translation", check_translation)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if sys.argv[1] == "--patcher":
        pe = pefile.PE(sys.argv[2])
        checks = [
            ("manifest execution level", check_execution_level),
            ("manifest long paths", check_long_paths),
            ("manifest supported systems", check_supported_os),
        ]
    else:
        pe = pefile.PE(sys.argv[1])
        checks = [
            ("manifest execution level", check_execution_level),
            ("manifest DPI awareness", check_dpi),
            ("manifest long paths", check_long_paths),
            ("manifest common controls", check_common_controls),
            ("manifest supported systems", check_supported_os),
            ("icon group", check_icon_group),
        ] + make_version_checks(launcher_version(sys.argv[2]))
    failed = 0
    for name, check in checks:
        try:
            check(pe)
            print(f"ok    {name}")
        except AssertionError as e:
            failed += 1
            print(f"FAIL  {name}: {e}")
    if failed:
        sys.exit(f"{failed} of {len(checks)} checks failed")


if __name__ == "__main__":
    main()
