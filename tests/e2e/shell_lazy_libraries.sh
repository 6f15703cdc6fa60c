#!/usr/bin/env bash
# libcrypto and libcurl are loaded only when a digest, signature check or download needs
# them. Neither the shell nor the job keeper names them (nor libssl) as a needed library;
# a first start that installs the sample packs (their archives' digests checked) has
# libcrypto mapped afterwards, while a second start over the installed, unchanged runtime
# has neither libcrypto nor libcurl (nor libssl) mapped once its main page is up and the
# engine connected. The job keeper, which every contained launch waits for, needs nothing
# beyond the C library.
source "$(dirname "$0")/lib/env.sh"

for exe in "$BUILD/dravik" "$BUILD/dravik-job-keeper"; do
  needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "no needed libraries read from $exe"
  if grep -E '^lib(crypto|ssl|curl)' <<<"$needed"; then fail "$exe links the libraries above"; fi
  if [ "$exe" = "$BUILD/dravik-job-keeper" ] && grep -vE '^(libc\.so|ld-linux)' <<<"$needed"; then
    fail "the job keeper needs the libraries above"
  fi
done

ensure_display "$@"
export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
LAZY='/lib(crypto|ssl|curl)[^/]*\.so'

# start_until_up: starts the shell and waits for its main page's mark and the engine's
# connection; sets $pid.
start_until_up() {
  : >"$WORK/out.log"
  "$BUILD/dravik" >"$WORK/out.log" 2>&1 &
  pid=$!
  local found=0
  screenshot_mark $pid 180 || found=$?
  [ $found -eq 0 ] || fail "the main page did not come up (mark $found)"
  wait_line "$WORK/out.log" '^\[bridge\] sidecar 已连接' 60 || fail "the engine did not connect: $(cat "$WORK/out.log")"
}
quit_shell() {
  timeout 120 "$BUILD/dravik" --quit || fail "--quit did not end with 0"
  wait_gone $pid 120 || fail "--quit did not end the running instance"
}

# First start: the packs are installed, their digests checked through libcrypto.
start_until_up
ls "$DRAVIK_RUNTIME_DIR"/app-*/.ready >/dev/null || fail "the app pack was not installed"
grep -qE '/libcrypto\.so' "/proc/$pid/maps" || fail "libcrypto not mapped after an install (is the check looking at the right process?)"
quit_shell

# Second start over the unchanged runtime: nothing needs either library.
start_until_up
if grep -E "$LAZY" "/proc/$pid/maps"; then fail "the start over an unchanged runtime mapped the libraries above"; fi
quit_shell
echo "ok: libcrypto and libcurl are not linked, and not loaded by a start that needs neither"
