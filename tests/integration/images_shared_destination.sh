#!/usr/bin/env bash
# Two image plans of one machine into one destination (a local folder, then a bucket of the
# S3 test server), as a daily and a weekly plan are: side by side, started in the same second,
# and with one killed during its copy. The destination keeps the newest "keep" verified sets,
# and no run removes a set that another run is copying.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
: "${KEL_IMAGE_HOST_ENV:?run through ctest: the image host is its fixture}"
source "$KEL_IMAGE_HOST_ENV"
host=$IMAGE_HOST_DIR
chmod 755 "$work"

# rclone through a wrapper that holds a copy whose arguments hold the text of "$work/hold" once
# it has copied, until that file goes: the set is whole at the destination but not verified yet.
cat >"$work/rclone" <<WRAP
#!/bin/bash
if [ "\$5" = copy ] && [ -f "$work/hold" ] && [[ "\$*" == *"\$(cat "$work/hold")"* ]]; then
  $(command -v rclone) "\$@"; code=\$?
  : >"$work/held"
  for _ in \$(seq 900); do [ -f "$work/hold" ] || break; sleep 0.1; done
  exit \$code
fi
exec $(command -v rclone) "\$@"
WRAP
chmod 755 "$work/rclone"
export KEL_RCLONE="$work/rclone"

profile=$(add_rgw_profile)
bucket=$(unique_bucket images)
s3api create-bucket --bucket "$bucket" >/dev/null
open_session
input=$(jq -cn --argjson p "$IMAGE_HOST_PORT" --arg s "$IMAGE_HOST_PASSWORD" \
  '{name:"host",kind:{type:"sftp",host:"127.0.0.1",port:$p,user:"kelimg-sudo"},secret:$s}')
connection=$(call sync_save_connection "{\"input\":$input}" | jq -r .id)
temp_a="$host/tmp/a-$RANDOM$RANDOM"
temp_b="$host/tmp/b-$RANDOM$RANDOM"
source_of() {  # source_of TEMP_DIR: the machine db of the image host
  jq -cn --arg c "$connection" --arg t "$1" \
    '{kind:"image",platform:"kvm",connection_id:$c,machines:["db"],temp_dir:$t,sudo:true,snapshot_size:"1G"}'
}
destination() {  # destination KIND ROUND
  if [ "$1" = local ]; then jq -cn --arg d "$work/dest-$2" '{kind:"local",path:$d}'
  else jq -cn --arg p "$profile" --arg b "$bucket" --arg x "round-$2/" '{kind:"storage",profile_id:$p,bucket:$b,prefix:$x}'; fi
}
plan_into() {  # plan_into NAME TEMP_DIR DESTINATION -> plan id, keeping 2 runs
  local spec
  spec=$(jq -cn --arg n "$1" --argjson s "$(source_of "$2")" --argjson d "$3" \
    '{name:$n,source:$s,targets:[{destination:$d,schedule:{kind:"manual"},keep:2}]}')
  call sync_save_job "{\"spec\":$spec}" | jq -r .id
}
round=0
new_round() {  # new_round KIND: a fresh destination, plan $a (copies go on) and plan $b (copies can be held)
  round=$((round + 1))
  kind=$1
  [ "$kind" = local ] && mkdir -p "$work/dest-$round"
  a=$(plan_into "A $round" "$temp_a" "$(destination "$kind" "$round")")
  b=$(plan_into "B $round" "$temp_b" "$(destination "$kind" "$round")")
}
sets() {  # the machine's sets at this round's destination, oldest first
  if [ "$kind" = local ]; then ls "$work/dest-$round/db" 2>/dev/null | xargs
  else s3api list-objects-v2 --bucket "$bucket" --prefix "round-$round/db/" --delimiter / \
    | jq -r '[.CommonPrefixes[]?.Prefix | split("/")[2]] | join(" ")'; fi
}
whole() {  # whole SET...: "yes" when each set holds its image and its checksums match
  local set folder
  for set in "$@"; do
    folder="$work/dest-$round/db/$set"
    if [ "$kind" != local ]; then
      folder="$work/fetched/$round-$set"
      "$aws_cli" --endpoint-url "$S3_ENDPOINT" s3 cp --quiet --recursive "s3://$bucket/round-$round/db/$set/" "$folder"
    fi
    [ -f "$folder/vda.qcow2" ] && (cd "$folder" && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1) || { echo "no: $set"; return; }
  done
  echo yes
}
newest() { tr ' ' '\n' <<<"$1" | grep -vxF -f <(tr ' ' '\n' <<<"$2") | tail -n 1; }  # newest NOW BEFORE: a set new since
start() { call sync_run_job "{\"id\":\"$1\"}" >/dev/null; }
ended() {  # ended PLAN: its last record once it has ended
  wait_for 180 sync_list_history "{\"jobId\":\"$1\"}" '.[0].status != "running" and .[0].status != "waiting"' | jq -c '.[0]'
}
wait_file() { local until=$((SECONDS + 120)); while [ ! -e "$1" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done; }
hold_b() {  # hold_b: starts plan B and waits until its set is copied and held before its check
  printf '%s/' "$temp_b" >"$work/hold"
  rm -f "$work/held"
  start "$b"
  wait_file "$work/held"
}
two_sets_then_b_held() {  # two_sets_then_b_held: A's two sets in $two, then B held with its set in $copying
  finished_run "$a" 180 >/dev/null
  sleep 1
  finished_run "$a" 180 >/dev/null
  two=$(sets)
  sleep 1
  hold_b
  copying=$(newest "$(sets)" "$two")
}
kept_message() { jq -r .message <<<"$1" | grep -o 'Removed [0-9]* older.*' || echo "none removed"; }

for kind in local bucket; do
  # Side by side: A runs while B's set waits for its check.
  new_round "$kind"
  two_sets_then_b_held
  sleep 1
  record=$(finished_run "$a" 180)
  third=$(newest "$(sets)" "$two $copying")
  check "$kind, side by side: A keeps the newest 2 verified sets while B copies" \
    "$(cut -d' ' -f2 <<<"$two") $copying $third" "$(sets)"
  check "... and counts B's set as no run" "Removed 1 older run(s), keeping the newest 2 of each machine." "$(kept_message "$record")"
  rm -f "$work/hold"
  check "... B ends with its set" completed "$(ended "$b" | jq -r .status)"
  check "... the newest 2 are kept, whole" "$copying $third yes" "$(sets) $(whole $copying $third)"

  # Started in the same second: each copies into a folder of its own, and B's cancel removes only its own.
  for _ in 1 2 3; do
    new_round "$kind"
    finished_run "$a" 180 >/dev/null
    first=$(sets)
    sleep 1
    while [ "$(date +%N | cut -c1)" -gt 1 ]; do sleep 0.02; done
    printf '%s/' "$temp_b" >"$work/hold"
    rm -f "$work/held"
    start "$b"
    start "$a"
    wait_file "$work/held"
    record=$(ended "$a")
    same=$(call sync_list_history "{\"jobId\":\"$b\"}" | jq --argjson t "$(jq .started_at <<<"$record")" '.[0].started_at == $t')
    [ "$same" = true ] && break
    echo "note: A and B did not start in one second; again"
    rm -f "$work/hold"
    ended "$b" >/dev/null
  done
  check "$kind, one second: A and B started in it" true "$same"
  check "... A completes" completed "$(jq -r .status <<<"$record")"
  check "... each into a folder of its own" 3 "$(wc -w <<<"$(sets)")"
  # A's set is the new one that the journal does not name as still being copied.
  verified=$(newest "$(sets)" "$first $(jq -r .set "$data/image-sets.journal" | cut -d/ -f2)")
  call sync_cancel_run "{\"id\":\"$b\"}" >/dev/null
  check "... B cancelled" cancelled "$(ended "$b" | jq -r .status)"
  rm -f "$work/hold"
  check "... its cancel leaves A's verified set" "$first $verified yes" "$(sets) $(whole "$verified")"

  # B killed during its copy: A's next run removes B's cut set and counts it as no run.
  new_round "$kind"
  two_sets_then_b_held
  check "$kind, B killed: while it copies" "$two $copying" "$(sets)"
  kill -9 $(pgrep -P "$session_pid") "$session_pid" 2>/dev/null || true
  close_session 2>/dev/null
  rm -f "$work/hold"
  open_session
  sleep 1
  record=$(finished_run "$a" 180)
  third=$(newest "$(sets)" "$two")
  check "$kind, B killed: A's next run" completed "$(jq -r .status <<<"$record")"
  check "... expires one run" "Removed 1 older run(s), keeping the newest 2 of each machine." "$(kept_message "$record")"
  check "... keeps the newest 2 verified sets, and not B's cut one" "$(cut -d' ' -f2 <<<"$two") $third yes" \
    "$(sets) $(whole "$(cut -d' ' -f2 <<<"$two")" "$third")"
done

# Plans into two local folders whose names differ only in letter case, started in one second: A's verified
# set and B's set cut by a kill have one name, and each plan's next run removes only what is its own.
for _ in 1 2 3; do
  round=$((round + 1))
  upper="$work/Case-$round" lower="$work/case-$round"
  mkdir -p "$upper" "$lower"
  a=$(plan_into "A $round" "$temp_a" "$(jq -cn --arg d "$upper" '{kind:"local",path:$d}')")
  b=$(plan_into "B $round" "$temp_b" "$(jq -cn --arg d "$lower" '{kind:"local",path:$d}')")
  sleep 1
  while [ "$(date +%N | cut -c1)" -gt 1 ]; do sleep 0.02; done
  printf '%s/' "$temp_b" >"$work/hold"
  rm -f "$work/held"
  start "$a"
  start "$b"
  wait_file "$work/held"
  ended "$a" >/dev/null
  same=$(ls "$upper/db")
  [ "$same" = "$(ls "$lower/db")" ] && break
  echo "note: A and B did not make sets of one name; again"
  rm -f "$work/hold"
  ended "$b" >/dev/null
done
check "Case and case: A's verified set and B's held one have one name" "$same" "$(ls "$lower/db")"
kill -9 $(pgrep -P "$session_pid") "$session_pid" 2>/dev/null || true
close_session 2>/dev/null
rm -f "$work/hold"
open_session
sleep 1
finished_run "$a" 180 >/dev/null
check "... after B's kill, A's next run keeps its verified set" "1 yes" \
  "$(ls "$upper/db" | grep -cx "$same") $(cd "$upper/db/$same" && sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1 && echo yes)"
finished_run "$b" 180 >/dev/null
check "... and B's next run removes its cut set" "0" "$(ls "$lower/db" | grep -cx "$same" || true)"
close_session
finish
