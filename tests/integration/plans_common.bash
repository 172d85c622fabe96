# Helpers for the backup plan scripts (sourced after common.bash).
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"
events="$work/events"
mkdir -p "$data" "$work/source"

# One kel-invoke session reading commands from standard input, answered one line each.
# (Plain descriptors on FIFOs, not a coprocess: command substitutions must reach them.)
open_session() {
  rm -f "$work/to_kel" "$work/from_kel"
  mkfifo "$work/to_kel" "$work/from_kel"
  "$invoke" --data-dir "$data" --events "$events" --script - <"$work/to_kel" >"$work/from_kel" &
  session_pid=$!
  exec 7>"$work/to_kel" 8<"$work/from_kel"
}
close_session() {
  exec 7>&- 8<&-
  wait "$session_pid" || true
}
call() {  # call COMMAND [JSON] -> the answer line
  echo "$1 ${2:-{\}}" >&7
  local line
  IFS= read -r line <&8
  printf '%s' "$line"
}
# wait_for SECONDS COMMAND JSON JQ: until jq -e JQ holds for the answer
wait_for() {
  local until=$((SECONDS + $1)) answer
  while [ "$SECONDS" -lt "$until" ]; do
    answer=$(call "$2" "$3")
    if jq -e "$4" >/dev/null <<<"$answer"; then printf '%s' "$answer"; return 0; fi
    sleep 0.2
  done
  printf '%s' "$answer"
  return 1
}
# finished_run ID SECONDS: runs the plan and answers its record once the run has ended
finished_run() {
  local before
  before=$(call sync_list_history "{\"jobId\":\"$1\"}" | jq length)
  call sync_run_job "{\"id\":\"$1\"}" >/dev/null
  wait_for "$2" sync_list_history "{\"jobId\":\"$1\"}" \
    "length > $before and .[0].status != \"running\" and .[0].status != \"waiting\"" | jq -c '.[0]'
}
# fake_pg_dump DIR TEXT: a pg_dump in DIR/bin (for KEL_DBTOOLS_DIR=DIR) whose every dump holds TEXT
fake_pg_dump() {
  mkdir -p "$1/bin"
  cat >"$1/bin/pg_dump" <<EOF
#!/usr/bin/env bash
[ "\$1" = --version ] && { echo "pg_dump (PostgreSQL) 15.18"; exit 0; }
while [ \$# -gt 0 ]; do [ "\$1" = -f ] && echo "$2" >"\$2"; shift; done
EOF
  chmod +x "$1/bin/pg_dump"
}
# counting_rclone -> an rclone that notes each subcommand it runs in $work/rclone-steps (for KEL_RCLONE)
counting_rclone() {
  cat >"$work/counting-rclone" <<SCRIPT
#!/bin/sh
echo "\$5" >>"$work/rclone-steps"  # after --config FILE --cache-dir FOLDER
exec "$(command -v rclone)" "\$@"
SCRIPT
  chmod 755 "$work/counting-rclone"
  echo "$work/counting-rclone"
}
# rclone_steps PLAN -> "status: the rclone subcommands of one run of the plan"
rclone_steps() {
  local record
  rm -f "$work/rclone-steps"
  record=$(finished_run "$1" 90)
  echo "$(jq -r .status <<<"$record"): $(tr '\n' ' ' <"$work/rclone-steps" | sed 's/ $//')"
}
# plan_spec NAME BEFORE_COMMAND SCHEDULE DESTINATION... -> a JobSpec
plan_spec() {
  local name=$1 before=$2 schedule=$3; shift 3
  local targets
  targets=$(for path in "$@"; do
    jq -nc --arg p "$path" --argjson s "$schedule" '{destination:{kind:"local",path:$p},schedule:$s}'
  done | jq -sc .)
  jq -nc --arg n "$name" --arg b "$before" --arg src "$work/source" --argjson t "$targets" \
    '{name:$n,source:{kind:"local",path:$src},targets:$t,before_command:$b}'
}
missing_sentence() {
  echo "Folder $1 is not available. If it is on a USB or external drive, connect the drive; the plan runs again at its next time."
}
