#!/usr/bin/env bash
# Kernel stream replay vs cat through a pipe, and line-to-page latency.
#   bash bench/kernel_stream.sh <build folder> [megabytes=100] [rounds=3]
set -euo pipefail
build=${1:?usage: kernel_stream.sh <build folder> [megabytes] [rounds]}
exec timeout 600 "$build/bench/bench_kernel_stream" "${2:-100}" "${3:-3}"
