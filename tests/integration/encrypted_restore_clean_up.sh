#!/usr/bin/env bash
# A restore asked for while a run's clean-up (forget --prune) of the same encrypted backup
# is under way: it waits for that run, holding no run slot, and ends on what the clean-up left.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
manual='{"kind":"manual"}'
mkdir "$work/repo" "$work/copies"
# Every file new each time, in packs of 4 MiB: the clean-up deletes every pack of the older snapshot.
fill_source() { for n in $(seq 1 16); do head -c 4194304 /dev/urandom >"$work/source/f$n.bin"; done; }
fill_source

# The real engine. Its clean-up holds until the test lets it go; a restore that runs beside a held
# clean-up stops once it has begun to make folders, before it reads any file's data, and goes on
# once the clean-up has ended.
held_restic="$work/held-restic"
cat >"$held_restic" <<SCRIPT
#!/bin/sh
export RESTIC_PACK_SIZE=4
restic="$(command -v restic)"
case "\$1" in
  forget)
    touch "$work/forget-started"
    n=0
    until [ -e "$work/forget-go" ] || [ \$n -ge 600 ]; do sleep 0.1; n=\$((n + 1)); done
    "\$restic" "\$@"; status=\$?
    touch "$work/forget-done"
    exit \$status ;;
  restore)
    if [ -e "$work/forget-started" ] && [ ! -e "$work/forget-done" ]; then
      target=; previous=
      for arg; do [ "\$previous" = --target ] && target=\$arg; previous=\$arg; done
      "\$restic" "\$@" & engine=\$!
      until [ -n "\$(ls -A "\$target" 2>/dev/null)" ] || ! kill -0 \$engine 2>/dev/null; do sleep 0.01; done
      kill -STOP \$engine 2>/dev/null
      until [ -e "$work/forget-done" ]; do sleep 0.1; done
      kill -CONT \$engine 2>/dev/null
      wait \$engine; exit \$?
    fi ;;
esac
exec "\$restic" "\$@"
SCRIPT
chmod 755 "$held_restic"
KEL_RESTIC=$held_restic open_session

spec=$(jq -nc --arg src "$work/source" --arg p "$work/repo" --argjson s "$manual" \
  '{name:"Photos",source:{kind:"local",path:$src},targets:[{destination:{kind:"local",path:$p},schedule:$s,engine:"encrypted",retention:{last:1}}]}')
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
touch "$work/forget-go"
record=$(finished_run "$plan" 120)
check "first run" completed "$(jq -r .status <<<"$record")"
older=$(jq -r .snapshot_id <<<"$record")
repository=$(call backup_list_repositories | jq -r '.[0].id')
rm "$work/forget-go" "$work/forget-started" "$work/forget-done"

restore_into() {  # restore_into TARGET -> the run id
  call backup_restore_snapshot "$(jq -nc --arg r "$repository" --arg s "$older" --arg t "$1" \
    '{request:{repository_id:$r,snapshot_id:$s,root:null,target:$t}}')" | jq -r .
}

fill_source
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
until=$((SECONDS + 60))
until [ -e "$work/forget-started" ] || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
restore=$(restore_into "$work/restored")
started=$SECONDS
waiting() { grep -F "\"run_id\":\"$restore\"" "$events" | grep -cF '"phase":"Waiting for another run"'; }
until=$((SECONDS + 10))
until [ "$(waiting)" != 0 ] || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
check "the restore waits for the run's clean-up" 1 "$(waiting)"
# Two run slots: the run holds one, and a restore that waits holds none.
copy=$(call sync_save_job "{\"spec\":$(plan_spec Copies "" "$manual" "$work/copies")}" | jq -r .id)
check "another plan runs meanwhile" completed "$(finished_run "$copy" 30 | jq -r .status)"
second=$(restore_into "$work/second")
call sync_cancel_run "{\"id\":\"$second\"}" >/dev/null
check "a waiting restore is cancelled at once" "cancelled: Cancelled before it started. []" \
  "$(wait_for 10 sync_list_history '{}' "map(select(.id == \"$second\"))[0].status != \"running\"" |
    jq -r "map(select(.id == \"$second\"))[0] | .status + \": \" + .message") $(ls -A "$work/second" | jq -Rsc 'split("\n") | map(select(. != ""))')"
touch "$work/forget-go"
record=$(wait_for 90 sync_list_history '{}' "map(select(.id == \"$restore\"))[0].status != \"running\"" |
  jq -c "map(select(.id == \"$restore\"))[0]") || true
check "the restore ends soon after the run" true "$([ $((SECONDS - started)) -lt 90 ] && echo true || echo false)"
check "it ends on the snapshot the clean-up removed" "failed: Snapshot ${older:0:8} no longer exists in this encrypted backup; old snapshots are removed past the retention policy. Choose another snapshot. []" \
  "$(jq -r '.status + ": " + .message' <<<"$record") $(ls -A "$work/restored" | jq -Rsc 'split("\n") | map(select(. != ""))')"
call sync_cancel_run "{\"id\":\"$restore\"}" >/dev/null  # one still going would hold the session open
check "the run completed" completed "$(wait_for 60 sync_list_history "{\"jobId\":\"$plan\"}" '.[0].status != "running"' | jq -r '.[0].status')"
close_session
finish
