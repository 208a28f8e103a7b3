#!/usr/bin/env python3
"""What `cmake --install` puts in place on Linux, read the way the desktop and the software centre read it: the
program under the command its desktop entry starts, a desktop entry and AppStream data that their validators pass,
naming the installed icons of each size and the release of the build, and the documents a Debian package carries.

    check_install_tree.py --build BUILD_DIR --id APP_ID --version VERSION --screenshots SCREENSHOTS_DIR
"""
import argparse
import configparser
import gzip
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

COMMAND = "korvessa-glimtide"
ICON_SIZES = (32, 64, 128, 256)
LANG = "{http://www.w3.org/XML/1998/namespace}lang"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def complaints(arguments):
    """What a validator has to say about a file, besides its line of success: empty when it passes without a
    remark (hints and pedantic notes count)."""
    result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    remarks = [line for line in result.stdout.splitlines() if line.strip() and not line.startswith("\u2714")]
    if result.returncode != 0 and not remarks:
        remarks.append("exit code %d" % result.returncode)
    return "\n".join(remarks)


def has_chinese(text):
    return any("\u4e00" <= character <= "\u9fff" for character in text or "")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if not head.startswith(b"\x89PNG\r\n\x1a\n") or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def check_desktop_entry(prefix, app_id):
    path = os.path.join(prefix, "share", "applications", app_id + ".desktop")
    if not os.path.isfile(path):
        check(False, "no desktop entry at %s" % path)
        return
    problems = complaints(["desktop-file-validate", path])
    check(not problems, "desktop-file-validate: " + problems)

    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    fields = entry["Desktop Entry"]
    check(fields.get("Name") == "KorvessaGlimtide", "desktop entry: Name is %r" % fields.get("Name"))
    check(has_chinese(fields.get("Name[zh_CN]")), "desktop entry: no Chinese name")
    check(has_chinese(fields.get("Comment[zh_CN]")), "desktop entry: no Chinese comment")
    check("Photography" in fields.get("Categories", "").split(";"), "desktop entry: not among the photo programs")
    # The menu starts the command by name from the search path, and shows the icon installed under the id.
    check(fields.get("Exec") == COMMAND, "desktop entry: Exec is %r" % fields.get("Exec"))
    check(fields.get("Icon") == app_id, "desktop entry: Icon is %r" % fields.get("Icon"))


def check_program_and_icons(prefix, app_id):
    program = os.path.join(prefix, "bin", COMMAND)
    check(os.path.isfile(program) and os.access(program, os.X_OK), "no program at %s" % program)
    for size in ICON_SIZES:
        icon = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps", app_id + ".png")
        if not os.path.isfile(icon):
            check(False, "no icon at %s" % icon)
            continue
        check(png_size(icon) == (size, size), "icon %s is %s, not %d px" % (icon, png_size(icon), size))


def texts_by_language(root, tag):
    """{language or None: text} of the elements tag, the untranslated one under None."""
    return {element.get(LANG): "".join(element.itertext()).strip() for element in root.findall(tag)}


def check_appstream(prefix, app_id, version, screenshots):
    path = os.path.join(prefix, "share", "metainfo", app_id + ".metainfo.xml")
    if not os.path.isfile(path):
        check(False, "no AppStream data at %s" % path)
        return
    # Without the network the screenshot's address is not fetched; everything else is checked, pedantically.
    problems = complaints(["appstreamcli", "validate", "--no-net", "--pedantic", path])
    check(not problems, "appstreamcli validate: " + problems)

    root = ElementTree.parse(path).getroot()
    check(root.findtext("id") == app_id, "AppStream: id is %r" % root.findtext("id"))
    check(root.findtext("launchable") == app_id + ".desktop", "AppStream: it does not launch the desktop entry")
    check(root.findtext("provides/binary") == COMMAND, "AppStream: it does not name the command")
    check(bool(root.findtext("project_license")), "AppStream: no project licence")
    for tag in ("name", "summary"):
        texts = texts_by_language(root, tag)
        check(texts.get(None), "AppStream: no English %s" % tag)
        check(has_chinese(texts.get("zh_CN")), "AppStream: no Chinese %s" % tag)
    paragraphs = texts_by_language(root, "description/p")
    check(paragraphs.get(None) and has_chinese(paragraphs.get("zh_CN")),
          "AppStream: the description is not in English and Chinese")
    releases = [release.get("version") for release in root.findall("releases/release")]
    check(releases[:1] == [version], "AppStream: the newest release is %s, not %s" % (releases[:1], version))
    images = [image.text.strip() for image in root.findall("screenshots/screenshot/image")]
    check(images, "AppStream: no screenshot")
    for image in images:
        check(os.path.isfile(os.path.join(screenshots, image.rsplit("/", 1)[-1])),
              "AppStream: the screenshot %s is not one of docs/screenshots" % image)


def check_debian_documents(prefix, version):
    """The copyright and the changelog Debian wants; the changelog's newest entry is this version's."""
    folder = os.path.join(prefix, "share", "doc", COMMAND)
    check(os.path.isfile(os.path.join(folder, "copyright")), "no copyright in %s" % folder)
    changelog = os.path.join(folder, "changelog.gz")
    if not os.path.isfile(changelog):
        check(False, "no changelog.gz in %s" % folder)
        return
    with gzip.open(changelog, "rt", encoding="utf-8") as f:
        newest = f.readline()
    check(newest.startswith("%s (%s) " % (COMMAND, version)), "changelog: the newest entry is %r" % newest.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        check_program_and_icons(prefix, args.id)
        check_desktop_entry(prefix, args.id)
        check_appstream(prefix, args.id, args.version, args.screenshots)
        check_debian_documents(prefix, args.version)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
