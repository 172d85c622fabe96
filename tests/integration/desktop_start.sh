#!/usr/bin/env bash
# Start-up of the real executable: no display, a data folder that cannot be
# created, a hidden start and the hand-over from a second start.
if [ -z "${KEL_IN_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- env KEL_IN_SESSION=1 bash "$0" "$@"
fi
source "$(dirname "$0")/common.bash"

unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME KEL_DATA_PORTABLE KEL_S3_CLIENT_PORTABLE
export HOME="$work/home"
mkdir -p "$HOME" "$work/app"
cp "$KEL_BUILD_DIR/kel-data" "$work/app/kel-data"
exe="$work/app/kel-data"
log="$HOME/.local/state/cloud.kel.data/logs/K-EL Secure Data.log"

set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$exe" 2>&1 >/dev/null); rc=$?
set -e
check "without a display the application is not built" "Failed to run the application: cannot open the display" "$err"
check "and the exit code says so" 1 "$rc"

# Portable mode whose data folder is taken by a file.
touch "$work/app/data"
set +e
KEL_DATA_PORTABLE=1 timeout 30 "$exe" >"$work/out" 2>&1; rc=$?
set -e
check "setup failure exits 101" 101 "$rc"
panic="$HOME/.local/share/cloud.kel.data/panic.log"
first=$(head -n 1 "$panic" 2>/dev/null || true)
case "$first" in
  "Panic at "*": Failed to setup app: IO error: "*) check "panic.log holds the setup failure" ok ok ;;
  *) check "panic.log holds the setup failure" "Panic at ...: Failed to setup app: IO error: ..." "$first" ;;
esac
check "the failure is also on standard error" 1 "$(grep -c '^Panic at .*: Failed to setup app: IO error: ' "$work/out")"
rm "$work/app/data"

# No home folder at all: nothing can hold a log, so standard error is the only word.
set +e
env -u HOME timeout 30 "$exe" >"$work/out" 2>&1; rc=$?
set -e
check "without a home folder setup fails with 101" 101 "$rc"
check "and says why on standard error" 1 "$(grep -c '^Panic at .*: Failed to setup app: ' "$work/out")"

# A hidden start stays running; a second start hands its arguments over and ends.
"$exe" --hidden >"$work/first.out" 2>&1 &
first_pid=$!
for _ in $(seq 100); do
  grep -q "Credentials manager initialized" "$log" 2>/dev/null && break
  sleep 0.1
done
set +e
(cd "$work" && timeout 30 "$exe" somefile $'\xff' "--upload" "file:///tmp/a%20b" "https://example.invalid/x" >"$work/second.out" 2>&1); rc=$?
set -e
check "second start ends at once" 0 "$rc"
for _ in $(seq 50); do
  grep -q "Second start handed over" "$log" && break
  sleep 0.1
done
check "hand-over reaches the first instance, without the non-UTF-8 argument" \
  "[\"$exe\", \"somefile\", \"--upload\", \"file:///tmp/a%20b\", \"https://example.invalid/x\"] in $work" \
  "$(grep -o 'Second start handed over arguments .*' "$log" | sed 's/^Second start handed over arguments //')"
check "file URLs are files opened with the application" 'Files opened with the application: ["/tmp/a b"]' \
  "$(grep -o 'Files opened with the application: .*' "$log")"
check "the hidden instance still runs" 0 "$(kill -0 "$first_pid" 2>/dev/null; echo $?)"
kill "$first_pid"
wait "$first_pid" || true

finish
