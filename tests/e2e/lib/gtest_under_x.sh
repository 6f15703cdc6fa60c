# Runs a GoogleTest filter of a test program under its own X server and session bus,
# with private XDG folders. Usage: gtest_under_x.sh <program> <filter>; the caller sets
# the switch variable that lets the GTK tests run.
set -euo pipefail
program=${1:?program}; filter=${2:?filter}
tmp=$(mktemp -d)
# A web process can outlive the program by a moment and still write its caches here: one
# more try after a pause, and the clean-up never decides the test's result.
trap 'rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp"; } || true' EXIT
export XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset GDK_BACKEND WAYLAND_DISPLAY
bash "$(dirname "$0")/under_x.sh" 1280x800x24 dbus-run-session -- "$program" --gtest_filter="$filter" --gtest_brief=0
