#!/usr/bin/env bash
# The runtime hot update end to end, over HTTPS from a local server whose CA this run's
# mount namespace alone trusts (bound over the system bundle): the sample engine asks
# runtime.checkUpdate, runtime.performUpdate and runtime.restart; the restarted shell arms
# the activation watch, which confirms the healthy new generation after its window. A
# second update brings a generation whose engine exits at once: it is rolled back, the
# engine runs again on the previous generation, and the next check reports the rollback
# once.
source "$(dirname "$0")/lib/test_ca.sh"
if [ -z "${DRAVIK_UPDATE_NS:-}" ]; then
  can_bind_ca || { echo "skip: no mount namespace for a private CA bundle here"; exit 0; }
  exec unshare -m env DRAVIK_UPDATE_NS=1 bash "$0" "$@"
fi
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"

KEY=$BUILD/update-keys/dev-private.pem
if [ ! -f "$KEY" ]; then
  echo "skip: this build has a release key"
  exit 0
fi
FP=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["fingerprint"])' \
  "$BUILD/update-keys/shell-fingerprint.json")

# A CA of this run, a server certificate it signed, and the CA as the only trusted one.
tls=$WORK/tls
make_test_ca "$tls"
mount --bind "$tls/ca.pem" /etc/ssl/certs/ca-certificates.crt

# The packs on the server: the build's app pack made new, once healthy and once with an
# engine that exits at once; the node pack stays the build's own.
files=$WORK/srv/api/releases/files
mkdir -p "$files"
app_archive=$(ls "$BUILD"/packs/runtime-app-*.tar.xz)
make_pack() { # name, healthy|exits
  local tree=$WORK/tree-$1
  mkdir -p "$tree"
  tar -xJf "$app_archive" -C "$tree"
  echo "$1" >"$tree/update-marker.txt"
  [ "$2" = exits ] && echo 'process.exit(3);' >"$tree/dravik/dist/main/index.js"
  tar -C "$tree" -cJf "$files/$1.tar.xz" .
  (cd "$files" && sha256sum "$1.tar.xz" >"$1.tar.xz.sha256")
}
make_pack app-good healthy
make_pack app-bad exits
serve_manifest() { # pack name, version
  python3 - "$1" "$2" "$KEY" "$FP" "$BUILD/generated/build-manifest.json" "$files" \
    >"$WORK/srv/api/releases/runtime" <<'PY'
import base64, hashlib, json, subprocess, sys
name, version, key, fp, embedded, files = sys.argv[1:]
node = json.load(open(embedded))["node"]
sha = open(f"{files}/{name}.tar.xz.sha256").read().split()[0]
m = {"update": True, "version": version, "buildId": hashlib.sha256(name.encode()).hexdigest(),
     "shellFingerprint": fp, "channel": "stable",
     "app": {"name": f"{name}.tar.xz", "sha256": sha, "size": 1},
     "node": {"name": node["name"], "sha256": node["sha256"]}}
canonical = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
# pkeyutl signs Ed25519 in one shot and needs a file to know the input's size.
with open(f"{files}/../canonical.json", "wb") as f:
    f.write(canonical)
sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", f"{files}/../canonical.json"],
                     capture_output=True, check=True).stdout
m["signature"] = base64.b64encode(sig).decode()
print(json.dumps(m, indent=2))
PY
}

mkfifo "$WORK/srv.in"
python3 "$ROOT/tests/peers/http_server.py" "$WORK/srv" --tls "$tls/server.pem" "$tls/server-key.pem" \
  <"$WORK/srv.in" >"$WORK/srv.out" &
exec 5>"$WORK/srv.in"
wait_line "$WORK/srv.out" '"port"' 30 || fail "no package server"
port=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$WORK/srv.out")

# Processes of this run: their environment names this run's shell log.
ours() {
  local p out=""
  for p in $(pgrep -x dravik || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qx "DRAVIK_SHELL_LOG_FILE=$DRAVIK_SHELL_LOG_FILE" && out="$out $p"
  done
  echo $out
}
trap 'for p in $(ours); do kill "$p" 2>/dev/null || true; done; cleanup' EXIT

export DRAVIK_RUNTIME_PACKS=$BUILD/packs DRAVIK_RUNTIME_DIR=$WORK/runtime DRAVIK_SERVER_URL=https://127.0.0.1:$port
export DRAVIK_ENGINE_SCRIPT=$WORK/script DRAVIK_ENGINE_LOG=$WORK/frames.log
mkfifo "$WORK/script"
exec 6<>"$WORK/script"
out=$WORK/out.log
"$BUILD/dravik" >"$out" 2>&1 &

# The reply to the n-th script line of the current engine (frames.log is emptied for each).
reply() {
  local deadline=$((SECONDS + $2))
  until python3 - "$WORK/frames.log" "$1" >"$WORK/reply.json" 2>/dev/null <<'PY'
import json, sys
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f.get("t") == "resp" and f.get("id") == 1000000 + int(sys.argv[2]):
        print(json.dumps(f)); sys.exit(0)
sys.exit(1)
PY
  do
    [ $SECONDS -lt $deadline ] || fail "no reply $1: $(cat "$WORK/frames.log" 2>/dev/null) $(tail -30 "$out")"
    sleep 0.2
  done
  cat "$WORK/reply.json"
}
field() { python3 -c 'import json,sys; f=json.loads(sys.argv[1]); print(json.dumps(eval(sys.argv[2])))' "$1" "$2"; }
# Runs check, update and restart on the current engine; sets $build.
update_to() { # pack, version
  serve_manifest "$1" "$2"
  : >"$WORK/frames.log"
  echo '{"method":"runtime.checkUpdate","params":{}}' >&6
  r=$(reply 1 120)
  [ "$(field "$r" 'f["result"]["track"]')" = '"runtime"' ] || fail "check: $r"
  echo '{"method":"runtime.performUpdate","params":{}}' >&6
  r=$(reply 2 240)
  [ "$(field "$r" 'f["result"]["ok"]')" = true ] || fail "update: $r"
  build=$(field "$r" 'f["result"]["buildId"]' | tr -d '"')
  : >"$WORK/frames.log"
  echo "{\"method\":\"runtime.restart\",\"params\":{\"buildId\":\"$build\"}}" >&6
}

# 1. A healthy update: confirmed after the watch window.
wait_line "$out" '^\[main\] WS 127\.0\.0\.1:' 120 || fail "no shell: $(cat "$out")"
update_to app-good 2.1.0
wait_line "$out" '^\[hotupdate\] 轨一热更新完成：version=2\.1\.0 ' 10 || fail "no update line: $(cat "$out")"
wait_line "$out" '武装激活看门狗' 120 || fail "the restarted shell armed no watch: $(cat "$out")"
[ "$(grep -c '^\[main\] WS 127\.0\.0\.1:' "$out")" -eq 2 ] || fail "not restarted once: $(cat "$out")"
wait_line "$out" '^\[hotupdate\] 新一代激活确认（hello=1 崩溃=0 就绪\+健康通过）$' 150 || fail "not confirmed: $(cat "$out")"
python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); assert p["confirmed"] is True and p["active"]["app"]["version"]=="2.1.0", p' \
  "$WORK/runtime/current.json" || fail "pointer after confirmation"

# 2. A generation whose engine exits at once: rolled back, the engine runs again on 2.1.0.
update_to app-bad 2.2.0
wait_line "$out" '^\[hotupdate\] 已回退到 2\.1\.0 并重拉引擎$' 200 || fail "no rollback: $(cat "$out")"
: >"$WORK/frames.log"
serve_manifest app-good 2.1.0
echo '{"method":"runtime.checkUpdate","params":{}}' >&6
r=$(reply 1 120)
[ "$(field "$r" 'f["result"].get("rolledBack")')" = true ] || fail "no rollback notice: $r"
[ "$(field "$r" 'f["result"].get("fromVersion")')" = '"2.2.0"' ] || fail "fromVersion: $r"
[ "$(field "$r" 'f["result"]["track"]')" = '"none"' ] || fail "track after rollback: $r"
echo '{"method":"runtime.checkUpdate","params":{}}' >&6
r=$(reply 2 120)
[ "$(field "$r" 'f["result"].get("rolledBack")')" = null ] || fail "the notice came twice: $r"
grep -q '运行时热更新新一代启动失败，已自动回退上一代（from 2.2.0）' "$DRAVIK_SHELL_LOG_FILE" || fail "no shell.log line"

echo '{"method":"app.quit","params":{}}' >&6
deadline=$((SECONDS + 120))
while [ -n "$(ours)" ]; do
  [ $SECONDS -lt $deadline ] || fail "the shell did not end: $(tail -20 "$out")"
  sleep 0.2
done
cp "$out" "$ARTIFACTS/update-hot.log"
echo "ok: hot update confirmed over HTTPS; a broken generation rolled back and reported once"
