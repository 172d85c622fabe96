#!/usr/bin/env bash
# Encrypted backups to folders of saved connections through kel-invoke: on SFTP
# the repository is made on the server through the copy engine, its snapshot is
# listed and restored, and a key file saved for it names the server; SMB,
# WebDAV and FTPS servers take a first run the same way.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
servers="$KEL_SOURCE_DIR/tests/peers/file-servers"
manual='{"kind":"manual"}'
trap 'for kind in sftp smb webdav ftps; do "$servers" stop "$work/$kind"; done; remove_work' EXIT
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  echo "FAIL the server peers need root or sudo without a password"; exit 1
fi
chmod 755 "$work"
printf 'new a' >"$work/source/a"
printf 'new bb' >"$work/source/b"
port=$("$servers" start sftp "$work/sftp" | sed -n 's/^PORT=//p')
mkdir -p "$work/sftp/share/vault"
chown -R keltest "$work/sftp/share"

open_session
input=$(jq -cn --argjson p "$port" '{name:"Vault server",kind:{type:"sftp",host:"127.0.0.1",port:$p,user:"keltest"},secret:"kel-test-pass-1"}')
connection=$(call sync_save_connection "{\"input\":$input}" | jq -r .id)
spec=$(plan_spec "To SFTP" "" "$manual" "/unused" | jq -c --arg c "$connection" \
  '.targets[0].destination = {kind:"connection",connection_id:$c,path:"vault"} | .targets[0].engine = "encrypted"')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
record=$(wait_for 180 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
check "first run" "completed" "$(jq -r .status <<<"$record")"
check "first run message" "Snapshot ID saved: 2 files new and 0 files changed (SIZE of new data after deduplication and compression). Verified." \
  "$(jq -r .message <<<"$record" | sed -E 's/^Snapshot [0-9a-f]{8} /Snapshot ID /; s/\(([0-9.]+ (B|KB))/(SIZE/')"
check "repository on the server" "config" "$(ls "$work/sftp/share/vault" | grep -x config)"
check "no engine configuration left" "" "$(ls "$data/sync-run" 2>/dev/null | grep '^restic-rclone-' || true)"

repository=$(call backup_list_repositories | jq -r '.[0].id')
snapshot=$(call backup_list_snapshots "{\"repositoryId\":\"$repository\"}" | jq -r '.[0].id')
run=$(call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$snapshot" --arg root "$work/source" \
  --arg t "$work/restored" '{request:{repository_id:$r,snapshot_id:$s,root:$root,target:$t}}')" | jq -r .)
record=$(wait_for 120 sync_list_history '{}' "map(select(.id == \"$run\"))[0].status != \"running\"" |
  jq -c "map(select(.id == \"$run\"))[0]")
check "restored from the server" "completed: Restored and verified 2 file(s) (11 B) into $work/restored. a b" \
  "$(jq -r '.status + ": " + .message' <<<"$record") $(ls "$work/restored" | tr '\n' ' ' | sed 's/ $//')"
call backup_save_key_file "{\"repositoryId\":\"$repository\",\"path\":\"$work/vault.kelkey\"}" >/dev/null
check "key file names the server" "server vault Vault server (SFTP)" \
  "$(call backup_read_key_file "{\"path\":\"$work/vault.kelkey\"}" | jq -r '[.kind, .path, .server] | join(" ")')"

# The other server kinds reach their repositories the same way.
ca="$work/ca.pem"
cat /etc/ssl/certs/ca-certificates.crt >"$ca"
export SSL_CERT_FILE=$ca
declare -A kinds folders
for kind in smb webdav ftps; do
  port=$("$servers" start "$kind" "$work/$kind" 7>&- 8<&- | sed -n 's/^PORT=//p')
  mkdir -p "$work/$kind/share/vault" && chown -R keltest "$work/$kind/share"
  [ -f "$work/$kind/cert.pem" ] && cat "$work/$kind/cert.pem" >>"$ca"
  case $kind in
    smb) kinds[$kind]=$(jq -cn --argjson p "$port" '{type:"smb",host:"127.0.0.1",port:$p,user:"keltest",domain:""}')
         folders[$kind]=share/vault ;;
    webdav) kinds[$kind]=$(jq -cn --arg u "https://127.0.0.1:$port" '{type:"webdav",url:$u,vendor:"other",user:"keltest"}')
            folders[$kind]=vault ;;
    ftps) kinds[$kind]=$(jq -cn --argjson p "$port" '{type:"ftps",host:"127.0.0.1",port:$p,user:"keltest",implicit_tls:false}')
          folders[$kind]=vault ;;
  esac
done
close_session
open_session
for kind in smb webdav ftps; do
  input=$(jq -cn --arg n "$kind server" --argjson k "${kinds[$kind]}" '{name:$n,kind:$k,secret:"kel-test-pass-1"}')
  connection=$(call sync_save_connection "{\"input\":$input}" | jq -r .id)
  spec=$(plan_spec "To $kind" "" "$manual" "/unused" | jq -c --arg c "$connection" --arg f "${folders[$kind]}" \
    '.targets[0].destination = {kind:"connection",connection_id:$c,path:$f} | .targets[0].engine = "encrypted"')
  plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
  call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
  record=$(wait_for 180 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
  check "$kind: encrypted run" "completed config" \
    "$(jq -r .status <<<"$record") $(ls "$work/$kind/share/vault" | grep -x config)"
done
close_session
finish
