#!/usr/bin/env bash
# Runs the runtime pack benchmarks of a build folder; each prints its ratio to its anchor.
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
for b in packs_extract packs_sha256 packs_download; do
  "$build/bench/bench_$b"
done
