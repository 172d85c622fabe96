#!/usr/bin/env bash
# Saved connections through kel-invoke: saving, editing, the name rule, the
# limit of 100 (a refused save leaves no password behind), listing with
# has_secret, deleting one that a plan uses, and a quick failed test.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS
smb='{"type":"smb","host":"127.0.0.1","port":1445,"user":"u","domain":""}'
input() { jq -cn --arg n "$1" --argjson k "$smb" --argjson s "$2" '{name:$n,kind:$k,secret:$s}'; }
secrets() { jq '[keys[] | select(startswith("kel-data-sync-connection-"))] | length' "$data/secrets.json" 2>/dev/null || echo 0; }

open_session
saved=$(call sync_save_connection "{\"input\":$(input " Office " '"pw"')}")
id=$(jq -r .id <<<"$saved")
check "new connection" '["Office",true]' "$(jq -c '[.name, .created_at == .updated_at]' <<<"$saved")"
sleep 1.1
edited=$(call sync_save_connection "{\"input\":$(input "Office 2" null | jq -c --arg id "$id" '.id = $id')}")
check "edit keeps id and creation" "[\"$id\",true,true]" \
  "$(jq -c --argjson old "$saved" '[.id, .created_at == $old.created_at, .updated_at > $old.updated_at]' <<<"$edited")"
check "listed with its secret" '[["Office 2",true]]' "$(call sync_list_connections | jq -c '[.[] | [.name, .has_secret]]')"
long=$(printf 'é%.0s' $(seq 120))
check "names" '[true,"Use a connection name of 1 to 120 characters.","Use a connection name of 1 to 120 characters.","Use a connection name of 1 to 120 characters."]' \
  "$(for name in "$long" "${long}x" "   " "$(printf 'a\tb')"; do
       call sync_save_connection "{\"input\":$(input "$name" null)}" | jq -c 'if type == "object" then true else . end'
     done | jq -sc .)"
check "unknown id" '"Connection not found. It may have been deleted."' \
  "$(call sync_save_connection "{\"input\":$(input x null | jq -c '.id = "nope"')}")"
check "cloud drive without sign-in" '"Sign in before saving this connection."' \
  "$(call sync_save_connection "{\"input\":{\"name\":\"d\",\"kind\":{\"type\":\"google_drive\",\"account\":\"a\",\"read_only\":false}}}")"

# Up to 100; the refused one does not keep its password.
for i in $(seq 2 99); do call sync_save_connection "{\"input\":$(input "c$i" null)}" >/dev/null; done
check "100 saved" 100 "$(call sync_list_connections | jq length)"
before=$(secrets)
check "the 101st" '"At most 100 connections can be saved."' "$(call sync_save_connection "{\"input\":$(input extra '"pw2"')}")"
check "no password left behind" "$before" "$(secrets)"

spec=$(plan_spec "Uses it" "" '{"kind":"manual"}' "/unused" | jq -c --arg c "$id" \
  '.targets[0].destination = {kind:"connection",connection_id:$c,path:"x"}')
call sync_save_job "{\"spec\":$spec}" >/dev/null
check "in use" '"Used by Uses it. Delete or change those plans first."' "$(call sync_delete_connection "{\"id\":\"$id\"}")"
check "unknown id deletes nothing" null "$(call sync_delete_connection '{"id":"nope"}')"

# Nothing listens on port 1: the test fails at the first refusal instead of sitting through retries,
# and a slow server still gets the whole connect limit.
close_session
cat >"$work/noting-rclone" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/rclone-args"
exec "$(command -v rclone)" "\$@"
SCRIPT
chmod 755 "$work/noting-rclone"
KEL_RCLONE="$work/noting-rclone" open_session
closed='{"name":"closed","kind":{"type":"sftp","host":"127.0.0.1","port":1,"user":"u"},"secret":"pw"}'
started=$SECONDS
answer=$(call sync_test_connection "{\"input\":$closed}")
check "a closed port fails within 4 seconds" "Opening / failed: true" \
  "$(jq -r . <<<"$answer" | grep -o '^Opening / failed: ' | head -1)$([ $((SECONDS - started)) -le 4 ] && echo true)"
check "one try with the connect limit of a listing" 1 \
  "$(grep -c -- '--contimeout 20s --retries 1 --low-level-retries 1 dst:' "$work/rclone-args")"
close_session
finish
