#!/usr/bin/env python3
"""Builds the two runtime pack archives (.tar.xz) and the build manifest that the shell embeds.

    mkpack.py --version 2.0.54 --app APP_TREE --node NODE_TREE --out PACK_DIR --manifest FILE

The app tree holds dravik/dist/main/index.js, electron-shim/register-hooks.mjs and the
engine's node_modules; runtime-build.json is added when the tree has none. The node tree
holds node.exe (the real node binary, about 100 MB). Every archive gets a ".sha256"
companion beside it. Entries are sorted, owned by 0:0 and stamped with one fixed time, so
equal trees give equal archives.

The archives are compressed by the xz program at a low preset in its multi-threaded mode:
the node binary takes seconds that way instead of minutes at xz's default, and every
start that installs the packs decompresses at about the same speed either way. The
multi-threaded mode's output does not depend on the number of threads (the block size
follows the preset), so the archives stay reproducible.
"""
import argparse
import hashlib
import io
import json
import os
import stat
import subprocess
import sys
import tarfile

XZ_PRESET = "-0"
XZ_THREADS = max(2, min(os.cpu_count() or 2, 4))  # two or more: always the multi-threaded mode


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def walk(root):
    """(relative path, absolute path) of every entry below root, parents first, sorted."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root)
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = name if rel_dir == "." else rel_dir + "/" + name
            out.append((rel.replace(os.sep, "/"), full))
    out.sort(key=lambda e: e[0])
    return out


def add_tree(tar, root, mtime, extra):
    checks = {}
    for rel, full in walk(root):
        st = os.lstat(full)
        info = tarfile.TarInfo(rel)
        info.mtime = mtime
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        if stat.S_ISLNK(st.st_mode):
            info.type = tarfile.SYMTYPE
            info.linkname = os.readlink(full)
            info.mode = 0o777
            tar.addfile(info)
        elif stat.S_ISDIR(st.st_mode):
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        elif stat.S_ISREG(st.st_mode):
            info.size = st.st_size
            info.mode = 0o755 if st.st_mode & 0o111 else 0o644
            with open(full, "rb") as f:
                tar.addfile(info, f)
            checks[rel] = sha256_file(full)
    for rel, data in sorted(extra.items()):
        info = tarfile.TarInfo(rel)
        info.mtime = mtime
        info.size = len(data)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))
        checks[rel] = sha256_bytes(data)
    return checks


def write_pack(out_dir, tmp_name, root, mtime, extra):
    tmp = os.path.join(out_dir, tmp_name)
    with open(tmp, "wb") as out:
        xz = subprocess.Popen(["xz", "--format=xz", "--check=crc64", XZ_PRESET, f"--threads={XZ_THREADS}", "-c"],
                              stdin=subprocess.PIPE, stdout=out)
        try:
            with tarfile.open(fileobj=xz.stdin, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                checks = add_tree(tar, root, mtime, extra)
        finally:
            xz.stdin.close()
            rc = xz.wait()
    if rc != 0:
        sys.exit(f"mkpack: xz failed (exit {rc})")
    return tmp, sha256_file(tmp), os.path.getsize(tmp), checks


def finish(tmp, out_dir, name, digest):
    final = os.path.join(out_dir, name)
    os.replace(tmp, final)
    with open(final + ".sha256", "w") as f:
        f.write(f"{digest}  {name}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--node-version", default="22.14.0")
    ap.add_argument("--app", required=True)
    ap.add_argument("--node", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--mtime", type=int, default=1735689600)
    ap.add_argument("--ui", help="the front-end folder the shell embeds")
    ap.add_argument("--preload", help="the renderer preload script the shell embeds")
    a = ap.parse_args()

    for rel in ("dravik/dist/main/index.js", "electron-shim/register-hooks.mjs"):
        if not os.path.isfile(os.path.join(a.app, rel)):
            sys.exit(f"mkpack: the app tree lacks {rel}")
    if not os.path.isfile(os.path.join(a.node, "node.exe")):
        sys.exit("mkpack: the node tree lacks node.exe")

    os.makedirs(a.out, exist_ok=True)
    for old in os.listdir(a.out):
        if old.startswith(("runtime-app-", "runtime-node-", ".mkpack-")):
            os.remove(os.path.join(a.out, old))

    extra = {}
    if not os.path.exists(os.path.join(a.app, "runtime-build.json")):
        extra["runtime-build.json"] = (json.dumps({"node": a.node_version, "version": a.version}, indent=2) + "\n").encode()
    app_tmp, app_sha, app_size, app_checks = write_pack(a.out, ".mkpack-app.tmp", a.app, a.mtime, extra)
    node_tmp, node_sha, node_size, node_checks = write_pack(a.out, ".mkpack-node.tmp", a.node, a.mtime, {})
    node_checks = {"node.exe": node_checks["node.exe"]}

    app_name = f"runtime-app-{a.version}-{app_sha}-win-x64.tar.xz"
    node_name = f"runtime-node-v{a.node_version}-{node_sha}-win-x64.tar.xz"
    finish(app_tmp, a.out, app_name, app_sha)
    finish(node_tmp, a.out, node_name, node_sha)

    ui_digests = {}
    if a.ui:
        for dirpath, dirnames, filenames in os.walk(a.ui, followlinks=True):
            dirnames.sort()
            for f in sorted(filenames):
                full = os.path.join(dirpath, f)
                rel = os.path.relpath(full, a.ui).replace(os.sep, "/")
                ui_digests[rel] = sha256_file(full)
        ui_digests = dict(sorted(ui_digests.items(), key=lambda kv: kv[0].encode()))
    preload_digest = sha256_file(a.preload) if a.preload else sha256_bytes(b"")

    build_id = sha256_bytes(f"dravik-build\0{a.version}\0{app_sha}\0{node_sha}".encode())
    inventory = "".join(f"app/{p}\t{d}\n" for p, d in sorted(app_checks.items()))
    inventory += "".join(f"node/{p}\t{d}\n" for p, d in sorted(node_checks.items()))
    manifest = {
        "schema": 2,
        "version": a.version,
        "buildId": build_id,
        "inventoryHash": sha256_bytes(inventory.encode()),
        "shellFingerprint": sha256_bytes(f"shell\0{build_id}".encode()),
        "shell": {"preload": preload_digest, "ui": ui_digests},
        "app": {"name": app_name, "size": app_size, "sha256": app_sha, "checks": dict(sorted(app_checks.items()))},
        "node": {
            "name": node_name,
            "size": node_size,
            "sha256": node_sha,
            "buildId": node_checks["node.exe"],
            "checks": node_checks,
        },
    }
    text = json.dumps(manifest, indent=2)
    tmp = a.manifest + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(a.manifest)), exist_ok=True)
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, a.manifest)


if __name__ == "__main__":
    main()
