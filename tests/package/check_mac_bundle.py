#!/usr/bin/env python3
"""What the macOS bundle carries, checked where it is made on every platform: the Info.plist that CMake configured
must parse as a property list with the keys Finder and the system read, and the bundle icon that
resources/make_resources.py packs must read back with every picture at its size.

    check_mac_bundle.py --plist INFO_PLIST --resources RESOURCES_DIR --id BUNDLE_ID --version VERSION
"""
import argparse
import os
import plistlib
import struct
import subprocess
import sys
import tempfile

# The icon types of Apple's container and the pixel size each one stands for.
ICON_TYPE_SIZES = {b"icp4": 16, b"icp5": 32, b"icp6": 64, b"ic07": 128, b"ic08": 256, b"ic09": 512,
                   b"ic10": 1024, b"ic11": 32, b"ic12": 64, b"ic13": 256, b"ic14": 512}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def check_info_plist(path, bundle_id, version):
    with open(path, "rb") as f:
        info = plistlib.load(f)
    expected = {
        "CFBundleIdentifier": bundle_id,
        "CFBundleName": "KorvessaGlimtide",
        "CFBundleExecutable": "KorvessaGlimtide",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleIconFile": "KorvessaGlimtide.icns",
        "LSMinimumSystemVersion": "10.13",
        "LSApplicationCategoryType": "public.app-category.photography",
        "NSHighResolutionCapable": True,
    }
    for key, value in expected.items():
        check(info.get(key) == value, "Info.plist: %s is %r, expected %r" % (key, info.get(key), value))


def png_size(data):
    """Width and height from a PNG's header chunk, which always comes first."""
    if not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def read_icns(path):
    """The pictures of an icon container as (type, data), in file order."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"icns", "icon: the file does not start with 'icns'")
    check(struct.unpack(">I", data[4:8])[0] == len(data), "icon: the length in the header is not the file's")
    pictures = []
    offset = 8
    while offset + 8 <= len(data):
        kind = data[offset:offset + 4]
        length = struct.unpack(">I", data[offset + 4:offset + 8])[0]
        if length < 8 or offset + length > len(data):
            check(False, "icon: the entry %r at %d has the impossible length %d" % (kind, offset, length))
            break
        pictures.append((kind, data[offset + 8:offset + length]))
        offset += length
    check(offset == len(data), "icon: %d bytes after the last entry" % (len(data) - offset))
    return pictures


def check_icon(resources):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "KorvessaGlimtide.icns")
        subprocess.run([sys.executable, os.path.join(resources, "make_resources.py"), "icns", path], check=True)
        pictures = read_icns(path)
    sizes = set()
    for kind, data in pictures:
        size = ICON_TYPE_SIZES.get(kind)
        if size is None:
            check(False, "icon: unknown type %r" % kind)
            continue
        check(png_size(data) == (size, size), "icon: %r holds a picture of %s, not %s px" % (kind, png_size(data), size))
        sizes.add(size)
        # Each picture is the application icon of its size, as the program and the Linux desktop show it.
        with open(os.path.join(resources, "images", "appicon_%d.png" % size), "rb") as f:
            check(data == f.read(), "icon: %r is not appicon_%d.png" % (kind, size))
    check(sizes == {32, 64, 128, 256}, "icon: sizes %s, expected 32, 64, 128 and 256" % sorted(sizes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plist", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    check_info_plist(args.plist, args.id, args.version)
    check_icon(args.resources)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
