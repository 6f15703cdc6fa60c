#!/usr/bin/env bash
# Runs a command under an X server of its own and returns the command's exit status.
# Usage: under_x.sh [--openbox] <width>x<height>x<depth> <command> [args...]
# --openbox starts the openbox window manager on the server first and waits until it
# manages the screen (bare Xvfb has no window manager: it ignores maximise, minimise,
# fullscreen and keep-above, and puts no frame around a window).
# The server picks a free display itself (-displayfd), so tests started side by side never
# race for one display number, as `xvfb-run -a` does when it checks the lock files first.
# Key auto-repeat is off (-r): on a busy machine a key held between its press and its
# release (xdotool) would otherwise be typed again.
set -euo pipefail
wm=
if [ "${1:-}" = --openbox ]; then wm=openbox; shift; fi
screen=${1:?screen}
shift
dir=$(mktemp -d)
xpid=
wmpid=
stop_server() {
  [ -z "$wmpid" ] || { kill "$wmpid" 2>/dev/null || true; wait "$wmpid" 2>/dev/null || true; }
  [ -z "$xpid" ] || { kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap stop_server EXIT
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -r -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
xpid=$!
# The number is written once the server accepts connections; the bound only ends a hung start.
deadline=$((SECONDS + 60))
num=
until read -r num <"$dir/display"; do
  kill -0 "$xpid" 2>/dev/null || { echo "under_x.sh: Xvfb did not start: $(cat "$dir/server.log")" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "under_x.sh: Xvfb gave no display within 60 s" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$num"
unset WAYLAND_DISPLAY
if [ "$wm" = openbox ]; then
  # Its own settings and cache folders: nothing of the caller's home is read or written.
  mkdir -p "$dir/wm/config" "$dir/wm/cache"
  XDG_CONFIG_HOME=$dir/wm/config XDG_CACHE_HOME=$dir/wm/cache openbox --sm-disable >"$dir/wm.log" 2>&1 &
  wmpid=$!
  # Managing once it names its check window on the root (EWMH); the bound only ends a hung start.
  deadline=$((SECONDS + 60))
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    kill -0 "$wmpid" 2>/dev/null || { echo "under_x.sh: openbox ended: $(cat "$dir/wm.log")" >&2; exit 1; }
    [ $SECONDS -lt $deadline ] || { echo "under_x.sh: openbox did not start within 60 s" >&2; exit 1; }
    sleep 0.05
  done
fi
set +e
"$@"
rc=$?
set -e
exit $rc
