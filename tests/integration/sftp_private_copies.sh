#!/usr/bin/env bash
# Dumps and image sets into a drop folder of an SFTP server (root's, 0733, as a shared server has it),
# through kel-invoke: the folders the runs make there are the SSH user's alone, and so are the files in
# them, so another user of the server can neither list nor read them.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
servers="$KEL_SOURCE_DIR/tests/peers/file-servers"
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  echo "FAIL the server peers need root or sudo without a password"; exit 1
fi
cloud_pid=
trap '[ -z "$cloud_pid" ] || kill "$cloud_pid" 2>/dev/null; "$servers" stop "$work/sftp"; remove_work' EXIT
chmod 755 "$work"
port=$("$servers" start sftp "$work/sftp" 7>&- 8<&- | sed -n 's/^PORT=//p')
share="$work/sftp/share"
chmod 755 "$share"
as_root mkdir "$share/drop"
as_root chmod 733 "$share/drop"

tools="$work/tools"
fake_pg_dump "$tools" "PGDMP dump of app"
python3 "$KEL_SOURCE_DIR/tests/peers/openstack-api" "$work/cloud-port" 7>&- 8<&- &
cloud_pid=$!
for _ in $(seq 1 100); do [ -f "$work/cloud-port" ] && break; sleep 0.05; done

KEL_DBTOOLS_DIR="$tools" open_session
input=$(jq -cn --argjson p "$port" '{name:"Drop server",kind:{type:"sftp",host:"127.0.0.1",port:$p,user:"keltest"},secret:"kel-test-pass-1"}')
connection=$(call sync_save_connection "{\"input\":$input}" | jq -r .id)
plan_into() {  # plan_into SPEC SOURCE_SECRET FOLDER -> id of the plan into FOLDER of the server
  local spec
  spec=$(jq -c --arg c "$connection" --arg f "$3" \
    '.targets = [{destination:{kind:"connection",connection_id:$c,path:$f},schedule:{kind:"manual"},keep:2}]' <<<"$1")
  call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"$2\"}" | jq -r .id
}
run_once() {  # run_once PLAN: sets $record and its $stamp
  record=$(finished_run "$1" 180)
  stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
}
modes() {  # modes PATH...: the modes of the paths on the server, as its root reads them
  (cd "$share" && as_root stat -c '%a %n' "$@" | xargs)
}
# What another user of the server gets: a listing or a read of each path, or nothing.
as_other() { for path; do as_root runuser -u nobody -- cat "$path" 2>/dev/null || as_root runuser -u nobody -- ls "$path" 2>/dev/null || true; done; }

plan=$(plan_into '{"name":"Dumps","before_command":"",
  "source":{"kind":"database","engine":"postgres","host":"127.0.0.1","port":1,"user":"kel","tls":"prefer","databases":["app"]}}' \
  pw drop/drop-postgres)
run_once "$plan"
check "the dump run" completed "$(jq -r .status <<<"$record")"
dump="drop/drop-postgres/app/app-$stamp.dump"
check "the dumps' folders and the dump are the SSH user's alone" \
  "700 drop/drop-postgres 700 drop/drop-postgres/app 600 $dump" \
  "$(modes drop/drop-postgres drop/drop-postgres/app "$dump")"
check "... and the mark beside it" "600" \
  "$(cd "$share" && as_root find drop/drop-postgres/app -name '.kel-*' -printf '%m\n' | sort -u | xargs)"
check "another user of the server reads nothing of them" "" \
  "$(cd "$share" && as_other drop/drop-postgres drop/drop-postgres/app "$dump")"
# What an earlier version left open is closed by the next run.
(cd "$share" && as_root chmod 755 drop/drop-postgres/app && as_root chmod 644 "$dump")
sleep 1
first=$dump
run_once "$plan"
check "the next run closes the folder and the dump an earlier version left open" \
  "700 drop/drop-postgres/app 600 $first 600 drop/drop-postgres/app/app-$stamp.dump" \
  "$(modes drop/drop-postgres/app "$first" "drop/drop-postgres/app/app-$stamp.dump")"

cloud="http://127.0.0.1:$(cat "$work/cloud-port")"
plan=$(plan_into "$(jq -cn --arg a "$cloud/identity" '{name:"Images",before_command:"",
  source:{kind:"image",platform:"openstack",auth_url:$a,credential_id:"cred-1",region:"one",machines:["web"]}}')" \
  s3cret drop/images)
run_once "$plan"
check "the image run" completed "$(jq -r .status <<<"$record")"
set="drop/images/web/$stamp"
check "the set's folders and files are the SSH user's alone" \
  "700 drop/images 700 drop/images/web 700 $set 600 $set/SHA256SUMS 600 $set/web.qcow2" \
  "$(modes drop/images drop/images/web "$set" "$set/SHA256SUMS" "$set/web.qcow2")"
close_session
finish
