#!/usr/bin/env bash
# The runs view under a flood: the real shell in CLI-only mode under its own Xvfb runs a
# fake codex printing 20 MB of agent_message text (the scenario of
# tests/e2e/kernel_runs_view_flood.sh); per round, the time from the run's end time in
# runtime.sqlite to the runs view showing the end on screen (when the screenshot that holds it
# had been taken; screenshots follow each other, each taken and searched in about 0.2-0.3 s,
# which is the resolution). The anchor is the run's own end: target median <= 1 s. Each round
# is bounded.
#   bash bench/runs_view.sh <build> [rounds=3]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib/common.sh"
BUILD=$(cd "${1:?usage: bench/runs_view.sh <build> [rounds]}" && pwd)
ROUNDS=${2:-3}
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive number"
need "$BUILD/dravik"
lags=()
for ((r = 0; r < ROUNDS; r++)); do
  out=$(timeout 600 bash "$ROOT/tests/e2e/kernel_runs_view_flood.sh" "$BUILD" 2>&1) || die "round $r: $out"
  lag=$(sed -n 's/.*showed its end \([0-9.-]*\)s after.*/\1/p' <<<"$out")
  [ -n "$lag" ] || die "round $r: no figure in: $out"
  echo "round $r: end shown ${lag} s after the run's end"
  lags+=("$lag")
done
python3 - "${lags[@]}" <<'PY'
import statistics, sys
v = sorted(float(x) for x in sys.argv[1:])
m = statistics.median(v)
print("runs view end after a 20 MB run, s: min/median/max %.2f/%.2f/%.2f over %d rounds (target median <= 1 s: %s)"
      % (v[0], m, v[-1], len(v), "met" if m <= 1 else "NOT MET"))
PY
