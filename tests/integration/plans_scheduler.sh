#!/usr/bin/env bash
# The scheduler of a started application: its first pass 45 s after start
# starts a destination just due ("schedule") and one long overdue ("catch_up").
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"

spec=$(plan_spec "Timed" "" '{"kind":"daily","hour":2,"minute":30}' "$work/gone1" "$work/gone2")
plan=$("$invoke" --data-dir "$data" sync_save_job "{\"spec\":$spec}" | jq -r .id)
now=$(date +%s)
jq -c --arg id "$plan" --argjson a $((now - 5)) --argjson b $((now - 700)) \
  '(.jobs[] | select(.id == $id) | .targets) |= [.[0] + {next_run: $a}, .[1] + {next_run: $b}]' \
  "$data/sync.json" > "$work/sync.json"
mv "$work/sync.json" "$data/sync.json"

open_session
history=$(wait_for 70 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 2 and all(.status != "running")') || true
check "both started by the scheduler" '["catch_up","schedule"]' "$(jq -c '[.[].trigger] | sort' <<<"$history")"
check "both skipped on their missing folders" '["skipped"]' "$(jq -c '[.[].status] | unique' <<<"$history")"
close_session
finish
