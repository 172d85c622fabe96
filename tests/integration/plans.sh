#!/usr/bin/env bash
# Backup plans driven through kel-invoke: engine status, runs with a command
# to run first (skipped, failed, cancelled, a helper left in the background),
# run slots and the refusals while a plan runs.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
daily='{"kind":"daily","hour":2,"minute":30}'

# Where secrets are kept depends on the session's keyring: keychain_secret_service.sh checks it.
check "engine status" \
  '{"available":true,"version":"rclone v1.60.1-DEV","error":null,"encrypted_available":true,"encrypted_version":"restic 0.14.0","own_onedrive_app":false,"own_google_app":false}' \
  "$("$invoke" --data-dir "$data" sync_engine_status | jq -c 'del(.secrets_file)')"
check "engine status without rclone" \
  '"The sync engine (rclone) is missing from this installation. Reinstall K-EL Secure Data."' \
  "$(env -u KEL_RCLONE -u KEL_RESTIC PATH=/nonexistent "$invoke" --data-dir "$data" sync_engine_status | jq -c .error)"

open_session

# Three destinations, two run slots: two prepare while the third waits.
spec=$(plan_spec "Three" "sleep 3" "$daily" "$work/gone1" "$work/gone2" "$work/gone3")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
ids=$(call sync_run_job "{\"id\":\"$plan\"}")
check "three run ids" 3 "$(jq length <<<"$ids")"
listed=$(wait_for 10 sync_list_jobs '{}' '[.[0].running[].progress | select(. != null)] | length == 2')
check "two preparing, one waiting" '["Preparing","Preparing",null]' \
  "$(jq -c '[.[0].running[].progress | if . == null then null else .phase end] | sort_by(. == null)' <<<"$listed")"
check "records still waiting" '["Waiting to start."]' "$(jq -c '[.[0].targets[].last_run.message] | unique' <<<"$listed")"
history=$(wait_for 20 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 3 and all(.status != "running")')
check "all skipped" '["skipped"]' "$(jq -c '[.[].status] | unique' <<<"$history")"
check "skipped message names the folder" "$(missing_sentence "$work/gone2")" \
  "$(jq -r --arg t "$(jq -r '.[0].spec.targets[1].id' <<<"$listed")" '.[] | select(.target_id == $t) | .message' <<<"$history")"
check "history ids are the answered ids" "$(jq -c 'sort' <<<"$ids")" "$(jq -c '[.[].id] | sort' <<<"$history")"
grep -q '"event":"sync-progress","payload":{"job_id":"'"$plan"'","run_id":"[^"]*","phase":"Preparing","bytes":0' "$events"
check "preparing progress event" 0 $?

# The command to run first fails.
spec=$(plan_spec "Boom" 'echo boom >&2; exit 3' "$daily" "$work/gone4")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
history=$(wait_for 10 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 1 and .[0].status != "running"')
check "failed command" 'failed: The command to run first failed (exit code 3): boom' \
  "$(jq -r '.[0] | .status + ": " + .message' <<<"$history")"
grep -qF '{"notice":"Sync failed","body":"\"Boom\": The command to run first failed (exit code 3): boom"}' "$events"
check "failure notice" 0 $?

# What a run starts holds neither the log file nor the events file open.
spec=$(plan_spec "Descriptors" "ls -l /proc/\$\$/fd >$work/fds" "$daily" "$work/gone9")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_for 10 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 1 and .[0].status != "running"' >/dev/null
check "the command to run first listed its files" 1 "$(grep -c ' 0 -> ' "$work/fds" || true)"
check "no log or events file in the command" "" "$(grep -e "$events" -e "$data/logs/" "$work/fds" || true)"

# A helper that the command to run first leaves in the background lives on after it exits.
mkdir -p "$work/dest"
spec=$(plan_spec "Helper" "(sleep 2; touch $work/done) >/dev/null 2>&1 &" "$daily" "$work/dest")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "a run with a helper in the background" completed "$(finished_run "$plan" 60 | jq -r .status)"
until=$((SECONDS + 10))
until [ -e "$work/done" ] || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
check "the helper of the command to run first finished its work" yes "$([ -e "$work/done" ] && echo yes || echo no)"

# Cancelled while the command sleeps, and before it started.
spec=$(plan_spec "Long" 'sleep 60.25; echo late' "$daily" "$work/gone5" "$work/gone6" "$work/gone7")
saved=$(call sync_save_job "{\"spec\":$spec}")
plan=$(jq -r .id <<<"$saved")
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_for 10 sync_list_jobs '{}' '[.[] | .running[].progress | select(. != null)] | length == 2' >/dev/null
check "saving while it runs" '"Wait for the current run to finish before editing this plan."' \
  "$(call sync_save_job "{\"id\":\"$plan\",\"spec\":$(jq -c .spec <<<"$saved")}")"
check "deleting while it runs" '"Cancel the current run before deleting this plan."' \
  "$(call sync_delete_job "{\"id\":\"$plan\"}")"
check "cancel by plan id" null "$(call sync_cancel_run "{\"id\":\"$plan\"}")"
history=$(wait_for 20 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 3 and all(.status == "cancelled")')
check "cancel messages" '["Cancelled before it started.","Cancelled while running the command to run first.","Cancelled while running the command to run first."]' \
  "$(jq -c '[.[].message] | sort' <<<"$history")"
check "no sleep left behind" "" "$(pgrep -f '^sleep 60\.25$' || true)"
check "cancelling again" '"This run has already finished."' "$(call sync_cancel_run "{\"id\":\"$plan\"}")"

spec=$(plan_spec "Manual" "" '{"kind":"manual"}' "$work/gone8")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
check "enabling an all-manual plan" '"This plan has no schedule. Edit it to add one."' \
  "$(call sync_set_job_enabled "{\"id\":\"$plan\",\"enabled\":true}")"
close_session

# The application killed while the command to run first runs: nothing the command started lives on.
open_session
marker="60.$$"
spec=$(plan_spec "Killed" "sleep $marker; echo done" "$daily" "$work/gone10")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
until=$((SECONDS + 10))
until pgrep -fx "sleep $marker" >/dev/null || [ "$SECONDS" -ge "$until" ]; do sleep 0.1; done
check "the command's child runs" 1 "$(pgrep -fxc "sleep $marker")"
kill -9 "$session_pid"
close_session 2>/dev/null
until=$((SECONDS + 5))
while pgrep -fx "sleep $marker" >/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
check "no child of the command outlives the application" "" "$(pgrep -fx "sleep $marker" || true)"
finish
