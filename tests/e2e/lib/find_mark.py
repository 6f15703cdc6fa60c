#!/usr/bin/env python3
"""find_mark.py <png>: exit 0 when the screenshot holds a solid square of the stand-in's
green mark, 2 when it holds the red failure mark, 1 otherwise.
find_mark.py <png> <RRGGBB> [size]: exit 0 and print the centre "x y" of a solid square
of that colour (size pixels a side, 16 unless given), 1 when there is none."""
import subprocess
import sys


def load_ppm(path):
    data = subprocess.run(["convert", path, "ppm:-"], check=True, capture_output=True).stdout
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6"
    w, h, maxv = int(parts[1]), int(parts[2]), int(parts[3])
    return w, h, parts[4]


def find_square(w, h, px, rgb, size=16):
    target = bytes(rgb)
    for y in range(0, h - size, 4):
        row = px[y * w * 3:(y + 1) * w * 3]
        x = row.find(target * size)
        while x != -1:
            if x % 3 == 0:
                col = x // 3
                rows = (px[(y + r) * w * 3 + col * 3:(y + r) * w * 3 + (col + size) * 3] for r in range(1, size))
                if all(r == target * size for r in rows):
                    return col + size // 2, y + size // 2
            x = row.find(target * size, x + 1)
    return None


w, h, px = load_ppm(sys.argv[1])
if len(sys.argv) > 2:
    colour = bytes.fromhex(sys.argv[2])
    at = find_square(w, h, px, colour, int(sys.argv[3]) if len(sys.argv) > 3 else 16)
    if at is None:
        sys.exit(1)
    print(*at)
    sys.exit(0)
if find_square(w, h, px, (0x00, 0xC8, 0x53)):
    sys.exit(0)
if find_square(w, h, px, (0xD5, 0x00, 0x00)):
    sys.exit(2)
sys.exit(1)
