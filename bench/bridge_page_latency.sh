#!/usr/bin/env bash
# Page -> engine -> page ipc_invoke latency under Xvfb, against round trips the shell
# answers itself, measured in the same page in the same run. Prints p50/p99 and the
# ratios, also per round (min/median/max); fails only when the benchmark cannot run.
# Usage: bench/bridge_page_latency.sh <build> [bursts of 10 calls, default 300]
set -euo pipefail
build=${1:?build folder}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/common.sh"
need "$build/bench/bench_bridge_page_latency"
[ -d "$root/examples/engine/node_modules/ws" ] || die "examples/engine/node_modules is missing: run scripts/setup"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export NODE_PATH="$root/examples/engine/node_modules"
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset GDK_BACKEND WAYLAND_DISPLAY
# The program bounds each of its own waits; this bounds the whole run as well.
timeout 600 xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$build/bench/bench_bridge_page_latency" "$root/examples/engine/dravik/dist/main/index.js" "${2:-300}" ||
  die "the page latency benchmark failed or did not finish within 600 s"
