#!/usr/bin/env bash
# scripts/try end to end: under a virtual display and a private session bus, with a
# throw-away home, the window it opens shows the sample bucket (try.test.js); once
# it ends, its server is stopped and its files are gone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
# The window's web processes can still be writing to the home folder for a moment after
# the window ends: retry, and never let the clean-up change the tests' result.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done; true' EXIT

mkdir -p "$work/home" "$work/tmp" "$root/test-artifacts"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS DISPLAY
export HOME="$work/home" TMPDIR="$work/tmp" KEL_E2E_ARTIFACTS="$root/test-artifacts"

cd "$root/tests/e2e"
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$root/scripts/try" --with node --test try.test.js

left=$(ls -A "$work/tmp")
[ -z "$left" ] || { echo "scripts/try left files behind: $left" >&2; exit 1; }
# Daemons may take a moment to finish exiting after their stop.
for _ in $(seq 50); do
  pgrep -f "$work/tmp/" >/dev/null || break
  sleep 0.2
done
if running=$(pgrep -af "$work/tmp/"); then
  echo "scripts/try left processes running: $running" >&2
  exit 1
fi
echo "scripts/try stopped its server and removed its files"
