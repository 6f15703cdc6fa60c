#!/usr/bin/env bash
# Shell operations end to end with private XDG folders: a handler of our own is the
# default for text files, folders and http(s) (mimeapps.list) and records what it is
# given; python3-dbusmock plays the file manager (FileManager1); the trash is the XDG
# trash under the private data folder.
[ -n "${DRAVIK_E2E_BUS:-}" ] || exec env DRAVIK_E2E_BUS=1 dbus-run-session -- bash "$0" "$@"
source "$(dirname "$0")/lib/env.sh"
ensure_display "$@"
# No accessibility bus is started on the private session bus.
export NO_AT_BRIDGE=1

mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
cat >"$WORK/record.sh" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$WORK/opened.log"
SH
chmod +x "$WORK/record.sh"
cat >"$XDG_DATA_HOME/applications/dravik-test-recorder.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$WORK/record.sh %u
MimeType=text/plain;inode/directory;x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
text/plain=dravik-test-recorder.desktop
inode/directory=dravik-test-recorder.desktop
x-scheme-handler/http=dravik-test-recorder.desktop
x-scheme-handler/https=dravik-test-recorder.desktop
LIST
: >"$WORK/opened.log"
mkdir -p "$WORK/docs"
echo hello >"$WORK/docs/a doc.txt"
echo bye >"$WORK/docs/trash me.txt"

start_rig_shell dbus-shell-ops

req shell.openPath "{\"path\":\"$WORK/docs/a doc.txt\"}" 240 || fail "no answer: $(cat "$WORK/out.log")"
[[ $RESP == *'"ok":true,"result":""'* ]] || fail "openPath: $RESP"
# GIO hands a local file over as its path.
wait_line "$WORK/opened.log" "^(file://)?$WORK/docs/a( |%20)doc.txt$" 60 || fail "opened: $(cat "$WORK/opened.log")"
req shell.openPath "{\"path\":\"$WORK/docs/none.txt\"}" || fail "no answer"
[[ $RESP == *'"ok":true,"result":"'?* && $RESP != *'"result":""'* ]] || fail "openPath of nothing: $RESP"

req shell.openExternal '{"url":"https://example.test/a?b=1"}' || fail "no answer"
[[ $RESP == *'"ok":true,"result":""'* ]] || fail "openExternal: $RESP"
wait_line "$WORK/opened.log" '^https://example.test/a\?b=1$' 60 || fail "opened: $(cat "$WORK/opened.log")"
for url in 'file:///etc/passwd' 'mailto:a@b.test' ' http://x' 'http:/'; do
  req shell.openExternal "{\"url\":\"$url\"}" || fail "no answer"
  [[ $RESP == *"\"err\":\"openExternal 拒绝非 http(s) 的 URL: $url\""* ]] || fail "openExternal $url: $RESP"
done

# Reveal without a file manager: the folder opens with the default handler.
req shell.showItemInFolder "{\"path\":\"$WORK/docs/a doc.txt\"}" || fail "no answer"
[[ $RESP == *"\"result\":{\"ok\":true,\"path\":\"$WORK/docs/a doc.txt\"}"* ]] || fail "showItemInFolder: $RESP"
wait_line "$WORK/opened.log" "^(file://)?$WORK/docs$" 60 || fail "folder not opened: $(cat "$WORK/opened.log")"
# With the file manager on the bus it is asked to show the item.
/usr/bin/python3 -m dbusmock --session org.freedesktop.FileManager1 /org/freedesktop/FileManager1 \
  org.freedesktop.FileManager1 -l "$WORK/fm.log" >"$WORK/fm.out" 2>&1 &
add_show() { gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 \
  --method org.freedesktop.DBus.Mock.AddMethod '' ShowItems 'ass' '' ''; }
wait_until 60 add_show || fail "the file manager mock did not start: $(cat "$WORK/fm.out")"
req shell.showItemInFolder "{\"path\":\"$WORK/docs\"}" || fail "no answer"
[[ $RESP == *'"result":{"ok":true'* ]] || fail "showItemInFolder: $RESP"
wait_line "$WORK/fm.log" "ShowItems \\[\"file://$WORK/docs\"\\] \"\"" 60 || fail "ShowItems: $(cat "$WORK/fm.log")"
req shell.showItemInFolder "{\"path\":\"$WORK/docs/none\"}" || fail "no answer"
[[ $RESP == *"\"err\":\"showItemInFolder: 路径不存在: $WORK/docs/none\""* ]] || fail "missing: $RESP"

req shell.trashItem "{\"path\":\"$WORK/docs/trash me.txt\"}" || fail "no answer"
[[ $RESP == *'"ok":true,"result":null'* ]] || fail "trashItem: $RESP"
[ ! -e "$WORK/docs/trash me.txt" ] || fail "the file is still there"
[ "$(cat "$XDG_DATA_HOME/Trash/files/trash me.txt")" = bye ] || fail "not in the trash: $(ls -R "$XDG_DATA_HOME")"
grep -q '^Path=.*trash%20me.txt$' "$XDG_DATA_HOME/Trash/info/trash me.txt.trashinfo" || fail "no trashinfo"
req shell.trashItem "{\"path\":\"$WORK/nowhere/x\"}" || fail "no answer"
[[ $RESP == *'"err":"An error occurred while moving the item to the trash: the parent folder cannot be resolved'* ]] ||
  fail "trash with a missing parent: $RESP"
req shell.trashItem "{\"path\":\"$WORK/docs/none\"}" || fail "no answer"
[[ $RESP == *'"err":"An error occurred while moving the item to the trash: '* ]] || fail "trash of nothing: $RESP"

send_req app.quit
wait_gone $pid 120 || fail "the shell did not end after app.quit"
echo "ok: open, reveal and trash"
