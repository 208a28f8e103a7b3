"""Writes PNG pictures with the standard library only: the demo's sample photos and its screenshots."""
import struct
import zlib


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def encode(width, height, rows):
    """A PNG of 8-bit RGB; rows yields height byte strings of width * 3 bytes each."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        raw += row
    return (b"\x89PNG\r\n\x1a\n"
            + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(bytes(raw), 6))
            + _chunk(b"IEND", b""))


def sample_photo(width, height, seed):
    """A deterministic picture that differs per seed: a sky-to-ground gradient with a sun and stripes."""
    sky = ((seed * 53) % 160 + 60, (seed * 97) % 120 + 100, 230)
    ground = (60 + (seed * 31) % 120, 140 - (seed * 17) % 80, 60)
    sun_x, sun_y, sun_r = width * (2 + seed % 6) // 9, height // 4, max(6, height // 8)
    horizon = height * 3 // 5
    sun = bytes((255, 214, 90))
    light = bytes(ground)
    dark = bytes(int(c * 0.8) for c in ground)

    def rows():
        for y in range(height):
            if y < horizon:
                t = y / horizon
                row = bytearray(bytes(int(c * (1 - 0.4 * t) + 255 * 0.4 * t) for c in sky) * width)
                if abs(y - sun_y) <= sun_r:
                    half = int((sun_r * sun_r - (y - sun_y) ** 2) ** 0.5)
                    left, right = max(0, sun_x - half), min(width, sun_x + half + 1)
                    row[left * 3:right * 3] = sun * (right - left)
            else:
                shift = y * (seed % 3 + 1)
                row = bytearray()
                for x in range(width):
                    row += dark if ((x + shift) // 12) % 2 else light
            yield bytes(row)

    return encode(width, height, rows())
