#!/usr/bin/env bash
# The real shell under Xvfb: the main window shows the embedded index.html with its
# module, code-split chunks, module worker and icon loaded from the asset store (the
# page paints a green mark only then); a screenshot is kept as an artifact. Then the
# single-instance hand-off: a second start ends at once with 0, and "--quit" ends
# the running instance.
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

# The sample packs of the build install offline; the sample engine starts, and its
# hello shows the main window and leaves the splash.
export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime
"$BUILD/dravik" >"$WORK/out.log" 2>&1 &
pid=$!
# The page shows its mark (or its failure mark).
found=0
screenshot_mark $pid 180 || found=$?
cp "$SHOT" "$ARTIFACTS/main-page.png"
[ $found -eq 0 ] || fail "the main page did not load its module, chunks, worker and icon (mark $found)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
grep -q "shell start version=$version buildId=<运行时未就绪>" "$DRAVIK_SHELL_LOG_FILE" || fail "no start line"
grep -q "^\[main\] WS 127.0.0.1:[0-9]" "$WORK/out.log" || fail "no bridge listener line"
grep -q "^\[sidecar\] stdin 首帧已写入" "$WORK/out.log" || fail "no engine launch line"
grep -q "sidecar job: IsProcessInJob=1" "$DRAVIK_SHELL_LOG_FILE" || fail "no containment line"
ls "$DRAVIK_RUNTIME_DIR"/app-*/.ready >/dev/null || fail "the app pack was not installed"

# A second start hands over and ends with 0; the running instance stays.
timeout 120 "$BUILD/dravik" --some-flag || fail "second start did not end with 0"
kill -0 $pid || fail "the running instance ended on a plain second start"
# Two --quit starts at once: both end with 0, the running instance runs one exit chain.
timeout 120 "$BUILD/dravik" --quit & q1=$!
timeout 120 "$BUILD/dravik" x --quit & q2=$!
wait $q1 || fail "first --quit start did not end with 0"
wait $q2 || fail "second --quit start did not end with 0"
wait_gone $pid 120 || fail "--quit did not end the running instance"
wait $pid || fail "the running instance did not exit with 0"
[ "$(grep -c "quit request received from second instance" "$DRAVIK_SHELL_LOG_FILE")" -ge 1 ] || fail "no quit line"

# --quit with no instance ends at once with 0.
timeout 120 "$BUILD/dravik" --quit >"$WORK/q.log" 2>&1 || fail "--quit without an instance failed"
grep -q "quit request: no running instance, exit" "$DRAVIK_SHELL_LOG_FILE" || fail "no quit-without-instance line"
echo "ok: main page loaded, screenshot in $ARTIFACTS/main-page.png"
