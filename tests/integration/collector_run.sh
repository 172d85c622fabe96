#!/usr/bin/env bash
# A plan with a collector source through kel-invoke against the test collector on
# 127.0.0.1: its disks are listed; a run leaves a checked qcow2 set with machine.json
# at a local destination; a stream that ends early fails, cancels the job on the
# collector and leaves no folder behind, and so does a kill of the application at the
# next run; disks too large together, not named by the plan, or named but left out of
# the job, are refused before one is read, and no such run pushes a good set out; a
# 1 GiB disk is packed in bounded memory.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS
peer="$KEL_BUILD_DIR/tests/peers/test-collector"
home="$work/collector"
dest="$work/dest"
mkdir -p "$home" "$dest"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
# Data, text and long zero runs, as a real disk holds them.
python3 - "$work/vda.img" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as out:
    for block in range(48):
        out.write(os.urandom(65536) if block % 3 == 0 else (b"\0" * 65536 if block % 3 == 1 else b"text " * 13107 + b"\0"))
PY
truncate -s 500107862016 "$work/big.img"
jq -n --argjson p "$port" --arg w "$home/work" \
  '{port:$p,listen:"127.0.0.1",cpu_percent:50,memory_bytes:1073741824,min_free_percent:10,work_dir:$w}' >"$home/config.json"
scenario() {  # scenario EXTRA_JSON
  jq -n --arg d "$work/vda.img" --arg b "$work/big.img" --argjson extra "$1" \
    '{hostname:"db1",collector_id:"c-1",disks:[{id:"vda",path:$d,model:"Virtio",partitions:[{number:1,size:1048576,mount:"/"}]},
      {id:"nvme0n1",path:$b,supported:false,reason:"no free space for a snapshot"}]} + $extra' >"$home/scenario.json"
}
scenario '{}'

collector_pid=
stop_all() { [ -z "$collector_pid" ] || kill "$collector_pid" 2>/dev/null || true; remove_work; }
trap stop_all EXIT
"$peer" serve --home "$home" >>"$work/collector.log" 2>&1 7>&- 8<&- &
collector_pid=$!
for _ in $(seq 50); do python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$port" 2>/dev/null && break; sleep 0.1; done

open_session
code=$("$peer" pair --home "$home" | sed 's/^Pairing code: //')
call collector_pair "$(jq -cn --argjson p "$port" --arg c "$code" '{host:"127.0.0.1",port:$p,code:$c}')" >/dev/null
source_json='{"kind":"image","platform":"collector","collector_id":"c-1","machines":["vda"]}'
check "the collector's disks" \
  '[{"name":"vda","detail":"0.0 GB"},{"name":"nvme0n1","detail":"500.1 GB · no free space for a snapshot"}]' \
  "$(call sync_list_machines "{\"source\":$source_json}")"
check "a mistyped source is an argument error" true \
  "$(call sync_list_machines '{"source":{"kind":"image","platform":"collector","collector_id":5}}' \
    | jq 'startswith("invalid args `source` for command `sync_list_machines`: ")')"

spec=$(jq -cn --argjson s "$source_json" --arg d "$dest" \
  '{name:"Disks",source:$s,targets:[{destination:{kind:"local",path:$d},schedule:{kind:"manual"},keep:3}]}')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
run_plan() { finished_run "$1" 240; }

record=$(run_plan "$plan")
check "run" completed "$(jq -r .status <<<"$record")"
check "message" "Packed and copied 1 image set(s) (3.0 MB). Verified. Snapshots removed." \
  "$(jq -r .message <<<"$record" | sed 's/([0-9.]* [KMG]*B)/(3.0 MB)/')"
set_dir="$dest/db1/$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)"
check "set" "SHA256SUMS machine.json vda.qcow2" "$(ls "$set_dir" | tr '\n' ' ' | sed 's/ $//')"
check "checksums" 0 "$(cd "$set_dir" && sha256sum -c --quiet SHA256SUMS >/dev/null; echo $?)"
check "image equals the disk" 0 "$(qemu-img compare -q "$work/vda.img" "$set_dir/vda.qcow2"; echo $?)"
check "machine.json" \
  '[["collector","disks","format","notes","packed_at","server","version"],"c-1","vda.qcow2",3145728,"Virtio",["fs","label","method","mount","number","size","start"],"db1",["Snapshots removed."]]' \
  "$(jq -c '[keys_unsorted, .collector.id, .disks[0].file, .disks[0].size, .disks[0].model, (.disks[0].partitions[0] | keys_unsorted), .server.hostname, .notes]' "$set_dir/machine.json")"

# One byte short: the run fails with the sentence, the job is cancelled, nothing is left.
scenario '{"short_by":1}'
record=$(run_plan "$plan")
check "short stream" '["failed","db1: vda: the collector stopped after 3145727 of 3145728 bytes."]' \
  "$(jq -c '[.status, .message]' <<<"$record")"
check "... the job is cancelled on the collector" 1 "$(grep -c '^cancelled ' "$home/calls.log")"
check "... and no new set is left" 1 "$(ls "$dest/db1" | wc -l)"
check "... nor a staging folder" "" "$(find "$data" -name vda.qcow2)"

# Sixteen disks of the largest image, each of which the collector would send as one run of zeros:
# the server is refused before a disk is read, so the run never ends "Verified".
many=$(jq -cn --arg d "$work/vda.img" '[range(16) | {id: "vd\(.)", path: $d}]')
scenario "$(jq -cn --argjson d "$many" '{disks: $d, disk_size: 2251799813685248, zeros_stream: true}')"
reads_before=$(grep -c '^call ReadDisk' "$home/calls.log")
many_spec=$(jq -c --argjson m "$(jq -c '[.[].id]' <<<"$many")" '.name = "Many disks" | .source.machines = $m' <<<"$spec")
record=$(run_plan "$(call sync_save_job "{\"spec\":$many_spec}" | jq -r .id)")
check "16 disks of 2 PiB" '["failed","db1: The collector reports 36028797018963968 bytes for the disks of this server together, more than K-EL Secure Data images of one server (2251799813685248 bytes)."]' \
  "$(jq -c '[.status, .message]' <<<"$record")"
check "... none of them is read" "$reads_before" "$(grep -c '^call ReadDisk' "$home/calls.log")"
check "... and no image is left" "1 " "$(ls "$dest/db1" | wc -l) $(find "$data" "$dest" -name 'vd[0-9]*.qcow2')"

# A plan naming one of the sixteen, from a collector whose job lists them all: refused before a disk is read.
scenario "$(jq -cn --argjson d "$many" '{disks: $d, job_lists_all: true}')"
reads_before=$(grep -c '^call ReadDisk' "$home/calls.log")
one_spec=$(jq -c '.name = "One disk" | .source.machines = ["vd0"]' <<<"$spec")
record=$(run_plan "$(call sync_save_job "{\"spec\":$one_spec}" | jq -r .id)")
check "a job listing disks the plan does not name" \
  '["failed","db1: vd1: the collector lists this disk to image, but the plan does not name it."]' \
  "$(jq -c '[.status, .message]' <<<"$record")"
check "... none of them is read" "$reads_before" "$(grep -c '^call ReadDisk' "$home/calls.log")"
check "... and no image is left" "1 " "$(ls "$dest/db1" | wc -l) $(find "$data" "$dest" -name 'vd[0-9]*.qcow2')"

# Jobs that leave out a disk the plan takes, and the empty job of a server with no disk to image: each run
# of a plan keeping 1 fails before a disk is read and makes no set, so the good set stays.
sets_before=$(ls "$dest/db1" | tr '\n' ' ')
refused_run() {  # refused_run NAME MACHINES SCENARIO MESSAGE
  scenario "$3"
  local reads_before keep_spec
  reads_before=$(grep -c '^call ReadDisk' "$home/calls.log")
  keep_spec=$(jq -c --arg n "$1" --argjson m "$2" '.name = $n | .source.machines = $m | .targets[0].keep = 1' <<<"$spec")
  record=$(run_plan "$(call sync_save_job "{\"spec\":$keep_spec}" | jq -r .id)")
  check "$1" "$(jq -cn --arg m "db1: $4" '["failed", $m]')" "$(jq -c '[.status, .message]' <<<"$record")"
  check "... no disk is read" "$reads_before" "$(grep -c '^call ReadDisk' "$home/calls.log")"
  check "... no set is made and none removed" "$sets_before" "$(ls "$dest/db1" | tr '\n' ' ')"
  check "... nor one left in the work folder" "" "$(find "$data" -name machine.json)"
}
two=$(jq -c '.[:2]' <<<"$many")
missing="the plan names this disk, but the collector's job does not list it."
refused_run "a job of fewer disks than the plan names" '["vd0","vd1"]' \
  "$(jq -cn --argjson d "$two" '{disks: $d, job_lists_only: 1}')" "vd1: $missing"
refused_run "an empty job" '["vd0","vd1"]' "$(jq -cn --argjson d "$two" '{disks: $d, job_lists_only: 0}')" "vd0: $missing"
refused_run "an empty job for a plan naming no disk" '[]' \
  "$(jq -cn --argjson d "$two" '{disks: $d, job_lists_only: 0}')" "vd0: $missing"
refused_run "a server with no disk to image" '[]' \
  "$(jq -cn --arg b "$work/big.img" '{disks: [{id: "nvme0n1", path: $b, supported: false, reason: "no free space"}]}')" \
  "No disk image was packed, so no set was made."

# A kill of the application during the disk stream: the next run cancels the job it left.
scenario '{"chunk_pause_ms":200}'
cancelled_before=$(grep -c '^cancelled ' "$home/calls.log")
reads_before=$(grep -c '^call ReadDisk' "$home/calls.log")
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
for _ in $(seq 300); do [ "$(grep -c '^call ReadDisk' "$home/calls.log")" -gt "$reads_before" ] && break; sleep 0.1; done
sleep 0.5
kill -9 "$session_pid"
close_session 2>/dev/null
open_session
scenario '{}'
record=$(run_plan "$plan")
check "the run after a kill during the stream" completed "$(jq -r .status <<<"$record")"
check "... cancelled the job the killed run left" "$((cancelled_before + 1))" "$(grep -c '^cancelled ' "$home/calls.log")"

# A 1 GiB disk of random bytes: compressing it is slower than loopback, so the writer holds
# the stream back and memory stays flat.
head -c 1G /dev/urandom >"$work/vdb.img"
scenario "$(jq -cn --arg b "$work/vdb.img" '{disks:[{id:"vdb",path:$b}]}')"
spec=$(jq -c '.name = "Big disk" | .source.machines = ["vdb"]' <<<"$spec")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
record=$(run_plan "$plan")
rm -f "$work/vdb.img"
check "1 GiB disk" completed "$(jq -r .status <<<"$record")"
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$session_pid/status")
echo "kel-invoke peak memory: $peak kB"
check "... in under 256 MiB" yes "$([ "$peak" -lt $((256 * 1024)) ] && echo yes || echo "no: $peak kB")"
close_session
finish
