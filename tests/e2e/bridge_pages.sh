#!/usr/bin/env bash
# The bridge through real pages under Xvfb: invokes reach the sample engine and come
# back, an engine event reaches only its target window, an <img> loads through
# "ra-rezed" from the engine, and the scheme answers 502 once the engine is gone.
set -euo pipefail
build=${1:?usage: bridge_pages.sh <build folder>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 BRIDGE_GTK_E2E=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset GDK_BACKEND WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$build/tests/test_src" --gtest_filter='BridgeGtkPages.*' --gtest_brief=0
