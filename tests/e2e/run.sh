#!/usr/bin/env bash
# Runs end-to-end test files (all of them when none is named) against build/kel-data
# under a virtual display and a private session bus, each file with a throw-away home and a
# portable data folder of its own. Arguments starting with "-" are passed to node for every file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/tests/e2e"

options=()
files=()
for arg in "$@"; do
  if [[ $arg == -* ]]; then options+=("$arg"); else files+=("$arg"); fi
done
[[ ${#files[@]} -gt 0 ]] || files=(*.test.js)

unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS DISPLAY
export KEL_E2E_ARTIFACTS="$root/test-artifacts"
mkdir -p "$KEL_E2E_ARTIFACTS"

# The window's web processes can still be writing to the home folder for a moment after
# the window ends: retry, and never let the clean-up change the tests' result.
remove() { for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$1" 2>/dev/null && break; sleep 0.2; done; true; }

# One file after another: two windows in one home would find each other, and the second
# would hand over to the first.
run_one() {
  local status=0
  work=$(mktemp -d)
  mkdir -p "$work/home" "$work/app"
  cp "${KEL_BUILD_DIR:-$root/build}/kel-data" "$work/app/kel-data"
  touch "$work/app/kel-data.portable"
  HOME="$work/home" KEL_E2E_BINARY="$work/app/kel-data" \
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node --test "${options[@]}" "$1" || status=$?
  remove "$work"
  return $status
}
work=
trap '[[ -z $work ]] || remove "$work"' EXIT

failed=0
for file in "${files[@]}"; do
  run_one "$file" || failed=1
done
exit $failed
