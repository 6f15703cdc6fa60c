#!/usr/bin/env bash
# Engine launch latency: the shell's own share (job keeper start, spawn, containment,
# identity record, first stdin line, then the connection accepted) against node's own
# start-up of an empty script, measured in the same run with the rounds alternating
# which side goes first. Target: the shell's share at most 25 % of node's start.
# Also the time from SIGKILL of a connected engine to the new engine's hello (the
# recovery's 8 s cooldown left out). Offline; every step bounded.
# The job keeper is the build's `dravik-job-keeper`, as the shell finds it beside itself;
# DRAVIK_BENCH_KEEPER=self measures the shell's fallback (its own executable re-run).
# Usage: bench/engine_launch.sh <build> [rounds, default 15]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/common.sh"
build=${1:?usage: bench/engine_launch.sh <build> [rounds]}
rounds=${2:-15}
need "$build/bench/bench_engine_launch"
[ -d "$root/examples/engine/node_modules/ws" ] || die "examples/engine/node_modules is missing: run scripts/setup"
node=$(command -v node) || die "node is not installed"
keeper=()
if [ "${DRAVIK_BENCH_KEEPER:-}" = self ]; then
  echo "job keeper: the benchmark's own executable re-run (the shell's fallback)"
else
  need "$build/dravik-job-keeper"
  keeper=("$build/dravik-job-keeper")
  echo "job keeper: $build/dravik-job-keeper"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DRAVIK_SHELL_LOG_FILE=$work/shell.log DRAVIK_KELM_DATA=prod

# One warm-up launch (file cache, node's code cache) that is not counted.
timeout 120 "$build/bench/bench_engine_launch" "$work/warm" 1 "$node" "$root/examples/engine/node_modules" \
  "$root/bench/engine_launch.js" "$root/examples/engine/electron-shim/register-hooks.mjs" "$work/warm.jsonl" "${keeper[@]}" \
  >"$work/warm.out" 2>&1 || die "the warm-up failed: $(tail -5 "$work/warm.out")"
timeout 600 "$build/bench/bench_engine_launch" "$work/run" "$rounds" "$node" "$root/examples/engine/node_modules" \
  "$root/bench/engine_launch.js" "$root/examples/engine/electron-shim/register-hooks.mjs" "$work/rounds.jsonl" "${keeper[@]}" \
  >"$work/run.out" 2>&1 || die "the rounds failed or did not finish within 600 s: $(tail -5 "$work/run.out")"

python3 - "$work/rounds.jsonl" "$root/bench/lib" <<'PY'
import json, statistics, sys
sys.path.insert(0, sys.argv[2])
from ratios import ratio_line
rows = [json.loads(l) for l in open(sys.argv[1])]
ms = lambda k: statistics.median(r[k] for r in rows) / 1e6
print(f"engine launch, medians of {len(rows)} rounds (ms): launch {ms('launch'):.2f} + accept {ms('accept'):.2f} "
      f"(shell) | node boot {ms('node_boot'):.1f} + script {ms('node_script'):.1f} | launch to hello {ms('to_hello'):.1f} | "
      f"node empty script {ms('anchor'):.1f}")
shell = [((r["launch"] + r["accept"]) / 1e6, r["anchor"] / 1e6) for r in rows]
print(ratio_line("  shell overhead vs node's empty-script start", shell, 0.25, unit="ms"))
print(ratio_line("  launch work alone vs node's empty-script start", [(r["launch"] / 1e6, r["anchor"] / 1e6) for r in rows], None, unit="ms"))
rec = sorted(r["recovery"] / 1e6 for r in rows)
print(f"  SIGKILL of the engine to the new engine's hello (cooldown left out): min/median/max "
      f"{rec[0]:.1f}/{statistics.median(rec):.1f}/{rec[-1]:.1f} ms; production adds the 8 s cooldown")
print(ratio_line("  recovery vs node's empty-script start", [(r["recovery"] / 1e6, r["anchor"] / 1e6) for r in rows], None, unit="ms"))
PY
