#!/usr/bin/env python3
"""Makes a real-size app runtime for the start-up benchmark, in the build folder.

    make_runtime.py --build BUILD --out DIR [--files 6500] [--megabytes 300]

The app tree is the sample engine (examples/engine, with its node_modules) plus generated
packages of a realistic size distribution (many small modules, a long tail, a few large
binaries), packed by tools/mkpack.py with the build's version and node tree. DIR gets
packs/ (the archives with their .sha256 companions) and build-manifest.json. A finished
runtime is reused while its parameters and the sample engine are unchanged. The file
contents are filler text: the start-up check reads and hashes every byte, so only the
sizes and the count matter, and text keeps the xz step short.
"""
import argparse
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys

GENERATOR = 1
LINE = b"module.exports = function helper(a, b) { return a === b ? a : [a, b]; }; // filler\n"


def tree_fingerprint(root):
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            h.update(f"{os.path.relpath(full, root)}\0{st.st_size}\0{int(st.st_mtime)}\n".encode())
    return h.hexdigest()


def sizes(count, total, rng):
    """File sizes: a few large binaries, the rest log-normal (median ~5 KiB), summing to total."""
    large = [24, 16, 12, 8, 6, 4]  # MiB, like native addons and wasm blobs
    out = [m << 20 for m in large]
    rest = total - sum(out)
    small = [math.exp(rng.gauss(math.log(5 * 1024), 1.7)) for _ in range(count - len(out))]
    small = [min(s, 3 << 20) for s in small]
    scale = rest / sum(small)
    out += [max(64, int(s * scale)) for s in small]
    out[-1] += total - sum(out)
    return out


def write_filler(path, size, serial):
    head = f"// generated module {serial}\n".encode()
    body = LINE * (size // len(LINE) + 1)
    with open(path, "wb") as f:
        f.write((head + body)[:size])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--files", type=int, default=6500)
    ap.add_argument("--megabytes", type=int, default=300)
    a = ap.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    engine = os.path.join(root, "examples", "engine")
    node_tree = os.path.join(a.build, "packs-src", "node")
    build_manifest = os.path.join(a.build, "generated", "build-manifest.json")
    for p in (os.path.join(engine, "node_modules"), os.path.join(node_tree, "node.exe"), build_manifest):
        if not os.path.exists(p):
            sys.exit(f"make_runtime: missing {p} (run scripts/setup and build first)")
    with open(build_manifest) as f:
        bm = json.load(f)
    version = bm["version"]
    node_version = bm["node"]["name"].split("-")[2][1:]  # runtime-node-v<version>-<sha>-win-x64.tar.xz

    stamp = {
        "generator": GENERATOR,
        "files": a.files,
        "megabytes": a.megabytes,
        "version": version,
        "node": node_version,
        "engine": tree_fingerprint(engine),
        "mkpack": hashlib.sha256(open(os.path.join(root, "tools", "mkpack.py"), "rb").read()).hexdigest(),
    }
    stamp_path = os.path.join(a.out, "stamp.json")
    manifest = os.path.join(a.out, "build-manifest.json")
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp and os.path.exists(manifest):
                print(f"make_runtime: reusing {a.out}", file=sys.stderr)
                return
    except (OSError, ValueError):
        pass

    shutil.rmtree(a.out, ignore_errors=True)
    tree = os.path.join(a.out, "tree")
    shutil.copytree(engine, tree, symlinks=True)
    rng = random.Random(20250131)
    generated = a.files - sum(len(f) for _, _, f in os.walk(tree))
    if generated < 10:
        sys.exit("make_runtime: --files is smaller than the sample engine")
    total = a.megabytes << 20
    total -= sum(os.lstat(os.path.join(d, n)).st_size for d, _, fs in os.walk(tree) for n in fs)
    packages = max(1, generated // 16)
    for serial, size in enumerate(sizes(generated, total, rng)):
        pkg = f"bench-filler-{serial % packages:04d}"
        sub = ("lib", "dist", "esm", "build/Release")[serial % 4 if size < (4 << 20) else 3]
        d = os.path.join(tree, "node_modules", pkg, sub)
        os.makedirs(d, exist_ok=True)
        ext = ".node" if size >= (4 << 20) else ".js"
        write_filler(os.path.join(d, f"m{serial:05d}{ext}"), size, serial)

    subprocess.run(
        [sys.executable, os.path.join(root, "tools", "mkpack.py"), "--version", version, "--node-version", node_version,
         "--app", tree, "--node", node_tree, "--out", os.path.join(a.out, "packs"), "--manifest", manifest],
        check=True)
    shutil.rmtree(tree)
    with open(manifest) as f:
        checks = json.load(f)["app"]["checks"]
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"make_runtime: {len(checks)} app files in {a.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
