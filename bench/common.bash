# Timing helpers the shell benchmarks share. Commands that are compared run
# in turn, run after run (A B A B ...), so that a machine busy with something
# else slows both alike; every table row shows each run's figure beside the median.
#
#   source bench/common.bash; bench_log=FILE (where the commands' output goes)

declare -A bench_times

# bench_time NAME COMMAND...: runs the command, adds its wall time to NAME's list; a failure ends the benchmark.
# The command's start and end stay in bench_started and bench_ended (seconds since the epoch).
bench_time() {
  local name=$1
  shift
  bench_started=$(date +%s.%N)
  if ! "$@" >>"${bench_log:-/dev/null}" 2>&1; then
    echo "$name failed; see the log below" >&2
    [ -n "${bench_log:-}" ] && tail -5 "$bench_log" >&2
    exit 1
  fi
  bench_ended=$(date +%s.%N)
  bench_add "$name" "$(awk -v a="$bench_started" -v b="$bench_ended" 'BEGIN { printf "%.3f", b - a }')"
}

# bench_add NAME SECONDS: a figure measured some other way.
bench_add() { bench_times[$1]+="$2 "; }

# bench_alternate RUNS STEP NAME...: STEP NAME RUN for every name, run after run; every
# other run takes the names backwards, so that none always goes first. Every call is
# listed before the first one, so a step that assigns a variable of the same name as a
# loop's here cannot skip or repeat one.
bench_alternate() {
  local runs=$1 step=$2 run name call
  shift 2
  local names=("$@") calls=()
  for run in $(seq 1 "$runs"); do
    if [ $((run % 2)) = 0 ]; then names=(); for name in "$@"; do names=("$name" "${names[@]}"); done; fi
    for name in "${names[@]}"; do calls+=("$run $name"); done
    names=("$@")
  done
  for call in "${calls[@]}"; do "$step" "${call#* }" "${call%% *}"; done
}

# bench_on_exit FUNCTION: FUNCTION runs once however the benchmark ends, Ctrl-C and kill
# included, after the commands still running in the background were stopped, so that no
# server keeps running and no test data stays on disk.
bench_on_exit() {
  # shellcheck disable=SC2064
  trap "bench_stop_jobs; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
bench_stop_jobs() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
}

bench_median() {
  tr ' ' '\n' <<<"${bench_times[$1]}" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Each run's figure in the order measured: "1.21 1.19 1.30".
bench_runs() { tr ' ' '\n' <<<"${bench_times[$1]}" | grep . | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }'; }

# bench_header [TITLE]: the table's head.
bench_header() {
  [ -n "${1:-}" ] && echo "$1"
  printf '| %-48s | %9s | %9s | %7s | %-9s | %-6s | %s\n' "A vs B" "A" "B" "ratio" "target" "" "runs: A / B (s)"
  printf '|%s|\n' "--------------------------------------------------|-----------|-----------|---------|-----------|--------|----------------"
}

# bench_row LABEL A B TARGET: A/B as a ratio of medians; TARGET "<= 1.1x" is judged on the ratio,
# "<= 1.5 s" on A's median.
bench_row() {
  local a b ratio verdict=
  a=$(bench_median "$2")
  b=$(bench_median "$3")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  if [[ $4 =~ ^\<=\ ([0-9.]+)x$ ]]; then
    verdict=$(awk -v r="$ratio" -v t="${BASH_REMATCH[1]}" 'BEGIN { print r <= t ? "met" : "MISSED" }')
  elif [[ $4 =~ ^\<=\ ([0-9.]+)\ s$ ]]; then
    verdict=$(awk -v v="$a" -v t="${BASH_REMATCH[1]}" 'BEGIN { print v <= t ? "met" : "MISSED" }')
  fi
  printf '| %-48s | %7.2f s | %7.2f s | %6.2fx | %-9s | %-6s | %s / %s\n' "$1" "$a" "$b" "$ratio" "$4" "$verdict" \
    "$(bench_runs "$2")" "$(bench_runs "$3")"
}

# bench_alone LABEL A TARGET: one figure; TARGET "<= 1.5 s" is judged.
bench_alone() {
  local a verdict=
  a=$(bench_median "$2")
  if [[ $3 =~ ^\<=\ ([0-9.]+)\ s$ ]]; then
    verdict=$(awk -v v="$a" -v t="${BASH_REMATCH[1]}" 'BEGIN { print v <= t ? "met" : "MISSED" }')
  fi
  printf '| %-48s | %7.2f s | %9s | %7s | %-9s | %-6s | %s\n' "$1" "$a" "" "" "$3" "$verdict" "$(bench_runs "$2")"
}
