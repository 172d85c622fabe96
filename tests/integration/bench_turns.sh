#!/usr/bin/env bash
# The benchmarks' shared helpers: every step runs once a run, whatever its own loops are
# called, and a benchmark stopped by a signal still stops what it started and cleans up.
source "$(dirname "$0")/common.bash"
source "$KEL_SOURCE_DIR/bench/common.bash"

order=()
# A step as a careless benchmark writes one: its loop variables are not its own.
clobbering_step() {
  for i in 0 1 2 3; do :; done
  for r in x; do :; done
  run=9 name=z turn=z
  order+=("$1$2")
}
bench_alternate 3 clobbering_step a b c
check "each name once a run, every other run backwards" "a1 b1 c1 c2 b2 a2 a3 b3 c3" "${order[*]}"

cat >"$work/stopped.bash" <<SCRIPT
source "$KEL_SOURCE_DIR/bench/common.bash"
cleanup() { touch "$work/cleaned"; }
bench_on_exit cleanup
sleep 60 &
echo \$! >"$work/helper.pid"
wait
SCRIPT
bash "$work/stopped.bash" &
stopped=$!
for _ in $(seq 50); do [ -s "$work/helper.pid" ] && break; sleep 0.1; done
kill -TERM "$stopped"
status=0
wait "$stopped" || status=$?
check "a benchmark stopped by SIGTERM exits as stopped" 143 "$status"
check "its clean-up ran" yes "$([ -e "$work/cleaned" ] && echo yes || echo no)"
check "its background command was stopped" no "$(kill -0 "$(cat "$work/helper.pid")" 2>/dev/null && echo yes || echo no)"
finish
