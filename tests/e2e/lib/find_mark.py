#!/usr/bin/env python3
"""find_mark.py <png|xwd>: exit 0 when the screenshot holds a solid square of the stand-in's
green mark, 2 when it holds the red failure mark, 1 otherwise.
find_mark.py <png> <RRGGBB> [size]: exit 0 and print the centre "x y" of a solid square
of that colour (size pixels a side, 16 unless given), 1 when there is none.
find_mark.py --watch <xwd> <pid> <seconds>: screenshots with xwd into <xwd>, one after the
other, until one holds the green (exit 0) or red (exit 2) mark; prints when that one had
been taken (seconds since the epoch). Exit 1 after <seconds>, 4 when process <pid> ends."""
import os
import struct
import subprocess
import sys
import time


def load_ppm(path):
    data = subprocess.run(["convert", path, "ppm:-"], check=True, capture_output=True).stdout
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P6"
    w, h, maxv = int(parts[1]), int(parts[2]), int(parts[3])
    return w, h, parts[4]


def load_xwd(path):
    """An xwd dump of a 24-bit screen, 3 or 4 bytes a pixel (Xvfb gives either), read
    without a converter: the fast capture for tight polling. Exit 3 for any other layout."""
    with open(path, "rb") as f:
        data = f.read()
    head = struct.unpack(">25I", data[:100])
    header_size, depth, w, h, order, line, ncolors = head[0], head[3], head[4], head[5], head[7], head[12], head[19]
    size = head[11] // 8
    if depth != 24 or size not in (3, 4) or line < w * size:
        print("unsupported xwd layout: depth %d, %d bits a pixel" % (depth, head[11]), file=sys.stderr)
        sys.exit(3)
    start = header_size + 12 * ncolors
    px = b"".join(data[start + y * line:start + y * line + w * size] for y in range(h))
    # Least significant byte first: B, G, R(, pad) in memory; else (pad,) R, G, B.
    r, g, b = (2, 1, 0) if order == 0 else (size - 3, size - 2, size - 1)
    rgb = bytearray(w * h * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = px[r::size], px[g::size], px[b::size]
    return w, h, bytes(rgb)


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


GREEN, RED = (0x00, 0xC8, 0x53), (0xD5, 0x00, 0x00)


def watch(path, pid, seconds):
    """Tight polling for a measure: no converter, no pause, the time of the capture."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            sys.exit(4)
        with open(path, "wb") as out:
            if subprocess.run(["xwd", "-root", "-silent"], stdout=out, stderr=subprocess.DEVNULL).returncode != 0:
                time.sleep(0.1)
                continue
        taken = time.time()
        w, h, px = load_xwd(path)
        for colour, code in ((GREEN, 0), (RED, 2)):
            if find_square(w, h, px, colour):
                print("%.3f" % taken)
                sys.exit(code)
    sys.exit(1)


if sys.argv[1] == "--watch":
    watch(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
w, h, px = load_ppm(sys.argv[1])
if len(sys.argv) > 2:
    colour = bytes.fromhex(sys.argv[2])
    at = find_square(w, h, px, colour, int(sys.argv[3]) if len(sys.argv) > 3 else 16)
    if at is None:
        sys.exit(1)
    print(*at)
    sys.exit(0)
if find_square(w, h, px, GREEN):
    sys.exit(0)
if find_square(w, h, px, RED):
    sys.exit(2)
sys.exit(1)
