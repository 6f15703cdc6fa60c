#!/usr/bin/env bash
# Engine -> shell request round trips through the shell's dispatch table, measured twice:
# on a real WebKitGTK window under Xvfb (win.evalAsync against a plain evaluate_javascript
# and a plain call_async_javascript_function in a bare window of the same run, and a
# promise that settles after 1 ms), then on the headless backend (a method that does
# nothing and win.evalAsync of a constant against the bridge's raw round trip). Rounds
# interleaved, offline, each run within a time budget (default 60 s). Prints first how quiet
# the machine is (bench/lib/machine_check.py).
# Usage: bench/engine_requests.sh <build> [budget seconds]
set -euo pipefail
build=${1:?build folder}
budget=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
export NODE_PATH="$root/examples/engine/node_modules"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: the shell side (mode "" or --gtk) fed by a FIFO, the engine side in node.
run() {
  local mode=$1 out=$2
  rm -f "$work/shell.in" "$work/shell.url"
  mkfifo "$work/shell.in"
  "$build/bench/bench_engine_requests" $mode <"$work/shell.in" >"$work/shell.url" 2>/dev/null &
  local shell=$!
  exec 3>"$work/shell.in"
  for _ in $(seq 1200); do [ -s "$work/shell.url" ] && break; sleep 0.05; done
  local rc=0
  timeout $((budget + 120)) node "$root/bench/engine_requests.js" "$(head -1 "$work/shell.url")" "$budget" \
    "${mode:+gtk}" >"$out" || rc=$?
  exec 3>&-
  wait "$shell" 2>/dev/null || true
  return $rc
}

python3 "$root/bench/lib/machine_check.py" "machine before the run"
export -f run
export build budget root work
bash "$root/tests/e2e/lib/under_x.sh" 1024x768x24 bash -c 'run --gtk "$work/gtk.out"'
run "" "$work/headless.out"

python3 - "$work/gtk.out" "$work/headless.out" "$root/bench/lib" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[3])
from ratios import ratio_line

def load(path):
    return {(r["kind"], r["concurrency"]): r for r in map(json.loads, open(path))}

gtk, headless = load(sys.argv[1]), load(sys.argv[2])
print("real WebKitGTK (Xvfb): win.evalAsync vs the bare window's own calls")
for c in sorted({c for _, c in gtk}):
    floor = gtk[("callAsync", c)]
    plain = gtk[("evaluate", c)]
    print(f"c={c}: anchors p50 call_async {floor['p50']:.0f}us, evaluate {plain['p50']:.0f}us; "
          f"raw bridge p50 {gtk[('raw', c)]['p50']:.0f}us")
    for k in ("eval", "settle1ms"):
        r = gtk[(k, c)]
        print(f"  {k:9s} p50 {r['p50']:.0f}us p99 {r['p99']:.0f}us (n={r['n']}) | "
              f"p50 {r['p50'] / floor['p50']:.2f}x the call_async floor, {r['p50'] / plain['p50']:.2f}x evaluate")
    print("    " + ratio_line(f"win.evalAsync p50 vs call_async p50, c={c}, us",
                              list(zip(gtk[("eval", c)]["rounds"], floor["rounds"])), 1.5 if c == 1 else None))
    if c == 1:
        s = gtk[("settle1ms", c)]
        print(f"    promise settling after 1 ms: p50 {s['p50'] / 1000:.2f} ms (target <= 3 ms)")
print("headless backend (second line): the shell's own share vs the raw bridge")
for c in sorted({c for _, c in headless}):
    raw = headless[("raw", c)]
    print(f"c={c}: raw bridge p50 {raw['p50']:.0f}us p99 {raw['p99']:.0f}us (n={raw['n']})")
    for k in ("noop", "eval"):
        r = headless[(k, c)]
        print(f"  {k:5s} p50 {r['p50']:.0f}us p99 {r['p99']:.0f}us (n={r['n']}) | "
              f"p50 ratio {r['p50'] / raw['p50']:.2f}x, p99 ratio {r['p99'] / raw['p99']:.2f}x vs raw")
        print("    " + ratio_line(f"{k} p50 vs raw bridge p50, c={c}, us", list(zip(r["rounds"], raw["rounds"])), None))
PY
