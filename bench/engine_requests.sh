#!/usr/bin/env bash
# Engine -> shell request round trips through the shell's dispatch table: a method that
# does nothing and win.evalAsync of a constant, at concurrency 1 and 64, against the
# bridge's raw round trip (a request the bridge answers without the table) measured in
# the same run, rounds interleaved, offline, within a time budget (default 60 s).
# Usage: bench/engine_requests.sh <build> [budget seconds]
set -euo pipefail
build=${1:?build folder}
budget=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
export NODE_PATH="$root/examples/engine/node_modules"
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

mkfifo "$work/shell.in"
"$build/bench/bench_engine_requests" <"$work/shell.in" >"$work/shell.url" 2>/dev/null &
exec 3>"$work/shell.in"
for _ in $(seq 200); do [ -s "$work/shell.url" ] && break; sleep 0.05; done

timeout $((budget + 60)) node "$root/bench/engine_requests.js" "$(head -1 "$work/shell.url")" "$budget" >"$work/out"
exec 3>&-

python3 - "$work/out" "$root/bench/lib" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[2])
from ratios import ratio_line
rows = {(r["kind"], r["concurrency"]): r for r in map(json.loads, open(sys.argv[1]))}
for c in sorted({c for _, c in rows}):
    raw = rows[("raw", c)]
    print(f"c={c}: raw bridge p50 {raw['p50']:.0f}us p99 {raw['p99']:.0f}us (n={raw['n']})")
    for k in ("noop", "eval"):
        r = rows[(k, c)]
        print(f"  {k:5s} p50 {r['p50']:.0f}us p99 {r['p99']:.0f}us (n={r['n']}) | "
              f"p50 ratio {r['p50'] / raw['p50']:.2f}x, p99 ratio {r['p99'] / raw['p99']:.2f}x vs raw")
        print("    " + ratio_line(f"{k} p50 vs raw bridge p50, c={c}, us", list(zip(r["rounds"], raw["rounds"])), None))
PY
