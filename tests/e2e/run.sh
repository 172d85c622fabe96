#!/usr/bin/env bash
# Runs end-to-end test files (all of them when none is named) against build/kel-data
# under a virtual display and a private session bus, with a throw-away home and a
# portable data folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# The window's web processes can still be writing to the home folder for a moment after
# the window ends: retry, and never let the clean-up change the tests' result.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done; true' EXIT

mkdir -p "$work/home" "$work/app" "$root/test-artifacts"
cp "${KEL_BUILD_DIR:-$root/build}/kel-data" "$work/app/kel-data"
touch "$work/app/kel-data.portable"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS DISPLAY
export HOME="$work/home"
export KEL_E2E_BINARY="$work/app/kel-data" KEL_E2E_ARTIFACTS="$root/test-artifacts"

cd "$root/tests/e2e"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node --test "$@"
