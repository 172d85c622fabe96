#!/usr/bin/env bash
# Folder-sync backups to the servers of saved connections through kel-invoke:
# for SFTP, SMB, FTPS (explicit and implicit TLS) and WebDAV, the connection
# is saved, tested and browsed, and a local folder is mirrored into it; a run
# cancelled mid-file leaves no cut file on SFTP and SMB; an SFTP server whose
# host key changed is refused; the SMB server's RPC helper ends with the server.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
servers="$KEL_SOURCE_DIR/tests/peers/file-servers"
password=kel-test-pass-1
manual='{"kind":"manual"}'
stop_all() { for kind in sftp smb ftps ftps-implicit webdav; do "$servers" stop "$work/$kind"; done; }
trap 'stop_all; remove_work' EXIT
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  echo "FAIL the server peers need root or sudo without a password"; exit 1
fi
chmod 755 "$work"
printf 'new a' >"$work/source/a"
printf 'new bb' >"$work/source/b"

# The servers' certificates are trusted through the test bundle only.
ca="$work/ca.pem"
start() {  # start KIND -> PORT; the share gets the folders A, b, .kel-archive and dest/{b,c}
  local kind=$1 port
  port=$("$servers" start "$kind" "$work/$kind" | sed -n 's/^PORT=//p')
  local share="$work/$kind/share"
  mkdir -p "$share/A" "$share/b" "$share/.kel-archive" "$share/dest"
  printf 'old b' >"$share/dest/b"
  printf 'old c' >"$share/dest/c"
  chown -R keltest "$share"
  [ -f "$work/$kind/cert.pem" ] && cat "$work/$kind/cert.pem" >>"$ca"
  echo "$port"
}
cat /etc/ssl/certs/ca-certificates.crt >"$ca"
declare -A kinds folders ids
port=$(start sftp)
sftp_port=$port
kinds[sftp]=$(jq -cn --argjson p "$port" '{type:"sftp",host:"127.0.0.1",port:$p,user:"keltest"}')
folders[sftp]=dest
port=$(start smb)
kinds[smb]=$(jq -cn --argjson p "$port" '{type:"smb",host:"127.0.0.1",port:$p,user:"keltest",domain:""}')
folders[smb]=share/dest
port=$(start ftps)
kinds[ftps]=$(jq -cn --argjson p "$port" '{type:"ftps",host:"127.0.0.1",port:$p,user:"keltest",implicit_tls:false}')
folders[ftps]=dest
port=$(start ftps-implicit)
kinds[ftps-implicit]=$(jq -cn --argjson p "$port" '{type:"ftps",host:"127.0.0.1",port:$p,user:"keltest",implicit_tls:true}')
folders[ftps-implicit]=dest
port=$(start webdav)
kinds[webdav]=$(jq -cn --arg u "https://127.0.0.1:$port" '{type:"webdav",url:$u,vendor:"other",user:"keltest"}')
folders[webdav]=dest
export SSL_CERT_FILE=$ca

open_session
for kind in sftp smb ftps ftps-implicit webdav; do
  input=$(jq -cn --arg n "$kind server" --argjson k "${kinds[$kind]}" --arg s "$password" '{name:$n,kind:$k,secret:$s}')
  saved=$(call sync_save_connection "{\"input\":$input}")
  id=$(jq -r .id <<<"$saved")
  ids[$kind]=$id
  [ "$kind" = sftp ] && { sftp_id=$id; sftp_kind=$(jq -c .kind <<<"$saved"); }
  expected='["A","b","dest"]'
  [ "$kind" = smb ] && expected='["share"]'
  check "$kind: test lists the top folders" "$expected" \
    "$(call sync_test_connection "{\"input\":$(jq -c --arg id "$id" '.id = $id | .secret = null' <<<"$input")}")"
  check "$kind: browsing a folder" '[]' \
    "$(call sync_list_folders "{\"connectionId\":\"$id\",\"path\":\"/${folders[$kind]}\"}")"
  check "$kind: browsing a missing folder" "Opening /${folders[$kind]}/nope failed:" \
    "$(call sync_list_folders "{\"connectionId\":\"$id\",\"path\":\"${folders[$kind]}/nope\"}" | jq -r . | cut -d' ' -f1-3)"

  spec=$(plan_spec "To $kind" "" "$manual" "/unused" | jq -c --arg c "$id" --arg f "${folders[$kind]}" \
    '.targets[0].destination = {kind:"connection",connection_id:$c,path:$f} | .targets[0].mode = "mirror"')
  plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
  call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
  record=$(wait_for 120 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
  stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)
  check "$kind: mirror" \
    "completed: Copied 2 files (11 B). 2 replaced or deleted file(s) kept in .kel-archive/$stamp for 30 days. Verified." \
    "$(jq -r '.status + ": " + .message' <<<"$record")"
  share="$work/$kind/share"
  check "$kind: destination and archive" "new a new bb | old b old c" \
    "$(cat "$share/dest/a") $(cat "$share/dest/b") | $(cat "$share/dest/.kel-archive/$stamp/b") $(cat "$share/dest/.kel-archive/$stamp/c")"
done

# These servers are written in place: a cancel mid-file must not leave the cut file under its real name.
cut_src="$work/cut-src"
mkdir -p "$cut_src"
head -c 786432 /dev/zero | tr '\0' x >"$cut_src/large.bin"
for kind in sftp smb; do
  share="$work/$kind/share"
  printf 'old large' >"$share/dest/large.bin"
  chown keltest "$share/dest/large.bin"
  spec=$(plan_spec "Cut on $kind" "" "$manual" "/unused" | jq -c --arg c "${ids[$kind]}" --arg f "${folders[$kind]}" \
    --arg src "$cut_src" '.source.path = $src | .targets[0].bandwidth_kib = 64
      | .targets[0].destination = {kind:"connection",connection_id:$c,path:$f}')
  plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
  call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
  # The old version goes into the archive just before the new bytes; SMB sets the full size at once.
  until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ] && ! compgen -G "$share/dest/.kel-archive/*/large.bin" >/dev/null; do sleep 0.1; done
  sleep 2
  call sync_cancel_run "{\"id\":\"$plan\"}" >/dev/null
  record=$(wait_for 120 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
  stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)
  check "$kind: cancelled, no cut file, the old version archived" "cancelled absent old large" \
    "$(jq -r .status <<<"$record") $([ -e "$share/dest/large.bin" ] && echo present || echo absent) $(cat "$share/dest/.kel-archive/$stamp/large.bin")"
done

# The SFTP server comes back on its port with another host key.
"$servers" stop "$work/sftp"
rm "$work/sftp/host" "$work/sftp/host.pub"
# Without the session's descriptors: the server must not hold kel-invoke's input open.
SERVER_PORT=$sftp_port "$servers" start sftp "$work/sftp" >/dev/null 7>&- 8<&-
input=$(jq -cn --arg id "$sftp_id" --argjson k "$sftp_kind" '{id:$id,name:"sftp server",kind:$k}')
answer=$(call sync_test_connection "{\"input\":$input}")
check "a changed host key is refused" "Opening / failed: knownhosts: key mismatch" \
  "$(jq -r . <<<"$answer" | grep -o '^Opening / failed: ' | head -1)$(jq -r . <<<"$answer" | grep -o 'knownhosts: key mismatch' | head -1)"
# A share listing makes smbd start its RPC helper, which must end with the server. The helper leaves
# after a minute without work, so the listing comes just before the stop.
check "smb: the shares listed before the stop" '["share"]' \
  "$(call sync_list_folders "{\"connectionId\":\"${ids[smb]}\",\"path\":\"/\"}")"
check "the SMB server's RPC helper runs before the stop" yes \
  "$([ -n "$("$servers" smb-helper "$work/smb")" ] && echo yes || echo no)"
"$servers" stop "$work/smb"
readers() { for _ in $(seq 50); do pgrep -f -- "$work/smb/smb.conf" || return 0; sleep 0.1; done; }
check "no SMB helper outlives its server" "" "$(readers)"
close_session
finish
