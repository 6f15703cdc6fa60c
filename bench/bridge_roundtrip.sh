#!/usr/bin/env bash
# Bridge round trip, engine -> shell -> engine, for a trivial request at concurrency 1
# and 64, against a plain ws echo server on loopback (the anchor), one client measuring
# both sides round by round in alternating order. Prints each round's p50 ratio
# (min/median/max). Target: the shell's p50 at most 1.5x the echo's.
# Usage: bench/bridge_roundtrip.sh <build> [rounds, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/common.sh"
build=${1:?usage: bench/bridge_roundtrip.sh <build> [rounds]}
rounds=${2:-5}
need "$build/bench/bench_bridge_roundtrip"
[ -d "$root/examples/engine/node_modules/ws" ] || die "examples/engine/node_modules is missing: run scripts/setup"
export NODE_PATH="$root/examples/engine/node_modules"
work=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Each server runs until its standard input (a pipe we hold open) ends.
mkfifo "$work/shell.in" "$work/echo.in"
"$build/bench/bench_bridge_roundtrip" <"$work/shell.in" >"$work/shell.url" 2>"$work/shell.err" &
exec 3>"$work/shell.in"
node "$root/bench/bridge_roundtrip.js" echo-server <"$work/echo.in" >"$work/echo.url" &
exec 4>"$work/echo.in"
wait_for_file "$work/shell.url" 20 "the shell's bridge did not report its URL"
wait_for_file "$work/echo.url" 20 "the ws echo server did not report its URL"

timeout 600 node "$root/bench/bridge_roundtrip.js" compare "$(head -1 "$work/echo.url")" \
  "$(head -1 "$work/shell.url")" "$rounds" >"$work/rounds.jsonl" ||
  die "the client failed or did not finish within 600 s"
exec 3>&- 4>&-

python3 - "$work/rounds.jsonl" "$root/bench/lib" <<'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[2])
from ratios import ratio_line
rows = [json.loads(l) for l in open(sys.argv[1])]
for c in sorted({r["concurrency"] for r in rows}):
    rs = [r for r in rows if r["concurrency"] == c]
    med = lambda side, k: statistics.median(r[side][k] for r in rs)
    print(f"bridge round trip c={c}: shell p50 {med('shell', 'p50'):.0f}us p99 {med('shell', 'p99'):.0f}us | "
          f"ws echo p50 {med('echo', 'p50'):.0f}us p99 {med('echo', 'p99'):.0f}us (medians of {len(rs)} rounds, "
          f"{rs[0]['shell']['n']} round trips per round and side)")
    print(ratio_line(f"  p50 shell vs ws echo, c={c}", [(r["shell"]["p50"], r["echo"]["p50"]) for r in rs], 1.5, unit="us"))
    print(ratio_line(f"  p99 shell vs ws echo, c={c}", [(r["shell"]["p99"], r["echo"]["p99"]) for r in rs], None, unit="us"))
PY
