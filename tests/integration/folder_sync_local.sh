#!/usr/bin/env bash
# Folder-sync backups between local folders through kel-invoke: a mirror with
# its archive folder and check, a run with nothing to do, a mass deletion that
# the guard stops until it is approved, a source that is not there, and runs
# cut mid-file by a cancel, a kill of rclone and a kill of the application.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
manual='{"kind":"manual"}'
dest="$work/dest"
mkdir -p "$dest"
printf 'new a' >"$work/source/a"
printf 'new bb' >"$work/source/b"
printf 'old b' >"$dest/b"
printf 'old c' >"$dest/c"
chmod 600 "$work/source/a"
chmod 640 "$work/source/b"

open_session
spec=$(plan_spec "Mirror" "" "$manual" "$dest" | jq -c '.targets[0].mode = "mirror"')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
run_once() {  # run_once -> the plan's newest finished record
  call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
  wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]'
}

record=$(run_once)
stamp=$(ls "$dest/.kel-archive")
check "mirror message" \
  "completed: Copied 2 files (11 B). 2 replaced or deleted file(s) kept in .kel-archive/$stamp for 30 days. Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "counters" '[2,11,2,0,0]' \
  "$(jq -c '[.copied_files, .copied_bytes, .archived_files, .deleted_files, .verify_mismatches]' <<<"$record")"
check "destination is the source" "a=new a b=new bb" "$(cd "$dest" && for f in *; do printf '%s=%s ' "$f" "$(cat "$f")"; done | sed 's/ $//')"
check "archive keeps the old files" "b=old b c=old c" \
  "$(cd "$dest/.kel-archive/$stamp" && for f in *; do printf '%s=%s ' "$f" "$(cat "$f")"; done | sed 's/ $//')"
check "the copies keep their modes" "600 640" "$(stat -c %a "$dest/a" "$dest/b" | xargs)"
check "stamp is the run's start" "$(date -u -d "@$(jq -r .started_at <<<"$record")" +%Y-%m-%d_%H%M%S)" "$stamp"
grep -q '"event":"sync-progress","payload":{"job_id":"'"$plan"'","run_id":"[^"]*","phase":"Verifying"' "$events"
check "verifying progress" 0 $?

record=$(run_once)
check "second run" "completed: Nothing to copy: the destination already matches." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"

# An emptied source would delete everything: stopped until approved.
rm "$work/source/a" "$work/source/b"
record=$(run_once)
check "blocked" "blocked: Stopped before writing anything: the planned changes look like ransomware or a mass deletion. Review them, then continue only if they are yours." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "nothing written" "a b" "$(ls "$dest" | tr '\n' ' ' | sed 's/ $//')"
check "report kept with the destination" true \
  "$(call sync_list_jobs | jq '.[0].targets[0].blocked.report.blocked')"
call sync_approve_blocked "{\"id\":\"$plan\",\"targetId\":\"$(jq -r .target_id <<<"$record")\"}" >/dev/null
record=$(wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]')
check "approved run" "approved completed 2" "$(jq -r '[.trigger, .status, .archived_files] | join(" ")' <<<"$record")"
check "approved message" "Copied 0 files (0 B). 2 replaced or deleted file(s) kept in .kel-archive/STAMP for 30 days." \
  "$(jq -r '.message' <<<"$record" | sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}/STAMP/')"
check "destination emptied" "" "$(ls "$dest")"

# A source folder on a drive that is gone.
rmdir "$work/source"
record=$(run_once)
check "missing source" "skipped: $(missing_sentence "$work/source")" "$(jq -r '.status + ": " + .message' <<<"$record")"

# Folders keep others out as their source folders do, in copy and mirror plans alike: one a run makes
# is closed from the start, one an older copy made open is closed, a linked folder's target is not touched.
modes_src="$work/modes-src" outside="$work/outside"
mkdir -p "$modes_src/private/deep" "$modes_src/shared" "$outside"
printf 'tax' >"$modes_src/private/tax-2025.pdf"
printf 'deep' >"$modes_src/private/deep/notes"
printf 'doc' >"$modes_src/shared/doc"
chmod 644 "$modes_src"/private/tax-2025.pdf "$modes_src"/shared/doc
chmod 700 "$modes_src/private"
chmod 750 "$modes_src/shared"
chmod 755 "$outside"
folder_modes() { (cd "$1" && stat -c %a private private/deep shared | xargs); }
for mode in copy mirror; do
  modes_dst="$work/modes-$mode"
  mkdir -p "$modes_dst/shared" && chmod 777 "$modes_dst/shared"
  spec=$(plan_spec "Modes $mode" "" "$manual" "$modes_dst" | jq -c --arg src "$modes_src" --arg m "$mode" \
    '.source.path = $src | .targets[0].mode = $m')
  plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
  record=$(finished_run "$plan" 60)
  check "$mode: folders as closed as their sources" "completed 700 755 750" \
    "$(jq -r .status <<<"$record") $(folder_modes "$modes_dst")"
  # An open folder of an older copy closes even when there is nothing to copy.
  chmod 755 "$modes_dst/private"
  record=$(finished_run "$plan" 60)
  check "$mode: an opened folder closes again" "Nothing to copy: the destination already matches. 700" \
    "$(jq -r .message <<<"$record") $(stat -c %a "$modes_dst/private")"
done
# A destination folder that is a link: its target keeps its mode.
link_src="$work/modes-link-src" link_dst="$work/modes-link"
mkdir -p "$link_src/linked" "$link_dst" && printf 'in' >"$link_src/linked/in" && chmod 700 "$link_src/linked"
ln -s "$outside" "$link_dst/linked"
spec=$(plan_spec "Modes link" "" "$manual" "$link_dst" | jq -c --arg src "$link_src" '.source.path = $src')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
finished_run "$plan" 60 >/dev/null
check "a linked folder's target keeps its mode" 755 "$(stat -c %a "$outside")"
# A folder the copy is still filling is closed while it fills.
mkdir -m 700 "$modes_src/slow"
head -c 786432 /dev/zero >"$modes_src/slow/large.bin"
modes_dst="$work/modes-slow" && mkdir "$modes_dst"
spec=$(plan_spec "Modes slow" "" "$manual" "$modes_dst" | jq -c --arg src "$modes_src" \
  '.source.path = $src | .targets[0].bandwidth_kib = 64')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
until=$((SECONDS + 30)) && while [ ! -s "$modes_dst/slow/large.bin" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.05; done
check "a folder being filled is closed" 700 "$(stat -c %a "$modes_dst/slow" 2>&1)"
call sync_cancel_run "{\"id\":\"$plan\"}" >/dev/null
wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' >/dev/null
rm -rf "$modes_src/slow"

# rclone writes into a folder in place: a run cut mid-file must leave no cut file under a real name.
cut_src="$work/cut-src" cut_dst="$work/cut-dst"
mkdir -p "$cut_src" "$cut_dst"
head -c 786432 /dev/zero | tr '\0' x >"$cut_src/large.bin"
printf 'small' >"$cut_src/small.txt"
printf 'old large' >"$cut_dst/large.bin"
spec=$(plan_spec "Cut" "" "$manual" "$cut_dst" | jq -c --arg src "$cut_src" \
  '.source.path = $src | .targets[0].mode = "mirror" | .targets[0].bandwidth_kib = 64')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
wait_partial() {  # wait_partial: until rclone has written part of the large file
  local until=$((SECONDS + 30)) size
  while [ "$SECONDS" -lt "$until" ]; do
    size=$(stat -c %s "$cut_dst/large.bin" 2>/dev/null || echo 0)
    if [ "$size" -ge 65536 ] && [ "$size" -lt 786432 ]; then return 0; fi
    sleep 0.1
  done
  echo "FAIL no partial copy of large.bin seen"; return 1
}
complete_only() {  # complete_only: the destination's files that differ from the source's
  (cd "$cut_dst" && for f in *; do cmp -s "$f" "$cut_src/$f" || printf '%s ' "$f"; done)
}
cut_record() { wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -c '.[0]'; }

call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_partial
call sync_cancel_run "{\"id\":\"$plan\"}" >/dev/null
record=$(cut_record)
check "cancelled mid-file" cancelled "$(jq -r .status <<<"$record")"
check "after a cancel: only complete files" "" "$(complete_only)"
cut_stamp=$(ls "$cut_dst/.kel-archive")
check "the archive keeps the real old version" "old large" "$(cat "$cut_dst/.kel-archive/$cut_stamp/large.bin")"

call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_partial
# rclone and the guard that ends its process group with the application.
kill -9 $(pgrep -P "$session_pid")
record=$(cut_record)
check "rclone killed mid-file" failed "$(jq -r .status <<<"$record")"
check "after a kill of rclone: only complete files" "" "$(complete_only)"

call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_partial
engines=$(pgrep -P "$session_pid")
kill -9 "$session_pid" $engines
close_session 2>/dev/null
open_session
record=$(run_once)
check "the run after a kill of the application" "completed: Copied 1 file (768.00 KB). Verified." \
  "$(jq -r '.status + ": " + .message' <<<"$record")"
check "the next archive holds no cut copy" "$cut_stamp" "$(ls "$cut_dst/.kel-archive")"
check "after the rerun: the destination is the source" "" "$(complete_only)"
close_session
check "no configuration of the killed run is left" "" "$(ls "$data/sync-run" | grep '^run-' || true)"

# The rclone steps a run starts: an empty folder and a missing archive need no listing to be known.
KEL_RCLONE=$(counting_rclone) open_session
mkdir "$work/counted" "$work/counted-src" && printf 'one' >"$work/counted-src/one"
spec=$(plan_spec "Counted" "" "$manual" "$work/counted" | jq -c --arg src "$work/counted-src" '.source.path = $src')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "a first run into an empty folder" "completed: lsf copy copy check" "$(rclone_steps "$plan")"
check "a run with nothing to copy" "completed: lsf lsf copy" "$(rclone_steps "$plan")"
printf 'two' >"$work/counted-src/two"
check "a run that adds a file" "completed: lsf lsf copy copy check" "$(rclone_steps "$plan")"
printf 'changed' >"$work/counted-src/one"
check "a run that archives, then expires" "completed: lsf lsf copy copy check lsf" "$(rclone_steps "$plan")"
close_session

# A run ends when its check of the copy ends, however long that takes.
cat >"$work/slow-check-rclone" <<SCRIPT
#!/bin/sh
"$(command -v rclone)" "\$@" || exit
[ "\$5" = check ] && sleep 1.2 && date +%s >"$work/check-ended"
exit 0
SCRIPT
chmod 755 "$work/slow-check-rclone"
KEL_RCLONE="$work/slow-check-rclone" open_session
printf 'three' >"$work/counted-src/three"
record=$(finished_run "$plan" 90)
check "a run's end is stamped after its check" "completed, not before the check's end" \
  "$(jq -r .status <<<"$record"), $([ "$(jq -r .finished_at <<<"$record")" -ge "$(cat "$work/check-ended")" ] && echo "not before" || echo before) the check's end"
close_session
finish
