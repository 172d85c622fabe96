#!/usr/bin/env bash
# Encrypted backups into a bucket folder of the S3 test server through
# kel-invoke: a new repository there, its snapshot listed and restored, and a
# bucket folder that already holds other objects.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
manual='{"kind":"manual"}'

pid=$(add_rgw_profile)
bucket_plan() {  # bucket_plan BUCKET PREFIX -> plan id of an encrypted backup of the source into it
  local spec
  spec=$(plan_spec "Into $1/$2" "" "$manual" "/unused" | jq -c --arg p "$pid" --arg b "$1" --arg x "$2" \
    '.targets[0].destination = {kind:"storage",profile_id:$p,bucket:$b,prefix:$x} | .targets[0].engine = "encrypted"')
  call sync_save_job "{\"spec\":$spec}" | jq -r .id
}
run_plan() { finished_run "$1" 120; }
printf 'new a' >"$work/source/a"
printf 'new bb' >"$work/source/b"
bucket=$(unique_bucket encrypted)
s3api create-bucket --bucket "$bucket" >/dev/null
printf 'x' >"$work/body"
s3api put-object --bucket "$bucket" --key used/x --body "$work/body" >/dev/null

open_session
record=$(run_plan "$(bucket_plan "$bucket" enc/)")
check "first run" "completed" "$(jq -r .status <<<"$record")"
check "first run message" "Snapshot ID saved: 2 files new and 0 files changed (SIZE of new data after deduplication and compression). Verified." \
  "$(jq -r .message <<<"$record" | sed -E 's/^Snapshot [0-9a-f]{8} /Snapshot ID /; s/\(([0-9.]+ (B|KB))/(SIZE/')"
check "repository in the folder" config \
  "$(s3api list-objects-v2 --bucket "$bucket" --prefix enc/config | jq -r '.Contents[0].Key | ltrimstr("enc/")')"

repository=$(call backup_list_repositories | jq -r '.[0].id')
snapshot=$(call backup_list_snapshots "{\"repositoryId\":\"$repository\"}" | jq -r '.[0].id')
run=$(call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$snapshot" --arg t "$work/restored" \
  '{request:{repository_id:$r,snapshot_id:$s,target:$t}}')" | jq -r .)
record=$(wait_for 120 sync_list_history '{}' "map(select(.id == \"$run\"))[0].status != \"running\"" |
  jq -c "map(select(.id == \"$run\"))[0]")
check "whole snapshot restored" "completed new a" \
  "$(jq -r .status <<<"$record") $(cat "$work/restored$work/source/a")"

record=$(run_plan "$(bucket_plan "$bucket" used/)")
check "folder with other objects" "failed: The folder $bucket/used/ already holds files. Choose an empty folder for a new encrypted backup." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
close_session
finish
