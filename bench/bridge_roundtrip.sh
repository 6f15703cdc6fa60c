#!/usr/bin/env bash
# Bridge round trip, engine -> shell -> engine, for a trivial request at concurrency 1
# and 64, against a plain ws echo server on loopback measured the same way in the same
# run. Target: the shell's p50 at most 1.5x the echo's.
# Usage: bench/bridge_roundtrip.sh <build>
set -euo pipefail
build=${1:?build folder}
root=$(cd "$(dirname "$0")/.." && pwd)
export NODE_PATH="$root/examples/engine/node_modules"
work=$(mktemp -d)
trap 'exec 3>&- 4>&- 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# Each server runs until its standard input (a pipe we hold open) ends.
mkfifo "$work/shell.in" "$work/echo.in"
"$build/bench/bench_bridge_roundtrip" <"$work/shell.in" >"$work/shell.url" 2>/dev/null &
exec 3>"$work/shell.in"
node "$root/bench/bridge_roundtrip.js" echo-server <"$work/echo.in" >"$work/echo.url" &
exec 4>"$work/echo.in"
for f in shell echo; do
  for _ in $(seq 100); do [ -s "$work/$f.url" ] && break; sleep 0.05; done
done

node "$root/bench/bridge_roundtrip.js" client "$(head -1 "$work/echo.url")" echo >"$work/echo.out"
node "$root/bench/bridge_roundtrip.js" client "$(head -1 "$work/shell.url")" shell >"$work/shell.out"
exec 3>&- 4>&-

python3 - "$work/shell.out" "$work/echo.out" <<'PY'
import json, sys
shell = {r["concurrency"]: r for r in map(json.loads, open(sys.argv[1]))}
echo = {r["concurrency"]: r for r in map(json.loads, open(sys.argv[2]))}
for c in sorted(shell):
    s, e = shell[c], echo[c]
    print(f"bridge round trip c={c}: shell p50 {s['p50']:.0f}us p99 {s['p99']:.0f}us | "
          f"ws echo p50 {e['p50']:.0f}us p99 {e['p99']:.0f}us | p50 ratio {s['p50'] / e['p50']:.2f}x (target <= 1.5x)")
PY
