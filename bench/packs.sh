#!/usr/bin/env bash
# Runtime pack benchmarks of a build folder, each against its anchor in the same run,
# rounds interleaved (the side that goes first alternates), offline:
#   install   extract_pack on the real-size app pack (~6,500 files, ~300 MB; unpack,
#             digest check of every listed file, ready marker, switch) against
#             `tar --no-same-owner -xJf` of the same archive alone
#   sha256    verify_sha256 on a cached file against OpenSSL's SHA-256 on memory
#   download  a loopback download against curl
# Prints min/median/max of the per-round ratios with the targets, and the load average.
# Usage: bench/packs.sh [build] [rounds, default 5]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/lib/common.sh"
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
ROUNDS=${2:-5}
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive number"
B=$BUILD/bench
need "$B/bench_packs_extract" "$B/bench_packs_sha256" "$B/bench_packs_download"
RATIOS="$ROOT/bench/lib/ratios.py"

# The real-size runtime: made once per build folder, shared with bench/startup.sh.
timeout 900 python3 "$ROOT/bench/lib/make_runtime.py" --build "$BUILD" --out "$BUILD/bench-runtime" ||
  die "could not make the real-size runtime"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout 900 "$B/bench_packs_extract" "$BUILD/bench-runtime" "$ROUNDS" |
  python3 "$RATIOS" "install (extract+check+marker+switch) vs tar --no-same-owner -xJf, seconds" 1.0
timeout 600 "$B/bench_packs_sha256" "$ROUNDS" |
  python3 "$RATIOS" "sha256 throughput vs openssl on memory, MB/s" 0.9 --higher-is-better
timeout 600 "$B/bench_packs_download" "$ROUNDS" |
  python3 "$RATIOS" "download to a file vs curl, seconds" 1.11
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
