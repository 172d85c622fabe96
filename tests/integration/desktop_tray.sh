#!/usr/bin/env bash
# The window and the tray icon under a virtual display, first without a
# status-notifier host (no tray: closing quits) and then with the test's own
# host on the session bus; and what the first start sets up on the desktop.
if [ -z "${KEL_IN_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- env KEL_IN_SESSION=1 bash "$0" "$@"
fi
source "$(dirname "$0")/common.bash"
: "${KEL_SOURCE_DIR:?}"
host=(/usr/bin/python3 "$KEL_SOURCE_DIR/tests/peers/tray-host/tray_host.py")
window=(python3 "$KEL_SOURCE_DIR/tests/integration/x_window.py")
title="K-EL Secure Data"

unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME KEL_DATA_PORTABLE KEL_S3_CLIENT_PORTABLE
export HOME="$work/home"
exe="$KEL_BUILD_DIR/kel-data"
log="$HOME/.local/state/cloud.kel.data/logs/K-EL Secure Data.log"

window_becomes() {  # window_becomes STATE: waits up to 10 s, then prints the state
  for _ in $(seq 100); do
    [ "$("${window[@]}" state "$title")" == "$1" ] && break
    sleep 0.1
  done
  "${window[@]}" state "$title"
}
ended_with() {  # ended_with PID: waits up to 15 s for the process to end and sets rc to its exit code
  rc="still running"
  for _ in $(seq 150); do
    if ! kill -0 "$1" 2>/dev/null; then
      set +e; wait "$1"; rc=$?; set -e
      return
    fi
    sleep 0.1
  done
  kill -9 "$1"
}
helpers_of() { pgrep -P "$1" || true; }  # the window's web and network processes
gone() {  # gone PID...: waits up to 5 s for the processes to end (they still write to HOME as they go)
  for _ in $(seq 50); do
    local left=0 p
    for p in "$@"; do kill -0 "$p" 2>/dev/null && left=1; done
    [ "$left" -eq 1 ] || return 0
    sleep 0.1
  done
}
wait_until() {  # wait_until TEST-ARGS...: up to 10 s for `test TEST-ARGS` to hold
  for _ in $(seq 100); do test "$@" && break; sleep 0.1; done
}

# No host: a hidden start still shows the window, and closing it ends the application.
"$exe" --hidden >"$work/first.out" 2>&1 &
pid=$!
check "a hidden start without a tray shows the window" shown "$(window_becomes shown)"
check "the missing tray is logged" 1 "$(grep -c 'System tray unavailable; closing the window will quit: ' "$log")"

# The first start registers the application to start at login and offers the upload entries.
autostart="$HOME/.config/autostart/cloud.kel.data.desktop"
wait_until -s "$autostart"
check "the autostart entry starts the executable hidden" "Exec=$exe --hidden" "$(grep '^Exec=' "$autostart")"
check "the autostart entry is valid" "" "$(desktop-file-validate "$autostart" 2>&1)"
script="$HOME/.local/share/nautilus/scripts/Upload with K-EL Secure Data…"
wait_until -x "$script"
check "GNOME Files gets the chooser entry" yes "$([ -x "$script" ] && echo yes || echo no)"
service_menu="$HOME/.local/share/kio/servicemenus/Upload with K-EL Secure Data….desktop"
wait_until -x "$service_menu"
check "Dolphin gets it too" yes "$([ -x "$service_menu" ] && echo yes || echo no)"
check "the settings are saved once" '{
  "context_menu": true,
  "start_at_login": true,
  "configured": true
}' "$(cat "$HOME/.local/share/cloud.kel.data/desktop-integration.json")"

helpers=$(helpers_of "$pid")
"${window[@]}" close "$title"
ended_with "$pid"
check "closing the window without a tray quits" 0 "$rc"
gone $helpers

# With a host: the icon registers, a hidden start stays hidden, closing hides.
"${host[@]}" watch &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
"$exe" --hidden >"$work/second.out" 2>&1 &
pid=$!
check "the tray icon registers with the host" "$title" "$("${host[@]}" item Title)"
check "and shows the application's icon" cloud.kel.data "$("${host[@]}" item IconName)"
check "its menu" "Open K-EL Secure Data
Run backup plan now (disabled)
Quit K-EL Secure Data" "$("${host[@]}" labels)"
check "a hidden start stays in the tray" hidden "$(window_becomes hidden)"

"${host[@]}" click "Open K-EL Secure Data"
check "the tray's Open shows the window" shown "$(window_becomes shown)"
"${window[@]}" close "$title"
check "closing the window hides it in the tray" hidden "$(window_becomes hidden)"
check "and the application keeps running" yes "$(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"

"${host[@]}" click "Open K-EL Secure Data"
window_becomes shown >/dev/null
helpers=$(helpers_of "$pid")
"${host[@]}" click "Quit K-EL Secure Data"
ended_with "$pid"
check "the tray's Quit ends the application with its window open" 0 "$rc"
gone $helpers
finish
