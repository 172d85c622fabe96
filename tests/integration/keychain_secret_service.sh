#!/usr/bin/env bash
# Profile secrets in a real Secret Service: a throw-away session bus and an
# unlocked keyring daemon in a throw-away home.
if [ "${1:-}" != "--inside-session" ]; then
  set -euo pipefail
  : "${KEL_BUILD_DIR:?}"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home"
  unset XDG_DATA_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec bash "$0" --inside-session' "$0" 2>&1 |
    grep -v 'Failed to set fd limit'
  exit "${PIPESTATUS[0]}"
fi

source "$(dirname "$0")/common.bash"
# A keyring daemon can outlive its session bus: those of this test's homes are stopped at exit.
stop_keyrings() {
  local pid
  for pid in $(pgrep -x gnome-keyring-d || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qF "HOME=$work/"; then kill "$pid" 2>/dev/null || true; fi
  done
  remove_work
}
trap stop_keyrings EXIT
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

# Secrets go through a script file, never on a command line.
run_script() {  # run_script LINE...
  printf '%s\n' "$@" > "$work/script"
  "$invoke" --data-dir "$data" --script "$work/script"
}
field() {  # field KEY JSON: the first string value of KEY
  sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<< "$2"
}
lookup() {  # lookup SERVICE ACCOUNT
  secret-tool lookup service "$1" account "$2" 2>/dev/null || true
}

profile='{"name":"Local","credential_type":{"type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9000","access_key_id":"AKID","secret_access_key":"first-secret"},"region":null,"is_default":false}'
added=$(run_script "add_profile {\"profile\":$profile}")
id=$(field id "$added")
ref=$(field secret_ref "$added")
check "added profile is the default" 1 "$(grep -c '"is_default":true' <<< "$added")"
check "secret is in the keyring under the current service" first-secret "$(lookup kel-data-credentials "kel-data-$ref")"
check "secrets.json keeps no copy" '{ "secrets": {} }' "$(tr -s ' \n' ' ' < "$data/secrets.json")"
check "profiles.json holds no secret" 0 "$(grep -c 'first-secret\|secret_access_key' "$data/profiles.json" || true)"

# An update without a secret moves the saved one to a new item.
edited='{"name":"Local","credential_type":{"type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9001","access_key_id":"AKID","secret_access_key":""},"region":null,"is_default":false}'
updated=$(run_script "update_profile {\"id\":\"$id\",\"profile\":$edited}")
new_ref=$(field secret_ref "$updated")
check "update answers a new secret_ref" 1 "$([ -n "$new_ref" ] && [ "$new_ref" != "$ref" ] && echo 1)"
check "new item holds the saved secret" first-secret "$(lookup kel-data-credentials "kel-data-$new_ref")"
check "old item is gone" "" "$(lookup kel-data-credentials "kel-data-$ref")"

# An item left by the earlier version moves to the current service on first read.
printf 'old-secret' | secret-tool store --label=earlier service kel-s3-client-credentials account kel-s3-client-legacy-item
cat > "$data/profiles.json" <<JSON
{"profiles":{"legacy":{"id":"legacy","secret_ref":"legacy-item","name":"Earlier","credential_type":{"type":"CustomEndpoint","endpoint_url":"https://s3.example.com","access_key_id":"AK"},"is_default":true}},"active_profile_id":"legacy"}
JSON
got=$(run_script 'get_profile {"id":"legacy"}')
check "hydrated profile is answered without its secret" 0 "$(grep -c 'old-secret\|secret_access_key' <<< "$got" || true)"
check "earlier item moved to the current service" old-secret "$(lookup kel-data-credentials kel-data-legacy-item)"
check "earlier item removed" "" "$(lookup kel-s3-client-credentials kel-s3-client-legacy-item)"

out=$(run_script 'delete_profile {"id":"legacy"}')
check "delete answers null" null "$out"
check "deleted profile's item is gone" "" "$(lookup kel-data-credentials kel-data-legacy-item)"
check "no secret in the log" 0 "$(grep -c 'first-secret\|old-secret' "$data/logs/"*.log || true)"

# The page is told where a typed password goes: the keyring here, the owner-only file where
# no Secret Service answers (no session bus), and that is where a saved connection's secret lands.
status=$(run_script 'sync_engine_status {}')
check "with a keyring the page is told no secrets file" 1 "$(grep -c '"secrets_file":null' <<< "$status")"
alone="$work/alone"
run_alone() {  # run_alone LINE: one command with no session bus to reach
  printf '%s\n' "$1" > "$work/script"
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$invoke" --data-dir "$alone" --script "$work/script"
}
status=$(run_alone 'sync_engine_status {}')
check "without a keyring the page is told the secrets file" "$alone/secrets.json" "$(field secrets_file "$status")"
run_alone 'sync_save_connection {"input":{"id":null,"name":"NAS","kind":{"type":"sftp","host":"nas.example","port":22,"user":"backup","key_file":null},"secret":"nas-secret","sign_in_id":null}}' >/dev/null
check "that is where the connection's password went" 1 "$(grep -c '"nas-secret"' "$alone/secrets.json")"

# Keyrings that take no item without asking the user, on a desktop whose user does not answer: none
# at all (the daemon would ask for a new one's password) and a locked one. A look-up in either
# answers "not found" at once. The page names the file, and a save lands there at once, telling
# so, with no prompt opened.
prompter="$(cd "$(dirname "$0")/../peers/keyring-prompter" && pwd)/prompter.py"
unanswered() {  # unanswered HOME DATA SCRIPT: in HOME's session, the script's answers, then how long they took and how many prompts opened
  HOME="$1" dbus-run-session -- bash -c '
    "$0" "$HOME/prompts" & prompter=$!
    for _ in $(seq 100); do grep -q ready "$HOME/prompts" 2>/dev/null && break; sleep 0.1; done
    gnome-keyring-daemon --start --components=secrets >/dev/null
    start=$(date +%s%N)
    timeout 60 "$1" --data-dir "$2" --script "$3"
    echo "took $(( ($(date +%s%N) - start) / 1000000 ))"
    echo "prompts $(grep -c begin "$HOME/prompts")"
    kill "$prompter"' "$prompter" "$invoke" "$2" "$3" 2>&1 | grep -v 'Failed to set fd limit'
}
mkdir -p "$work/none" "$work/locked"
HOME="$work/locked" dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null' 2>&1 |
  grep -v 'Failed to set fd limit' || true
nas='{"input":{"id":null,"name":"NAS","kind":{"type":"sftp","host":"nas.example","port":22,"user":"backup","key_file":null},"secret":"nas-secret","sign_in_id":null}}'
first='{"name":"First","credential_type":{"type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9000","access_key_id":"AKID","secret_access_key":"profile-secret"},"region":null,"is_default":false}'
printf '%s\n' 'sync_engine_status {}' "sync_save_connection $nas" "add_profile {\"profile\":$first}" > "$work/asking"
for keyring in none locked; do
  kept="$work/$keyring/data"
  out=$(unanswered "$work/$keyring" "$kept" "$work/asking")
  check "$keyring: the page is told the secrets file" "$kept/secrets.json" "$(field secrets_file "$(sed -n 1p <<< "$out")")"
  check "$keyring: the save says the password went to that file" "$kept/secrets.json" "$(field secrets_file "$(sed -n 2p <<< "$out")")"
  check "$keyring: both secrets are in the file" 2 "$(grep -c '"nas-secret"\|"profile-secret"' "$kept/secrets.json")"
  check "$keyring: no keyring prompt was opened" "prompts 0" "$(grep '^prompts' <<< "$out")"
  took=$(sed -n 's/^took //p' <<< "$out")
  check "$keyring: the saves wait for no prompt ($took ms)" 1 "$([ "${took:-99999}" -lt 5000 ] && echo 1)"
done

finish
