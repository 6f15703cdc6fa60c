#!/usr/bin/env bash
# The hot update of the real-size runtime (~6,500 files, ~300 MB) from a local server:
# signed manifest fetch and check, download, digest, unpack with the per-file digest check,
# marker, pointer; against `curl -o` plus `tar --no-same-owner -xJf` of the same archive.
# Rounds interleaved, offline (loopback). Prints min/median/max of the per-round ratios.
# Usage: bench/update.sh [build] [rounds, default 3]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib/common.sh"
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
ROUNDS=${2:-3}
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive number"
need "$BUILD/bench/bench_update"
[ -f "$BUILD/update-keys/dev-private.pem" ] || die "needs the development key pair (a build without a release key)"
timeout 900 python3 "$ROOT/bench/lib/make_runtime.py" --build "$BUILD" --out "$BUILD/bench-runtime" ||
  die "could not make the real-size runtime"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The figures only, without the update's own log lines.
timeout 1200 "$BUILD/bench/bench_update" "$BUILD/bench-runtime" "$ROUNDS" | grep -E "^[0-9]" |
  python3 "$ROOT/bench/lib/ratios.py" "hot update (manifest+download+digest+unpack+pointer) vs curl + tar -xJf, seconds" 1.2
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
