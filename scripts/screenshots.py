#!/usr/bin/env python3
"""Turns the screen of a virtual X server into PNG screenshots, for looking at a client that runs without a display.

    python3 screenshots.py --framebuffer FILE --out DIR [--every SECONDS] [--keep N]

FILE is the screen that "Xvfb -fbdir" keeps as an XWD image. Every SECONDS (2) the screen is written to
DIR/latest.png, and, when it changed since the last one, also to DIR/screen-<time>.png; only the newest N (100) of
those are kept. Runs until terminated.
"""
import argparse
import os
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png  # noqa: E402

HEADER_FIELDS = 25
COLOR_ENTRY_BYTES = 12


def read_xwd(path):
    """(width, height, rows of RGB bytes) of a true-colour XWD image of 24 or 32 bits per pixel."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">%dI" % HEADER_FIELDS, data[:HEADER_FIELDS * 4])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask, ncolors = fields[14], fields[15], fields[16], fields[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError("unsupported screen depth: %d bits per pixel" % bits_per_pixel)
    start = header_size + ncolors * COLOR_ENTRY_BYTES
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def byte_of(mask):
        """Where a colour's byte lies inside a pixel; true-colour servers keep each colour in one whole byte."""
        low = (mask & -mask).bit_length() - 1
        if low % 8 or mask >> low != 0xFF:
            raise ValueError("unsupported colour mask %#x" % mask)
        return low // 8 if order == "little" else step - 1 - low // 8

    offsets = [byte_of(m) for m in (red_mask, green_mask, blue_mask)]

    def rows():
        for y in range(height):
            line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
            row = bytearray(width * 3)
            for colour, offset in enumerate(offsets):
                row[colour::3] = line[offset::step]
            yield bytes(row)

    return width, height, rows()


def write_atomically(path, content):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(content)
    os.replace(temp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--framebuffer", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--every", type=float, default=2.0)
    parser.add_argument("--keep", type=int, default=100)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    os.makedirs(args.out, exist_ok=True)

    last = None
    while True:
        try:
            width, height, rows = read_xwd(args.framebuffer)
            picture = png.encode(width, height, rows)
        except (OSError, ValueError, struct.error):
            picture = None  # the server has not written its screen yet
        if picture is not None:
            write_atomically(os.path.join(args.out, "latest.png"), picture)
            if picture != last:
                name = time.strftime("screen-%Y%m%d-%H%M%S.png")
                write_atomically(os.path.join(args.out, name), picture)
                shots = sorted(n for n in os.listdir(args.out) if n.startswith("screen-") and n.endswith(".png"))
                for old in shots[:-args.keep]:
                    os.remove(os.path.join(args.out, old))
                last = picture
        time.sleep(args.every)


if __name__ == "__main__":
    main()
