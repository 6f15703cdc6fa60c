#!/usr/bin/env bash
# Start-up benchmark: process start to the main page painted (the page's green mark
# on screen), the shell against a bare GTK + WebKitGTK window loading one page from a
# custom scheme, measured the same way in the same run; plus the shell's own RSS.
# Usage: bench/startup.sh <build> [runs]
set -euo pipefail
BUILD=${1:?build folder}; RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1400x900x24" bash "$0" "$@"; fi
WORK=$(mktemp -d); trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run DRAVIK_SHELL_LOG_FILE=$WORK/shell.log
mkdir -p "$HOME"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# "seconds rss_kb" from launch until the page's mark shows.
measure() { "$BUILD/bench/bench_startup_probe" "$@"; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
: >"$WORK/shell"; : >"$WORK/bare"; : >"$WORK/rss"
for _ in $(seq 1 "$RUNS"); do
  read -r t r < <(measure "$BUILD/dravik"); echo "$t" >>"$WORK/shell"; echo "$r" >>"$WORK/rss"
  read -r t _ < <(measure "$BUILD/bench/bench_bare_webkit"); echo "$t" >>"$WORK/bare"
done
s=$(median <"$WORK/shell"); b=$(median <"$WORK/bare"); rss=$(median <"$WORK/rss")
printf 'startup: shell %.3fs, bare webkit %.3fs, ratio %.2fx (target <= 1.3x); shell RSS %d MB\n' \
  "$s" "$b" "$(echo "$s / $b" | bc -l)" "$((rss / 1024))"
