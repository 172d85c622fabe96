# Shared helpers for the integration test scripts (sourced, not run).
set -euo pipefail

: "${KEL_BUILD_DIR:?}"
work=$(mktemp -d)
# Removes the test's folder at exit. A helper of the application under test (a
# web process flushing its storage) can still be writing there for a moment, and
# a failed removal must not turn a passing run into a failure.
remove_work() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "note: could not remove $work" >&2
  return 0
}
trap remove_work EXIT

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1))
  fi
}
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
}
