#!/usr/bin/env python3
"""Exit 0 when the screenshot holds a solid square of the given colour (default the
stand-in's green mark), 2 when it holds the red failure mark, 1 otherwise."""
import subprocess
import sys


def load_ppm(path):
    data = subprocess.run(["convert", path, "ppm:-"], check=True, capture_output=True).stdout
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6"
    w, h, maxv = int(parts[1]), int(parts[2]), int(parts[3])
    return w, h, parts[4]


def has_square(w, h, px, rgb, size=16):
    target = bytes(rgb)
    for y in range(0, h - size, 4):
        row = px[y * w * 3:(y + 1) * w * 3]
        x = row.find(target * size)
        while x != -1:
            if x % 3 == 0:
                col = x // 3
                below = px[(y + size - 1) * w * 3 + col * 3:(y + size - 1) * w * 3 + (col + size) * 3]
                if below == target * size:
                    return True
            x = row.find(target * size, x + 1)
    return False


w, h, px = load_ppm(sys.argv[1])
if has_square(w, h, px, (0x00, 0xC8, 0x53)):
    sys.exit(0)
if has_square(w, h, px, (0xD5, 0x00, 0x00)):
    sys.exit(2)
sys.exit(1)
