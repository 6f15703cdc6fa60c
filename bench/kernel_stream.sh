#!/usr/bin/env bash
# Kernel stream replay vs cat through a pipe; the kernel's event rate vs the store's
# one-per-transaction append and raw SQLite batches; line-to-page latency. Bounded to 5 minutes.
# Prints first how quiet the machine is (bench/lib/machine_check.py).
#   bash bench/kernel_stream.sh <build folder> [megabytes=20] [rounds=3]
set -euo pipefail
build=${1:?usage: kernel_stream.sh <build folder> [megabytes] [rounds]}
python3 "$(dirname "$0")/lib/machine_check.py" "machine before the run"
exec timeout 300 "$build/bench/bench_kernel_stream" "${2:-20}" "${3:-3}"
