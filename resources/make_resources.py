#!/usr/bin/env python3
"""Draws the main window's pictures and the tip sound, with the Python standard library only.

    python3 resources/make_resources.py
    python3 resources/make_resources.py icns OUTPUT

Writes into resources/images/: stop.png (the stopped state, 48 x 48), start.gif (the running state, 79 x 50,
animated) and appicon_<size>.png (the application icon in four sizes); into resources/sounds/: sound02.wav (the
new-photo chime). The files are committed; run this again only to change them. The output is the same on every run.

With "icns", it packs the committed application icons into OUTPUT, the icon of the macOS bundle; the build runs
this, so nothing of it is committed.
"""
import math
import os
import struct
import sys
import wave
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = os.path.join(HERE, "images")
SOUNDS = os.path.join(HERE, "sounds")

# The main window's background, which the edges of the one-bit transparent GIF are blended against.
WINDOW_BACKGROUND = (43, 43, 43)
SUPERSAMPLE = 4


# ---------------------------------------------------------------------------------------------------------------
# Shapes: each is a function (x, y) -> RGBA or None, in pixel units of the final picture.

def rounded_rect_inside(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and left <= x <= right and top <= y <= bottom


def render(width, height, shade):
    """Anti-aliased RGBA rows: shade(x, y) gives the colour of a point or None where the picture is empty."""
    rows = []
    samples = SUPERSAMPLE * SUPERSAMPLE
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = a = 0.0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    colour = shade(px + (sx + 0.5) / SUPERSAMPLE, py + (sy + 0.5) / SUPERSAMPLE)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1.0
            if a:
                row.append((round(r / a), round(g / a), round(b / a), round(255 * a / samples)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


# ---------------------------------------------------------------------------------------------------------------
# Writers.

def write_png(path, rows):
    height = len(rows)
    width = len(rows[0])
    raw = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def lzw_encode(indices, min_code_size):
    """GIF's variable-length LZW, with a clear code whenever the table is full."""
    clear = 1 << min_code_size
    end = clear + 1
    out = bytearray()
    bit_buffer = 0
    bit_count = 0

    def emit(code, size):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += size
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def fresh_table():
        return {(i,): i for i in range(clear)}

    table = fresh_table()
    code_size = min_code_size + 1
    next_code = end + 1
    emit(clear, code_size)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current], code_size)
        if next_code < 4096:
            table[candidate] = next_code
            if next_code == (1 << code_size) and code_size < 12:
                code_size += 1
            next_code += 1
        else:
            emit(clear, code_size)
            table = fresh_table()
            code_size = min_code_size + 1
            next_code = end + 1
        current = (index,)
    if current:
        emit(table[current], code_size)
    emit(end, code_size)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def write_gif(path, frames, delay_cs):
    """An endlessly looping animated GIF; colour index 0 is transparent."""
    height = len(frames[0])
    width = len(frames[0][0])
    palette = [(0, 0, 0)]
    lookup = {}
    indexed_frames = []
    for rows in frames:
        indices = []
        for row in rows:
            for r, g, b, a in row:
                if a < 128:
                    indices.append(0)
                    continue
                # Edge pixels are blended against the window, since a GIF pixel is either shown or not.
                alpha = a / 255.0
                colour = tuple(round(c * alpha + bg * (1 - alpha)) for c, bg in zip((r, g, b), WINDOW_BACKGROUND))
                colour = tuple(c & 0xF8 for c in colour)
                if colour not in lookup:
                    lookup[colour] = len(palette)
                    palette.append(colour)
                indices.append(lookup[colour])
        indexed_frames.append(indices)
    if len(palette) > 256:
        raise SystemExit("start.gif needs more than 256 colours")
    bits = max(1, (len(palette) - 1).bit_length())
    palette += [(0, 0, 0)] * ((1 << bits) - len(palette))

    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0x80 | (bits - 1), 0, 0)
    data += bytes(channel for colour in palette for channel in colour)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    min_code_size = max(2, bits)
    for indices in indexed_frames:
        data += b"\x21\xF9\x04" + struct.pack("<BHB", 0x09, delay_cs, 0) + b"\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
        data.append(min_code_size)
        encoded = lzw_encode(indices, min_code_size)
        for start in range(0, len(encoded), 255):
            block = encoded[start:start + 255]
            data.append(len(block))
            data += block
        data.append(0)
    data.append(0x3B)
    with open(path, "wb") as f:
        f.write(bytes(data))


def write_icns(path, pictures):
    """Apple's icon container: "icns", the file's length, then per picture a type, its length and the PNG."""
    entries = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in pictures)
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)


# ---------------------------------------------------------------------------------------------------------------
# The pictures.

def stop_picture():
    """A muted red disc with a white square: the work is stopped."""
    def shade(x, y):
        if (x - 24) ** 2 + (y - 24) ** 2 > 21.5 ** 2:
            return None
        if rounded_rect_inside(x, y, 16, 16, 32, 32, 2.5):
            return (255, 255, 255)
        return (214, 69, 65)
    return render(48, 48, shade)


def start_frames():
    """A green pill with three dots lighting up in turn: the work is running."""
    frames = []
    steps = 8
    for step in range(steps):
        lit = [0.5 + 0.5 * math.cos(2 * math.pi * (step / steps - i / 3.0)) for i in range(3)]

        def shade(x, y, lit=lit):
            if not rounded_rect_inside(x, y, 2, 7, 77, 43, 18):
                return None
            for i, level in enumerate(lit):
                cx = 23.5 + 16 * i
                if (x - cx) ** 2 + (y - 25) ** 2 <= 5.5 ** 2:
                    grey = round(150 + 105 * level)
                    return (grey, 255, grey)
            return (39, 174, 96)
        frames.append(render(79, 50, shade))
    return frames


def app_icon(size):
    """A blue rounded square with a white wave and a small light above it: the tide and its glimmer."""
    scale = size / 256.0

    def shade(x, y):
        u = x / scale
        v = y / scale
        if not rounded_rect_inside(u, v, 8, 8, 248, 248, 52):
            return None
        wave_centre = 150 + 22 * math.sin((u - 20) / 240 * 2 * math.pi * 1.25)
        if abs(v - wave_centre) <= 17 and 30 <= u <= 226:
            return (255, 255, 255)
        if (u - 178) ** 2 + (v - 78) ** 2 <= 22 ** 2:
            return (255, 214, 102)
        top = (27, 138, 255)
        bottom = (10, 82, 178)
        t = (v - 8) / 240
        return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))
    return render(size, size, shade)


# ---------------------------------------------------------------------------------------------------------------
# The tip sound: two soft bell tones, a major third apart, about 0.7 s.

def write_chime(path):
    rate = 22050
    length = int(rate * 0.7)
    notes = [(0.0, 1046.50), (0.12, 1318.51)]  # C6, then E6
    samples = []
    for n in range(length):
        t = n / rate
        value = 0.0
        for start, frequency in notes:
            if t < start:
                continue
            local = t - start
            attack = min(1.0, local / 0.005)
            envelope = attack * math.exp(-local * 6.0)
            value += envelope * (math.sin(2 * math.pi * frequency * local)
                                 + 0.25 * math.sin(2 * math.pi * 2 * frequency * local) * math.exp(-local * 10.0))
        fade_out = min(1.0, (length - n) / (rate * 0.05))
        samples.append(int(max(-1.0, min(1.0, 0.32 * value * fade_out)) * 32767))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


# The icon types of the macOS bundle and the size of the application icon each one holds. Finder takes the type that
# fits the place and the screen: ic11, ic12 and ic13 are the double-density forms of 16, 32 and 128 points.
ICNS_TYPES = [(b"icp5", 32), (b"ic11", 32), (b"ic12", 64), (b"ic07", 128), (b"ic08", 256), (b"ic13", 256)]


def bundle_icon(path):
    pictures = []
    for kind, size in ICNS_TYPES:
        with open(os.path.join(IMAGES, "appicon_%d.png" % size), "rb") as f:
            pictures.append((kind, f.read()))
    write_icns(path, pictures)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "icns":
        bundle_icon(sys.argv[2])
        return
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    os.makedirs(IMAGES, exist_ok=True)
    write_png(os.path.join(IMAGES, "stop.png"), stop_picture())
    write_gif(os.path.join(IMAGES, "start.gif"), start_frames(), 12)
    for size in (32, 64, 128, 256):
        write_png(os.path.join(IMAGES, "appicon_%d.png" % size), app_icon(size))
    os.makedirs(SOUNDS, exist_ok=True)
    write_chime(os.path.join(SOUNDS, "sound02.wav"))


if __name__ == "__main__":
    main()
