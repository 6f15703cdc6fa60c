#!/usr/bin/env bash
# The GTK/WebKitGTK backend under Xvfb: a page served from the app scheme talks to the
# shell (commands, events, a shell scheme, module scripts and workers).
set -euo pipefail
build=${1:?usage: mirel_gtk.sh <build folder>}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 MIREL_GTK_SMOKE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset GDK_BACKEND WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$build/tests/test_mirel" --gtest_filter='mirelGtkSmoke.*' --gtest_brief=0
