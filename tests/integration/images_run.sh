#!/usr/bin/env bash
# Server-image plans through kel-invoke against the image host (sshd, sudo users,
# fake virsh and LVM tools): machines are listed; a running machine and a volume
# are packed, copied to a local folder and verified; older runs are expired only
# after a good copy.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
: "${KEL_IMAGE_HOST_ENV:?run through ctest: the image host is its fixture}"
source "$KEL_IMAGE_HOST_ENV"
host=$IMAGE_HOST_DIR
manual='{"kind":"manual"}'
chmod 755 "$work"
dest="$work/dest"
mkdir -p "$dest"

# rclone through a wrapper whose copies fail while "$work/copy-fails" exists, and crawl
# while "$work/copy-slow" does (its first four arguments name the configuration and cache folders).
cat >"$work/rclone" <<WRAP
#!/bin/bash
if [ "\$5" = copy ] && [ -f "$work/copy-fails" ]; then
  echo '{"level":"error","msg":"Failed to copy: no space left on device"}' >&2; exit 1
fi
if [ "\$5" = copy ] && [ -f "$work/copy-slow" ]; then exec $(command -v rclone) "\$@" --bwlimit 32k; fi
exec $(command -v rclone) "\$@"
WRAP
chmod 755 "$work/rclone"
export KEL_RCLONE="$work/rclone"

open_session
connection() {  # connection USER [ADDRESS [ID]] -> id of a saved SFTP connection with its recorded host key
  local input
  input=$(jq -cn --argjson p "$IMAGE_HOST_PORT" --arg u "$1" --arg s "$IMAGE_HOST_PASSWORD" --arg h "${2:-127.0.0.1}" \
    --arg id "${3:-}" '{name:("host " + $u + " at " + $h),kind:{type:"sftp",host:$h,port:$p,user:$u},secret:$s}
      + (if $id == "" then {} else {id:$id} end)')
  call sync_save_connection "{\"input\":$input}" | jq -r .id
}
image_source() {  # image_source PLATFORM CONNECTION MACHINES_JSON
  jq -cn --arg p "$1" --arg c "$2" --argjson m "$3" --arg t "$host/tmp/$RANDOM$RANDOM" \
    '{kind:"image",platform:$p,connection_id:$c,machines:$m,temp_dir:$t,sudo:true,snapshot_size:"1G"}'
}
image_plan() {  # image_plan NAME SOURCE KEEP -> plan id
  local spec
  spec=$(jq -cn --arg n "$1" --argjson s "$2" --arg d "$dest" --argjson k "$3" --argjson m "$manual" \
    '{name:$n,source:$s,targets:[{destination:{kind:"local",path:$d},schedule:$m,keep:$k}]}')
  call sync_save_job "{\"spec\":$spec}" | jq -r .id
}
run_plan() { finished_run "$1" 180; }

sudo_user=$(connection kelimg-sudo)
noqemu_user=$(connection kelimg-noqemu)
# Users whose sudo allows exactly what the plan editor's rule for their platform allows.
kvm_user=$(connection kelimg-kvm)
lvm_user=$(connection kelimg-lvm)
kvm=$(image_source kvm "$kvm_user" '[]')
check "kvm machines" '[{"name":"web","detail":"running"},{"name":"db","detail":"shut off"}]' \
  "$(call sync_list_machines "{\"source\":$kvm,\"secret\":\"ignored\"}")"
check "lvm volumes without snapshots" '[{"name":"vg0/root","detail":"20.00g"}]' \
  "$(call sync_list_machines "{\"source\":$(image_source lvm "$lvm_user" '[]')}")"

# A running machine: packed through overlays that are merged back, copied and verified.
source_json=$(image_source kvm "$kvm_user" '["web"]')
temp=$(jq -r .temp_dir <<<"$source_json")
plan=$(image_plan "Web images" "$source_json" 2)
record=$(run_plan "$plan")
check "kvm run" "completed" "$(jq -r .status <<<"$record")"
size=$(jq -r .message <<<"$record" | sed -n 's/^Packed and copied 1 image set(s) (\([^)]*\)). Verified. .*/\1/p')
check "kvm message" \
  "Packed and copied 1 image set(s) ($size). Verified. web: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent." \
  "$(jq -r .message <<<"$record")"
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
set_dir="$dest/web/$stamp"
check "kvm set" "SHA256SUMS domain.xml vda.qcow2 vdb.qcow2" "$(ls "$set_dir" | tr '\n' ' ' | sed 's/ $//')"
check "kvm set is private" "700 700 600 600 600 600" "$(stat -c %a "$dest/web" "$set_dir" "$set_dir"/* | xargs)"
check "kvm checksums" "0" "$(cd "$set_dir" && sha256sum -c --quiet SHA256SUMS >/dev/null; echo $?)"
for disk in vda vdb; do
  check "kvm $disk checks clean" "0" "$(qemu-img check -q "$set_dir/$disk.qcow2" >/dev/null 2>&1; echo $?)"
  check "kvm $disk equals its disk" "0" "$(qemu-img compare -q "$host/disks/web-$disk.img" "$set_dir/$disk.qcow2"; echo $?)"
done
check "kvm disks back on their files" "0" "$(ls "$host/state" | grep -c overlay || true)"
check "no run folder left on the server" "" "$(ls "$temp")"

# keep 2 over three runs; then a run whose copy fails removes nothing.
sleep 1
run_plan "$plan" >/dev/null
sleep 1
record=$(run_plan "$plan")
check "third run expires the oldest" "Removed 1 older run(s), keeping the newest 2 of each machine." \
  "$(jq -r .message <<<"$record" | grep -o 'Removed.*')"
check "two runs kept" "2" "$(ls "$dest/web" | wc -l)"
kept=$(ls "$dest/web")
touch "$work/copy-fails"
sleep 1
record=$(run_plan "$plan")
rm "$work/copy-fails"
check "a run whose copy fails" "failed: web: Copying failed:" "$(jq -r '.status + ": " + .message' <<<"$record" | cut -d' ' -f1-4)"
check "a failed copy removes no good run" "$kept" "$(ls "$dest/web")"

# A set cut by a cancel or by a kill of the application is never kept as a run.
kill_session() {  # kill -9 of the application and its rclone, then a new session
  kill -9 $(pgrep -P "$session_pid") "$session_pid" 2>/dev/null || true
  close_session 2>/dev/null
  open_session
}
cut_set() {  # cut_set FOLDER KNOWN: waits until a new set in FOLDER holds some bytes; prints its name
  local until=$((SECONDS + 60)) name
  while [ "$SECONDS" -lt "$until" ]; do
    for name in $(ls "$1"); do
      if ! grep -qx "$name" <<<"$2" && [ -n "$(find "$1/$name" -type f -size +0 2>/dev/null)" ]; then
        echo "$name"; return 0
      fi
    done
    sleep 0.1
  done
  echo "FAIL no partial copy seen" >&2; return 1
}
killed_copy() {  # killed_copy PLAN FOLDER KNOWN: kills the application during a copy of PLAN; the cut set in $cut
  touch "$work/copy-slow"
  sleep 1
  call sync_run_job "{\"id\":\"$1\"}" >/dev/null
  cut=$(cut_set "$2" "$3")
  kill_session
  rm "$work/copy-slow"
}
last_record() { wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]'; }
touch "$work/copy-slow"
sleep 1
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
cut_set "$dest/web" "$kept" >/dev/null
call sync_cancel_run "{\"id\":\"$plan\"}" >/dev/null
check "cancelled during the copy, with no set kept" "cancelled: Cancelled." "$(last_record | jq -r '.status + ": " + .message')"
check "a cancel leaves no cut set" "$kept" "$(ls "$dest/web")"
rm "$work/copy-slow"
killed_copy "$plan" "$dest/web" "$kept"
check "a kill during the copy leaves a cut set" "1" "$(ls "$dest/web" | grep -cx "$cut")"
journal="$data/image-sets.journal"
check "... noted in the installation's journal" "web/$cut" "$(jq -r .set "$journal")"
# Entries at, beside and outside the destination that the journal came to hold are never removed.
mkdir -p "$work/outside/web/kept" "$dest/web/notes" "$dest/other/2025-01-01T000000Z"
echo mine >"$work/outside/web/kept/notes"
echo mine >"$dest/web/notes/notes"
echo theirs >"$dest/other/2025-01-01T000000Z/vda.qcow2"
place=$(jq -c .destination "$journal")
for entry in "" web ../outside/web/kept web/notes other/2025-01-01T000000Z; do
  jq -cn --argjson d "$place" --arg s "$entry" '{destination:$d,run:"",set:$s}' >>"$journal"
done
# The journal of this plan alone, as the version before kept it, naming a set a kill cut then.
older="$data/staging/$plan/$(call sync_list_jobs '{}' | jq -r --arg p "$plan" '.[] | select(.id == $p) | .spec.targets[0].id').image-sets"
mkdir -p "$dest/web/2999-01-01T000000Z"
echo cut >"$dest/web/2999-01-01T000000Z/vda.qcow2"
{ jq -cn --arg d "$dest" '{destination:({kind:"local",path:$d} | tojson)}'
  jq -cn --arg s "$dest/web/2999-01-01T000000Z" '{set:$s}'; } >"$older"
sleep 1
record=$(run_plan "$plan")
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
check "the next run counts only verified sets" "Removed 1 older run(s), keeping the newest 2 of each machine." \
  "$(jq -r .message <<<"$record" | grep -o 'Removed [0-9]* older.*')"
check "... removes the cut ones, the earlier version's too, and keeps the newest good one" "$(tail -n 1 <<<"$kept") $stamp notes" \
  "$(ls "$dest/web" | tr '\n' ' ' | sed 's/ $//')"
check "... and the earlier version's journal is folded in" "no" "$([ -e "$older" ] && echo yes || echo no)"
check "... and nothing the journal named at, beside or outside the destination" "mine" "$(cat "$work/outside/web/kept/notes")"
check "... nor a folder beside the runs, nor another machine's run" "mine theirs" \
  "$(cat "$dest/web/notes/notes" "$dest/other/2025-01-01T000000Z/vda.qcow2" | xargs)"
rm -rf "$dest/web/notes" "$dest/other"

# A kill while the machine runs on its overlays: the next run merges them back and removes
# the killed run's folder on the server.
touch "$host/state/hold-snapshot"
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_file() { local until=$((SECONDS + 60)); while [ ! -e "$1" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done; }
wait_file "$host/state/held-snapshot"
kill_session
rm -f "$host/state/hold-snapshot" "$host/state/held-snapshot"
check "killed while on its overlays" "web.vda.overlay web.vdb.overlay" "$(ls "$host/state" | grep overlay | tr '\n' ' ' | sed 's/ $//')"
check "... with its run folder on the server" "1" "$(ls "$temp" | grep -c '^kel-data-')"
sleep 1
record=$(run_plan "$plan")
check "the run after the kill" completed "$(jq -r .status <<<"$record")"
check "... says it merged the overlays back" "2" "$(jq -r .message <<<"$record" | grep -o 'was merged back from [^,]*, which an interrupted earlier run left' | wc -l)"
check "... says it removed the run folder" "1" "$(jq -r .message <<<"$record" | grep -o "Removed $temp/kel-data-[A-Za-z0-9]* on the server, which an interrupted earlier run left behind." | wc -l)"
check "... the machine is back on its disks" "" "$(ls "$host/state" | grep overlay || true)"
check "... no overlay file is left" "" "$(ls "$host/disks" | grep kel- || true)"
check "... nor a run folder on the server" "" "$(ls "$temp")"

# A run that cannot remove its own run folder (a file in it that even root may not remove) warns and says
# so; the next run removes it.
held_run() {  # held_run PLAN: runs PLAN and waits until web runs on its overlays
  touch "$host/state/hold-snapshot"
  call sync_run_job "{\"id\":\"$1\"}" >/dev/null
  wait_file "$host/state/held-snapshot"
}
held_run "$plan"
run_dir=$(ls -d "$temp"/kel-data-*)
touch "$run_dir/pinned" && chattr +i "$run_dir/pinned"
trap 'chattr -i "$run_dir/pinned" 2>/dev/null; remove_work' EXIT
rm -f "$host/state/hold-snapshot" "$host/state/held-snapshot"
record=$(last_record)
chattr -i "$run_dir/pinned"
check "a run that cannot remove its run folder" warning "$(jq -r .status <<<"$record")"
check "... names it as left on the server" "1" \
  "$(jq -r .message <<<"$record" | grep -cF "$run_dir is left on the server (Cleaning up failed: ")"
sleep 1
record=$(run_plan "$plan")
check "... which the next run removes" "completed: 1" "$(jq -r .status <<<"$record"): $(jq -r .message <<<"$record" |
  grep -cF "Removed $run_dir on the server, which an interrupted earlier run left behind.")"
check "... leaving no run folder on the server" "" "$(ls "$temp")"

# A kill while on the overlays, then the plan's temporary folder edited: the killed run's folder is no longer
# the plan's to remove, and each run names it as left on the server until it is gone.
spec_of() { call sync_list_jobs '{}' | jq -c --arg p "$1" '.[] | select(.id == $p) | .spec'; }
save_temp() {  # save_temp PLAN FOLDER: the plan with another temporary folder
  call sync_save_job "$(jq -nc --arg id "$1" --argjson s "$(spec_of "$1")" --arg t "$2" \
    '{id:$id,spec:($s | .source.temp_dir = $t)}')" >/dev/null
}
held_run "$plan"
kill_session
rm -f "$host/state/hold-snapshot" "$host/state/held-snapshot"
killed_dir=$(ls -d "$temp"/kel-data-*)
save_temp "$plan" "$temp-edited"
sleep 1
record=$(run_plan "$plan")
check "the run after the temporary folder was edited" warning "$(jq -r .status <<<"$record")"
check "... merges the overlays back" "" "$(ls "$host/state" | grep overlay || true)"
check "... names the killed run's folder as left on the server" "1" "$(jq -r .message <<<"$record" | grep -cF \
  "$killed_dir is left on the server: an interrupted run made it outside this plan's temporary folder.")"
check "... and leaves it" "$(basename "$killed_dir")" "$(ls "$temp")"
rm -rf "$killed_dir"
sleep 1
record=$(run_plan "$plan")
check "once it is removed there, the next run" "completed" "$(jq -r .status <<<"$record")"
check "... names it no more" "0" "$(jq -r .message <<<"$record" | grep -c 'is left on the server' || true)"
save_temp "$plan" "$temp"

# An image sets' journal that is no regular file is refused before the machine is snapshotted.
[ ! -e "$journal" ] || mv "$journal" "$work/journal.kept"
mkfifo "$journal"
virsh_calls=$(wc -l <"$host/state/virsh.log")
record=$(run_plan "$plan")
check "a journal that is no regular file" \
  "failed: The image sets' journal $journal is not a regular file. Move it away; the next run starts a new one." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "... is refused before the machine is read" "$virsh_calls" "$(wc -l <"$host/state/virsh.log")"
rm "$journal"
[ ! -e "$work/journal.kept" ] || mv "$work/journal.kept" "$journal"

# To a folder on a server: a kill during the copy leaves a cut set, which the next run removes
# before it counts the runs it keeps.
server_folder="images-$RANDOM$RANDOM"
server_dest="$host/home/kelimg-sudo/$server_folder"
trap 'rm -rf "$server_dest"; remove_work' EXIT
server_source=$(image_source kvm "$sudo_user" '["web"]')
spec=$(jq -cn --arg c "$sudo_user" --arg p "$server_folder" --argjson s "$server_source" --argjson m "$manual" \
  '{name:"Web to the server",source:$s,targets:[{destination:{kind:"connection",connection_id:$c,path:$p},schedule:$m,keep:2}]}')
server_plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "to a server" completed "$(run_plan "$server_plan" | jq -r .status)"
good=$(ls "$server_dest/web")
killed_copy "$server_plan" "$server_dest/web" "$good"
check "a kill during the copy to a server leaves a cut set" "1" "$(ls "$server_dest/web" | grep -cx "$cut")"
sleep 1
record=$(run_plan "$server_plan")
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
check "the next run to the server removes the cut set and keeps the good one" "$good $stamp" \
  "$(ls "$server_dest/web" | tr '\n' ' ' | sed 's/ $//')"
check "... and expires no run" "" "$(jq -r .message <<<"$record" | grep -o 'Removed [0-9]* older.*' || true)"

# Two plans of one machine take turns: the second waits while the first runs on its overlays.
snapshots_taken() { grep snapshot-create-as "$host/state/virsh.log" | grep -vc -- --quiesce || true; }
hold_on_overlays() {  # hold_on_overlays PLAN: runs PLAN, held while web runs on its overlays
  held_run "$1"
  snapshots=$(snapshots_taken)
}
waits_for_web() {  # waits_for_web PLAN: "ok" once PLAN waits for the turn of web
  wait_for 20 sync_list_jobs '{}' "[.[] | select(.id == \"$1\") | .running[].progress.phase] == [\"Waiting for another backup of web\"]" >/dev/null && echo ok
}
hold_on_overlays "$plan"
call sync_run_job "{\"id\":\"$server_plan\"}" >/dev/null
check "the second plan of a machine waits" "ok" "$(waits_for_web "$server_plan")"
sleep 1
check "... and takes no snapshot meanwhile" "$snapshots" "$(snapshots_taken)"
call sync_cancel_run "{\"id\":\"$server_plan\"}" >/dev/null
check "a cancel while it waits ends it at once" "cancelled: Cancelled before it started." \
  "$(wait_for 10 sync_list_history "{\"jobId\":\"$server_plan\"}" '.[0].status != "running"' | jq -r '.[0].status + ": " + .[0].message')"
call sync_run_job "{\"id\":\"$server_plan\"}" >/dev/null
check "... and the next waits again" "ok" "$(waits_for_web "$server_plan")"
rm -f "$host/state/hold-snapshot" "$host/state/held-snapshot"
check "the first plan, then" completed "$(last_record | jq -r .status)"
check "... the second" completed "$(wait_for 120 sync_list_history "{\"jobId\":\"$server_plan\"}" '.[0].status != "running"' | jq -r '.[0].status')"
check "... each with its own snapshot" "$((snapshots + 1))" "$(snapshots_taken)"
check "... the machine back on its disks" "" "$(ls "$host/state" | grep overlay || true)"

# Through a second connection to the same server, its address written another way, a plan of the
# machine waits for the turn as well: the server is known by its host key.
other_address=$(connection kelimg-sudo localhost)
spec=$(jq -cn --argjson s "$(image_source kvm "$other_address" '["web"]')" --arg d "$dest" --argjson m "$manual" \
  '{name:"Web through localhost",source:$s,targets:[{destination:{kind:"local",path:$d},schedule:$m,keep:2}]}')
other_plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
waits_through_other() {  # waits_through_other WHAT: the other plan waits while the first is on its overlays
  hold_on_overlays "$plan"
  call sync_run_job "{\"id\":\"$other_plan\"}" >/dev/null
  check "a plan through $1 waits" "ok" "$(waits_for_web "$other_plan")"
  sleep 1
  check "... and takes no snapshot meanwhile" "$snapshots" "$(snapshots_taken)"
  rm -f "$host/state/hold-snapshot" "$host/state/held-snapshot"
  check "the first plan, then" completed "$(last_record | jq -r .status)"
  check "... the one through $1" completed \
    "$(wait_for 120 sync_list_history "{\"jobId\":\"$other_plan\"}" '.[0].status != "running"' | jq -r '.[0].status')"
  check "... the machine back on its disks" "" "$(ls "$host/state" | grep overlay || true)"
}
waits_through_other "another address of the server"
# The same connection as if saved when the server showed one more host key, so that another key is its
# strongest: the plan waits on the key both recorded.
close_session
extra="127.0.0.1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA++++++++++++++++++++++++++++++++++++++++++"
jq -c --arg id "$other_address" --arg k "$extra" \
  '(.connections[] | select(.id == $id) | .kind.host_keys) |= ($k + "\n" + .)' "$data/sync.json" >"$work/sync.json"
mv "$work/sync.json" "$data/sync.json"
open_session
waits_through_other "a connection with another key set"

# A volume on a host without qemu-img is packed here.
volume_source=$(image_source lvm "$noqemu_user" '["vg0/root"]')
plan=$(image_plan "Volume" "$volume_source" 3)
record=$(run_plan "$plan")
check "lvm run packed here" "vg0/root was packed on this computer (no qemu-img on the server)." \
  "$(jq -r .message <<<"$record" | grep -o 'vg0/root was packed.*')"
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
check "lvm image equals the volume" "0" \
  "$(qemu-img compare -q "$host/disks/vg0-root.img" "$dest/vg0-root/$stamp/vg0-root.qcow2"; echo $?)"
check "lvm snapshot removed" "1" "$(grep -c '^lvremove' "$host/state/lvm.log" | awk '{print ($1 >= 1)}')"
# Packed on the server through the rule the plan editor offers: nothing is left there.
snapshots_here() { for l in /dev/vg0/root-kel*; do [ "$(readlink "$l")" = "$host/disks/vg0-root.img" ] && basename "$l"; done; true; }
volume_source=$(image_source lvm "$lvm_user" '["vg0/root"]')
temp=$(jq -r .temp_dir <<<"$volume_source")
plan=$(image_plan "Volume on its server" "$volume_source" 3)
record=$(run_plan "$plan")
check "lvm run packed on the server" "completed: Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record" | sed 's/Packed and copied 1 image set(s) ([^)]*). //')"
check "... leaves no run folder on the server" "" "$(ls "$temp")"
check "... nor a snapshot" "" "$(snapshots_here)"
# A kill while the snapshot exists: the next run removes it before it takes its own.
touch "$host/state/hold-lvcreate"
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_file "$host/state/held-lvcreate"
kill_session
rm -f "$host/state/hold-lvcreate" "$host/state/held-lvcreate"
left=$(cd /dev/vg0 && ls -d root-kel*)
check "killed with its snapshot made" "1" "$(wc -w <<<"$left")"
# The connection's address is edited meanwhile: the server, and what the killed run left there, stay known.
check "the address edited" "$noqemu_user" "$(connection kelimg-noqemu localhost "$noqemu_user")"
# And the plan's connection as if saved again when the server showed one more key, its strongest now.
close_session
jq -c --arg id "$lvm_user" --arg k "$extra" \
  '(.connections[] | select(.id == $id) | .kind.host_keys) |= ($k + "\n" + .)' "$data/sync.json" >"$work/sync.json"
mv "$work/sync.json" "$data/sync.json"
open_session
# The user's own snapshot and folder, named like ours, are not the killed run's.
users_folder="$(jq -r .temp_dir <<<"$volume_source")/kel-data-ABCDEF123456"
mkdir -p "$users_folder" && echo mine >"$users_folder/notes"
ln -s "$host/disks/vg0-root.img" /dev/vg0/root-kelbackup01
sleep 1
record=$(run_plan "$plan")
check "the run after the kill removes the snapshot" \
  "Removed the snapshot vg0/$left on the server, which an interrupted earlier run left behind." \
  "$(jq -r .message <<<"$record" | grep -o 'Removed the snapshot [^.]*\.')"
check "... and no snapshot of ours is left" "root-kelbackup01" "$(ls /dev/vg0 2>/dev/null | grep root-kel || true)"
check "... nor removes the user's folder" "mine" "$(cat "$users_folder/notes" 2>/dev/null || true)"
check "... nor leaves a run folder of ours" "kel-data-ABCDEF123456" "$(ls "$temp")"
rm -f /dev/vg0/root-kelbackup01
# Through a login shell of each kind, with sudo that asks for the password: a listing, and a run whose
# temporary folder is made anew; no program the server starts has the password as an argument, and a
# restricted login shell is refused with one sentence.
dest="$work/shells-dest"
mkdir -p "$dest"
for user in kelimg-pw kelimg-dash kelimg-mksh kelimg-zsh kelimg-fish kelimg-tcsh; do
  shell_user=$(connection "$user")
  check "$user lists" '["web","db"]' \
    "$(call sync_list_machines "{\"source\":$(image_source kvm "$shell_user" '[]')}" | jq -c 'map(.name)')"
  source_json=$(image_source kvm "$shell_user" '["web"]')
  record=$(run_plan "$(image_plan "Web through $user" "$source_json" 1)")
  check "$user runs into a new temporary folder" "completed" "$(jq -r .status <<<"$record")"
  check "$user leaves nothing in it" "" "$(ls "$(jq -r .temp_dir <<<"$source_json")")"
done
execs="$host/state/execs.log"
check "the server started sudo for them" "yes" "$(grep -q '"sudo", "-A"' "$execs" && echo yes || echo no)"
check "no program had the password as an argument" "0" "$(grep -cF -- "$IMAGE_HOST_PASSWORD" "$execs" || true)"
restricted="The login shell of kelimg-rbash on 127.0.0.1 is restricted and cannot run the backup's commands; give that user a shell such as /bin/bash."
rbash_user=$(connection kelimg-rbash)
check "a restricted shell's listing" "\"$restricted\"" \
  "$(call sync_list_machines "{\"source\":$(image_source kvm "$rbash_user" '[]')}")"
record=$(run_plan "$(image_plan "Web through rbash" "$(image_source kvm "$rbash_user" '["web"]')" 1)")
check "a restricted shell's run" "failed: $restricted" "$(jq -r '.status + ": " + .message' <<<"$record")"

# OpenStack instances from a small cloud of our own on 127.0.0.1.
# (Without the session's descriptors: kel-invoke ends when the script closes them.)
python3 "$KEL_SOURCE_DIR/tests/peers/openstack-api" "$work/cloud-port" 7>&- 8<&- &
cloud_pid=$!
trap 'kill "$cloud_pid" 2>/dev/null || true; rm -rf "$server_dest"; remove_work' EXIT
for _ in $(seq 1 100); do [ -f "$work/cloud-port" ] && break; sleep 0.05; done
cloud="http://127.0.0.1:$(cat "$work/cloud-port")"
cloud_source=$(jq -cn --arg a "$cloud/identity" \
  '{kind:"image",platform:"openstack",auth_url:$a,credential_id:"cred-1",region:"one",machines:["web","twin"]}')
check "openstack without a secret" '"Enter the application credential secret."' \
  "$(call sync_list_machines "{\"source\":$cloud_source}")"
check "openstack instances" '{"name":"web","detail":"active"}' \
  "$(call sync_list_machines "{\"source\":$cloud_source,\"secret\":\"s3cret\"}" | jq -c '.[0]')"
dest="$work/cloud-dest"
mkdir -p "$dest"
spec=$(jq -cn --arg d "$dest" --argjson s "$cloud_source" --argjson m "$manual" \
  '{name:"Cloud",source:$s,targets:[{destination:{kind:"local",path:$d},schedule:$m}]}')
plan=$(call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"s3cret\"}" | jq -r .id)
record=$(run_plan "$plan")
check "openstack run" "warning" "$(jq -r .status <<<"$record")"
check "openstack message" \
  "Verified. web: the raw snapshot was packed as compressed qcow2. Not backed up: twin: 2 instances are named twin. Use the instance ID instead." \
  "$(jq -r .message <<<"$record" | sed 's/^Packed and copied 1 image set(s) ([^)]*). //')"
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
check "openstack set" "SHA256SUMS web.qcow2" "$(ls "$dest/web/$stamp" | tr '\n' ' ' | sed 's/ $//')"
check "openstack temporary images deleted" "[]" "$(curl -s "$cloud/__images")"
kill "$cloud_pid"
close_session
finish
