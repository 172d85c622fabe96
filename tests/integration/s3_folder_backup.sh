#!/usr/bin/env bash
# Folder-sync backups into buckets of the S3 test server through kel-invoke: a
# mirror with its archive folder, a mirror into a versioned bucket, a restore
# as of a moment, the bucket's protection and a bucket that does not exist.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
manual='{"kind":"manual"}'

pid=$(add_rgw_profile)

put() { printf '%s' "$3" >"$work/body"; s3api put-object --bucket "$1" --key "$2" --body "$work/body" >/dev/null; }
get() { s3api get-object --bucket "$1" --key "$2" "$work/got" >/dev/null && cat "$work/got"; }
keys() { s3api list-objects-v2 --bucket "$1" --prefix "$2" | jq -r '[.Contents[]?.Key] | join(" ")'; }
bucket_plan() {  # bucket_plan BUCKET PREFIX -> plan id of a mirror of the source into it
  local spec
  spec=$(plan_spec "Into $1" "" "$manual" "/unused" | jq -c --arg p "$pid" --arg b "$1" --arg x "$2" \
    '.targets[0].destination = {kind:"storage",profile_id:$p,bucket:$b,prefix:$x} | .targets[0].mode = "mirror"')
  call sync_save_job "{\"spec\":$spec}" | jq -r .id
}
run_plan() { finished_run "$1" 90; }
printf 'new a' >"$work/source/a"
printf 'new bb' >"$work/source/b"

plain=$(unique_bucket backup)
versioned=$(unique_bucket backup-versions)
s3api create-bucket --bucket "$plain" >/dev/null
s3api create-bucket --bucket "$versioned" >/dev/null
s3api put-bucket-versioning --bucket "$versioned" --versioning-configuration Status=Enabled
for bucket in "$plain" "$versioned"; do put "$bucket" dest/b 'old b'; put "$bucket" dest/c 'old c'; done
sleep 2
moment=$(date -u +%Y-%m-%dT%H:%M:%SZ)
sleep 2

# Notices give a restore's moment in the window's time zone; records keep UTC.
zone=Asia/Ho_Chi_Minh
local_time() { TZ=$zone date -d "$1" '+%-m/%-d/%Y, %-I:%M:%S %p'; }
# notice_body TITLE -> the body of the last notice of that title, which follows its record at once
notice_body() {
  local body=
  for _ in $(seq 50); do
    body=$(jq -r --arg t "$1" 'select(.notice == $t) | .body' "$events" | tail -n 1)
    [ -n "$body" ] && break
    sleep 0.1
  done
  printf '%s' "$body"
}
TZ=$zone open_session
plan=$(bucket_plan "$plain" dest/)
record=$(run_plan "$plan")
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)
check "mirror into a bucket" \
  "completed: Copied 2 files (11 B). 2 replaced or deleted file(s) kept in .kel-archive/$stamp for 30 days. Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "bucket holds the source and the archive" \
  "dest/.kel-archive/$stamp/b dest/.kel-archive/$stamp/c dest/a dest/b" "$(keys "$plain" dest/)"
check "archived content" "old c new bb" "$(get "$plain" "dest/.kel-archive/$stamp/c") $(get "$plain" dest/b)"
check "second run" "Nothing to copy: the destination already matches." "$(run_plan "$plan" | jq -r .message)"

plan=$(bucket_plan "$versioned" dest/)
record=$(run_plan "$plan")
check "mirror into a versioned bucket" \
  "completed: Copied 2 files (11 B). 2 replaced or deleted file(s) kept as old versions in the bucket. Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "no archive folder in a versioned bucket" "dest/a dest/b" "$(keys "$versioned" dest/)"

# The versioned bucket's folder as it was before the mirror, into another bucket folder.
request=$(jq -cn --arg p "$pid" --arg b "$versioned" --arg pb "$plain" --arg at "$moment" \
  '{profile_id:$p,bucket:$b,prefix:"dest/",at:$at,target:{kind:"storage",profile_id:$p,bucket:$pb,prefix:"restored/"}}')
run_id=$(call sync_restore "{\"request\":$request}" | jq -r .)
record=$(wait_for 90 sync_list_history '{}' "any(.[]; .id == \"$run_id\" and .status != \"running\")" | jq -c --arg id "$run_id" '.[] | select(.id == $id)')
check "restore at a moment" "completed restore: Copied 2 files (10 B) as they were at $moment." \
  "$(jq -r '.status + " " + .trigger + ": " + .message' <<<"$record")"
check "restore name" "Restore $versioned/dest/ at $moment" "$(jq -r .name <<<"$record")"
check "restored content" "restored/b restored/c: old b old c" \
  "$(keys "$plain" restored/): $(get "$plain" restored/b) $(get "$plain" restored/c)"
check "a restore's notice in local time" "Copied 2 files (10 B) as they were at $(local_time "$moment")." \
  "$(notice_body "Restore finished")"
# A bucket without versions holds nothing from before its files were written, and only its current files after.
mkdir "$work/early" "$work/later"
restore_plain() {  # restore_plain MOMENT FOLDER -> the finished record
  local id
  id=$(call sync_restore "{\"request\":$(jq -cn --arg p "$pid" --arg b "$plain" --arg at "$1" --arg to "$2" \
    '{profile_id:$p,bucket:$b,prefix:"dest/",at:$at,target:{kind:"local",path:$to}}')}" | jq -r .)
  wait_for 90 sync_list_history '{}' "any(.[]; .id == \"$id\" and .status != \"running\")" | jq -c --arg id "$id" '.[] | select(.id == $id)'
}
no_versions="The bucket keeps no old versions, so only the files it holds now can be restored, as of a time after they were written."
check "a restore of nothing is a warning" \
  "warning 0: Nothing was restored: no file of $plain/dest/ existed at $moment. $no_versions" \
  "$(restore_plain "$moment" "$work/early" | jq -r '.status + " " + (.copied_files | tostring) + ": " + .message')"
check "a restore's warning notice in local time" \
  "\"Restore $plain/dest/ at $(local_time "$moment")\": Nothing was restored: no file of $plain/dest/ existed at $(local_time "$moment"). $no_versions" \
  "$(notice_body "Restore finished with warnings")"
sleep 1
later=$(date -u +%Y-%m-%dT%H:%M:%SZ)
check "a later moment restores the current files, with a warning" \
  "warning: Copied 2 files (11 B) as they were at $later. $no_versions" \
  "$(restore_plain "$later" "$work/later" | jq -r '.status + ": " + .message')"
check "restore refusals" "[\"Choose a bucket and folder to restore.\",\"Choose a valid date and time.\",\"Folder $work/gone is not available. Connect the drive or choose another folder.\",\"Restore into another folder than the one restored.\"]" \
  "$(for r in "{\"prefix\":\"dest\"}" "{\"at\":\"yesterday\"}" "{\"target\":{\"kind\":\"local\",\"path\":\"$work/gone\"}}" \
        "{\"target\":{\"kind\":\"storage\",\"profile_id\":\"$pid\",\"bucket\":\"$versioned\",\"prefix\":\"dest/x/\"}}"; do
       call sync_restore "{\"request\":$(jq -c ". * $r" <<<"$request")}"; echo; done | jq -sc .)"

check "protection of a versioned bucket" "{\"bucket\":\"$versioned\",\"versioning\":\"Enabled\",\"object_lock\":false}" \
  "$(call sync_bucket_protection "{\"profileId\":\"$pid\",\"bucket\":\"$versioned\"}")"
locked=$(unique_bucket backup-lock)
s3api create-bucket --bucket "$locked" --object-lock-enabled-for-bucket >/dev/null
check "protection with object lock" "{\"bucket\":\"$locked\",\"versioning\":\"Enabled\",\"object_lock\":true}" \
  "$(call sync_bucket_protection "{\"profileId\":\"$pid\",\"bucket\":\"$locked\"}")"

missing=$(unique_bucket backup-missing)
record=$(run_plan "$(bucket_plan "$missing" dest/)")
check "a missing bucket fails its listing" "failed: Listing /$missing/dest failed:" \
  "$(jq -r '.status + ": " + .message' <<<"$record" | cut -d' ' -f1-4)"

# A bucket archives a deleted file by a copy and a deletion: rclone counts both against --max-delete.
many=$(unique_bucket backup-many)
s3api create-bucket --bucket "$many" >/dev/null
mkdir "$work/many"
for i in $(seq -w 1 240); do printf 'file %s' "$i" >"$work/many/f$i"; done
spec=$(plan_spec "Many" "" "$manual" "/unused" | jq -c --arg p "$pid" --arg b "$many" --arg src "$work/many" \
  '.source.path = $src | .targets[0].destination = {kind:"storage",profile_id:$p,bucket:$b,prefix:"m/"} | .targets[0].mode = "mirror"')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "first mirror of 240 files" "completed 240" "$(run_plan "$plan" | jq -r '[.status, .copied_files] | join(" ")')"
rm "$work"/many/f00[1-9] "$work"/many/f01[0-2]
record=$(run_plan "$plan")
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)
check "12 deletions archived" "completed: Copied 0 files (0 B). 12 replaced or deleted file(s) kept in .kel-archive/$stamp for 30 days." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "12 files in the archive, 228 left" "12 228" \
  "$(keys "$many" "m/.kel-archive/$stamp/" | wc -w) $(keys "$many" m/f | wc -w)"
for i in $(seq -w 13 162); do printf "changed %s" "$i" >"$work/many/f$i"; done
rm "$work"/many/f1[7-9][0-9] "$work"/many/f2[0-1][0-9]
record=$(run_plan "$plan")
check "150 replaced and 50 deleted: the guard still blocks" "blocked 150 50" \
  "$(jq -r '[.status, .guard.updated_files, .guard.deleted_files] | join(" ")' <<<"$record")"
call sync_approve_blocked "{\"id\":\"$plan\",\"targetId\":\"$(jq -r .target_id <<<"$record")\"}" >/dev/null
record=$(wait_for 120 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
stamp=$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)
check "approved: 200 archived" "completed: Copied 150 files (1.61 KB). 200 replaced or deleted file(s) kept in .kel-archive/$stamp for 30 days. Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "the bucket is the source" "$(ls "$work/many" | sed 's|^|m/|' | tr '\n' ' ' | sed 's/ $//') 200" \
  "$(keys "$many" m/f) $(keys "$many" "m/.kel-archive/$stamp/" | wc -w)"
close_session

# The rclone steps of runs into a bucket: a new folder needs no listing, a folder never archived into no expiry.
KEL_RCLONE=$(counting_rclone) open_session
counted=$(unique_bucket backup-counted)
s3api create-bucket --bucket "$counted" >/dev/null
mkdir "$work/counted" && printf 'one' >"$work/counted/one"
spec=$(plan_spec "Counted" "" "$manual" "/unused" | jq -c --arg p "$pid" --arg b "$counted" --arg src "$work/counted" \
  '.source.path = $src | .targets[0].destination = {kind:"storage",profile_id:$p,bucket:$b,prefix:"c/"}')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "a first run into a new folder" "completed: lsf copy copy check" "$(rclone_steps "$plan")"
check "a run with nothing to copy" "completed: lsf lsf copy" "$(rclone_steps "$plan")"
printf 'changed' >"$work/counted/one"
check "the first run that archives" "completed: lsf lsf copy copy check" "$(rclone_steps "$plan")"
printf 'changed again' >"$work/counted/one"
check "a run beside an archive expires" "completed: lsf lsf copy copy check lsf" "$(rclone_steps "$plan")"
close_session
finish
