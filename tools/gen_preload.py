#!/usr/bin/env python3
"""Assembles the renderer preload script from its template and the channel table:

  context/preload/channels.json   the page API objects: for each global and nested group,
                                  its methods with the channel each invokes, sends or
                                  listens to, the argument form and any special handling
  context/preload/preload.js      the script, with two markers the table fills in:
                                  /*@API@*/null (the methods) and /*@ALLOWED@*/[] (the
                                  allowlist of channels a page may invoke or send on)

The allowlist is every invoked or sent channel of the table plus "extraAllowed".

  tools/gen_preload.py --out FILE   write the assembled script to FILE
  tools/gen_preload.py --check      check the table and the template; exit 1 on a fault
"""
import argparse
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TABLE = ROOT / "context" / "preload" / "channels.json"
TEMPLATE = ROOT / "context" / "preload" / "preload.js"

# The contract with the web user interface: these numbers move only with it.
EXPECTED = {"channels": 788, "invoke": 709, "send": 9, "listen": 70, "allowed": 723}
GLOBALS = ["ziZodu", "duVuroz", "daVuv", "reDurido", "ziZoduRemoteDev", "ziZoduCliAgents"]
KINDS = ("invoke", "send", "listen")
ARG_FORMS = {"value", "none", "one", "bool", "text"}
# special -> the (kind, ...) sequence of the channels one such method uses
SPECIALS = {
    "mcpStatus": ["listen"],
    "reviewLoop": ["listen"],
    "terminalOutput": ["listen"],
    "terminalExit": ["listen"],
    "streamFrame": ["listen"],
    "ptt": ["listen", "listen", "listen"],
    "track": ["invoke", "listen"],
    "optionalHostId": ["invoke"],
}
MARK_API = "/*@API@*/null"
MARK_ALLOWED = "/*@ALLOWED@*/[]"
IDENT = re.compile(r"[A-Za-z_$][A-Za-z0-9_$]*")


class TableError(Exception):
    pass


def check_args(where, args):
    if args is None or (isinstance(args, str) and args in ARG_FORMS):
        return
    if isinstance(args, dict) and len(args) == 1:
        (form, names), = args.items()
        if form in ("positional", "fields") and isinstance(names, list) and names and all(
                isinstance(n, str) and IDENT.fullmatch(n) for n in names):
            return
    raise TableError(f"{where}: bad argument form {args!r}")


def load(table_path=TABLE):
    """The table, checked; returns (members by global, allowlist, counts)."""
    data = json.loads(Path(table_path).read_text(encoding="utf-8"))
    names = [g.get("name") for g in data.get("globals", [])]
    if names != GLOBALS:
        raise TableError(f"the globals must be {GLOBALS} in this order, not {names}")
    counts = {k: 0 for k in KINDS}
    seen = {}
    api = []
    for g in data["globals"]:
        members = {}  # path -> member
        for grp in g["groups"]:
            base = [p for p in grp["path"].split(".") if p] if grp["path"] else []
            guarded = bool(grp.get("guarded", g["guarded"]))
            for e in grp["entries"]:
                kind, channel, method = e.get("kind"), e.get("channel"), e.get("method")
                where = f"{g['name']}.{grp['path'] or '-'} {channel!r}"
                if kind not in KINDS:
                    raise TableError(f"{where}: bad kind {kind!r}")
                if not isinstance(channel, str) or not channel:
                    raise TableError(f"{where}: bad channel")
                if channel in seen:
                    raise TableError(f"{where}: channel already named by {seen[channel]}")
                seen[channel] = where
                parts = method.split(".") if isinstance(method, str) else []
                if not parts or not all(IDENT.fullmatch(p) for p in parts):
                    raise TableError(f"{where}: bad method name {method!r}")
                check_args(where, e.get("args"))
                special = e.get("special")
                if special is not None and special not in SPECIALS:
                    raise TableError(f"{where}: unknown special {special!r}")
                counts[kind] += 1
                path = ".".join(base + parts)
                m = members.get(path)
                if m is None:
                    m = {"path": base + parts, "guarded": guarded, "channels": []}
                    if e.get("args") is not None:
                        m["args"] = e["args"]
                    if special:
                        m["special"] = special
                    members[path] = m
                elif not special or m.get("special") != special:
                    raise TableError(f"{where}: method {g['name']}.{path} named twice")
                m["channels"].append([kind, channel])
        for path, m in members.items():
            if "special" in m and [k for k, _ in m["channels"]] != SPECIALS[m["special"]]:
                raise TableError(f"{g['name']}.{path}: {m['special']} needs channels {SPECIALS[m['special']]}")
        # A method path must not also be a group holding other methods.
        for path in members:
            for other in members:
                if other.startswith(path + "."):
                    raise TableError(f"{g['name']}.{path} is both a method and a group")
        api.append({"name": g["name"], "members": list(members.values())})
    extra = data.get("extraAllowed", [])
    allowed = []
    for g in api:
        for m in g["members"]:
            allowed += [c for k, c in m["channels"] if k in ("invoke", "send") and c not in allowed]
    for c in extra:
        if not isinstance(c, str) or c in allowed:
            raise TableError(f"extraAllowed: {c!r} is not a new channel name")
        allowed.append(c)
    counts["channels"] = len(seen)
    counts["allowed"] = len(allowed)
    if counts != EXPECTED:
        raise TableError(f"counts {counts} differ from the contract {EXPECTED}")
    return api, allowed, counts


def compact(api):
    """The table as the script reads it: {global: [[path, guarded, [kind, channel, ...],
    args, special], ...]}, the path dotted, guarded 0 or 1, each kind as its first letter,
    args and special left off from the end when absent."""
    out = {}
    for g in api:
        rows = []
        for m in g["members"]:
            row = [".".join(m["path"]), 1 if m["guarded"] else 0, [x for k, c in m["channels"] for x in (k[0], c)]]
            if "special" in m:
                row += [m.get("args"), m["special"]]
            elif "args" in m:
                row.append(m["args"])
            rows.append(row)
        out[g["name"]] = rows
    return out


def assemble(api, allowed, template_path=TEMPLATE):
    text = Path(template_path).read_text(encoding="utf-8")
    for mark in (MARK_API, MARK_ALLOWED):
        if text.count(mark) != 1:
            raise TableError(f"{template_path}: the marker {mark} must appear exactly once")
    dump = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    # The method table goes in as one string for JSON.parse: a webview reads that in about
    # half the time it takes to compile the same text as an object literal, and the script
    # runs at the start of every page load. The string is plain ASCII, and each method is
    # a short array, which halves the text against objects with named fields.
    api_text = "JSON.parse(" + json.dumps(dump(compact(api))) + ")"
    return text.replace(MARK_API, api_text).replace(MARK_ALLOWED, dump(allowed))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", help="write the assembled script here")
    ap.add_argument("--check", action="store_true", help="check the table and the template only")
    ap.add_argument("--table", default=str(TABLE))
    ap.add_argument("--template", default=str(TEMPLATE))
    a = ap.parse_args(argv)
    if not a.check and not a.out:
        ap.error("give --out FILE or --check")
    try:
        api, allowed, counts = load(a.table)
        script = assemble(api, allowed, a.template)
    except (TableError, OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        print(f"gen_preload: {e}", file=sys.stderr)
        return 1
    if a.check:
        print("gen_preload: ok " + " ".join(f"{k}={v}" for k, v in counts.items()))
        return 0
    out = Path(a.out)
    if not out.exists() or out.read_text(encoding="utf-8") != script:
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_name(out.name + ".tmp")
        tmp.write_text(script, encoding="utf-8")
        tmp.replace(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
