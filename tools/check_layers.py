#!/usr/bin/env python3
"""Keeps the source folders layered.

In src/ every folder has a rank, bottom to top:
    core, packs, bridge, {engine, kernel, windows, update}, handlers, app, then the
    files directly in src/ (main.cpp).
A file may include its own folder and folders ranked below it, never one ranked above
it nor another folder of the same rank. A folder of src/ that has no rank is an error
too: a new folder gets its place here first.

In runtime/src/ the folders (and the files directly in it, each a unit of its own) must
not form a cycle: no two of them include each other, directly or through others.

Usage: check_layers.py [repository root]. Prints each fault and exits 1 when any.
"""

import re
import sys
from pathlib import Path

RANKS = [["core"], ["packs"], ["bridge"], ["engine", "kernel", "windows", "update"], ["handlers"], ["app"]]
RANK = {folder: i for i, group in enumerate(RANKS) for folder in group}
TOP = len(RANKS)  # the files directly in src/

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".cpp", ".cc", ".hpp", ".h", ".inc"}


def sources(root: Path):
    return sorted(p for p in root.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes(path: Path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def resolve(path: Path, name: str, roots):
    """The file an include names: beside the includer first, then under each root."""
    for base in (path.parent, *roots):
        candidate = base / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def unit_of(root: Path, file: Path):
    """The first path part under root: a folder, or a file's stem when it lies in root."""
    rel = file.relative_to(root)
    return rel.parts[0] if len(rel.parts) > 1 else rel.stem


def check_shell(src: Path, runtime: Path, faults):
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in RANK:
            faults.append(f"src/{folder}/: a folder with no rank (add it to tools/check_layers.py)")
    for path in sources(src):
        rel = path.relative_to(src)
        own = RANK.get(rel.parts[0], None) if len(rel.parts) > 1 else TOP
        if own is None:
            continue
        for name in includes(path):
            target = resolve(path, name, (src, runtime))
            if target is None or not target.is_relative_to(src.resolve()):
                continue  # the runtime library, mirel, generated files: below every folder
            trel = target.relative_to(src.resolve())
            if len(trel.parts) == 1:
                faults.append(f"src/{rel}: includes {name}, a file of main")
                continue
            folder = trel.parts[0]
            theirs = RANK.get(folder)
            if theirs is None or (len(rel.parts) > 1 and folder == rel.parts[0]):
                continue
            if theirs > own:
                faults.append(f"src/{rel}: includes {name} ({folder} is ranked above {rel.parts[0]})")
            elif theirs == own:
                faults.append(f"src/{rel}: includes {name} ({folder} and {rel.parts[0]} share a rank)")


def check_runtime(runtime: Path, faults):
    edges = {}  # (from, to) -> first file that makes it
    for path in sources(runtime):
        mine = unit_of(runtime, path)
        for name in includes(path):
            target = resolve(path, name, (runtime,))
            if target is None or not target.is_relative_to(runtime.resolve()):
                continue
            theirs = unit_of(runtime.resolve(), target)
            if theirs != mine:
                edges.setdefault((mine, theirs), f"{path.relative_to(runtime)} includes {name}")
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)

    # Every cycle shows up as a path back to its start; report each once, from its least unit.
    seen = set()
    for start in sorted(graph):
        stack = [(start, [start])]
        while stack:
            node, trail = stack.pop()
            for nxt in sorted(graph.get(node, ())):
                if nxt == start:
                    cycle = trail + [start]
                    key = frozenset(cycle)
                    if min(cycle) == start and key not in seen:
                        seen.add(key)
                        steps = "; ".join(edges[(x, y)] for x, y in zip(cycle, cycle[1:]))
                        faults.append(f"runtime/src: {' -> '.join(cycle)} form a cycle ({steps})")
                elif nxt not in trail and nxt > start:
                    stack.append((nxt, trail + [nxt]))


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent)
    faults = []
    check_shell(root / "src", root / "runtime" / "src", faults)
    check_runtime(root / "runtime" / "src", faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
