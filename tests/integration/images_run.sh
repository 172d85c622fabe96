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

# rclone through a wrapper whose copies fail while "$work/copy-fails" exists
# (its first four arguments name the configuration and cache folders).
cat >"$work/rclone" <<WRAP
#!/bin/bash
if [ "\$5" = copy ] && [ -f "$work/copy-fails" ]; then
  echo '{"level":"error","msg":"Failed to copy: no space left on device"}' >&2; exit 1
fi
exec $(command -v rclone) "\$@"
WRAP
chmod 755 "$work/rclone"
export KEL_RCLONE="$work/rclone"

open_session
connection() {  # connection USER -> id of a saved SFTP connection with its recorded host key
  local input
  input=$(jq -cn --argjson p "$IMAGE_HOST_PORT" --arg u "$1" --arg s "$IMAGE_HOST_PASSWORD" \
    '{name:("host " + $u),kind:{type:"sftp",host:"127.0.0.1",port:$p,user:$u},secret:$s}')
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
kvm=$(image_source kvm "$sudo_user" '[]')
check "kvm machines" '[{"name":"web","detail":"running"},{"name":"db","detail":"shut off"}]' \
  "$(call sync_list_machines "{\"source\":$kvm,\"secret\":\"ignored\"}")"
check "lvm volumes without snapshots" '[{"name":"vg0/root","detail":"20.00g"}]' \
  "$(call sync_list_machines "{\"source\":$(image_source lvm "$sudo_user" '[]')}")"

# A running machine: packed through overlays that are merged back, copied and verified.
source_json=$(image_source kvm "$sudo_user" '["web"]')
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

# A volume on a host without qemu-img is packed here.
plan=$(image_plan "Volume" "$(image_source lvm "$noqemu_user" '["vg0/root"]')" 3)
record=$(run_plan "$plan")
check "lvm run packed here" "vg0/root was packed on this computer (no qemu-img on the server)." \
  "$(jq -r .message <<<"$record" | grep -o 'vg0/root was packed.*')"
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%dT%H%M%SZ)
check "lvm image equals the volume" "0" \
  "$(qemu-img compare -q "$host/disks/vg0-root.img" "$dest/vg0-root/$stamp/vg0-root.qcow2"; echo $?)"
check "lvm snapshot removed" "1" "$(grep -c '^lvremove' "$host/state/lvm.log" | awk '{print ($1 >= 1)}')"
# OpenStack instances from a small cloud of our own on 127.0.0.1.
# (Without the session's descriptors: kel-invoke ends when the script closes them.)
python3 "$KEL_SOURCE_DIR/tests/peers/openstack-api" "$work/cloud-port" 7>&- 8<&- &
cloud_pid=$!
trap 'kill "$cloud_pid" 2>/dev/null || true; remove_work' EXIT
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
