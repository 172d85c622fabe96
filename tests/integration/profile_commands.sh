#!/usr/bin/env bash
# The profile commands through kel-invoke, with secrets in the private
# fallback file (no desktop session bus here).
source "$(dirname "$0")/common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run_script() {  # secrets go through a file, never on a command line
  printf '%s\n' "$@" > "$work/script"
  "$invoke" --data-dir "$data" --script "$work/script"
}
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<< "$2"; }
uuid='^[0-9a-f]\{8\}-[0-9a-f]\{4\}-4[0-9a-f]\{3\}-[89ab][0-9a-f]\{3\}-[0-9a-f]\{12\}$'
custom() {  # custom NAME SECRET
  echo "{\"name\":\"$1\",\"credential_type\":{\"type\":\"CustomEndpoint\",\"endpoint_url\":\"http://127.0.0.1:7480\",\"access_key_id\":\"AK\",\"secret_access_key\":\"$2\"},\"region\":\"us-east-1\",\"path_style\":true,\"is_default\":false}"
}

first=$(run_script "add_profile {\"profile\":$(custom Beta secret-one)}")
first_id=$(field id "$first")
check "first profile is the default" 1 "$(grep -c '"is_default":true' <<< "$first")"
check "secret_ref is a UUID" 1 "$(field secret_ref "$first" | grep -c "$uuid")"
check "answer holds no secret" 0 "$(grep -c 'secret-one\|secret_access_key' <<< "$first" || true)"
check "profiles.json is private" 600 "$(stat -c %a "$data/profiles.json")"
check "profiles.json holds no secret" 0 "$(grep -c 'secret-one\|secret_access_key' "$data/profiles.json" || true)"
check "secrets.json is private" 600 "$(stat -c %a "$data/secrets.json")"

second=$(run_script "add_profile {\"profile\":$(custom Alpha secret-two)}")
second_id=$(field id "$second")
check "second profile is not the default" 1 "$(grep -c '"is_default":false' <<< "$second")"
out=$(run_script "add_profile {\"profile\":$(custom Alpha x)}" || true)
check "taken name is refused" '"Profile already exists: Alpha"' "$out"

out=$(run_script list_profiles)
check "list is sorted by name" "Alpha Beta" "$(grep -o '"name":"[A-Za-z]*"' <<< "$out" | cut -d'"' -f4 | tr '\n' ' ' | sed 's/ $//')"
out=$(run_script "set_active_profile {\"id\":\"$second_id\"}" get_active_profile)
check "set_active_profile answers null" null "$(head -1 <<< "$out")"
check "active profile switched" "$second_id" "$(field id "$(tail -1 <<< "$out")")"

out=$(run_script "update_profile {\"id\":\"$first_id\",\"profile\":$(custom Gamma '')}")
check "update keeps the id" "$first_id" "$(field id "$out")"
check "update renames" Gamma "$(field name "$out")"
check "update moves the secret to a new item" 1 "$(grep -c "\"$(field secret_ref "$out")\": \"secret-one\"" "$data/secrets.json")"
# Without a secure store to ask, the old item cannot be proven gone: it stays pending.
check "old item is pending deletion" 1 "$(grep -A2 pending_secret_deletions "$data/profiles.json" | grep -c "$(field secret_ref "$first")")"

out=$(run_script "delete_profile {\"id\":\"$second_id\"}" get_active_profile)
check "delete answers null" null "$(head -1 <<< "$out")"
check "remaining profile becomes active" "$first_id" "$(field id "$(tail -1 <<< "$out")")"
out=$(run_script "delete_profile {\"id\":\"$second_id\"}" || true)
check "deleting twice is refused" "\"Profile not found: $second_id\"" "$out"

out=$(run_script 'add_profile {"profile":{"name":"AWS","credential_type":{"type":"Manual","access_key_id":"AK","secret_access_key":"s"},"is_default":false}}' || true)
check "Manual profile is refused" '"Configuration error: Profile \"AWS\" uses AWS credentials from this computer, which this app does not support. Edit the profile to enter an access key and the storage endpoint, or delete it."' "$out"

# A profile of an AWS kind left by an earlier version is listed as locked.
cat > "$data/profiles.json" <<JSON
{"profiles":{"old":{"id":"old","name":"Old","credential_type":{"type":"Manual","access_key_id":"AK"},"is_default":true},
 "new":{"id":"new","name":"New","credential_type":{"type":"CustomEndpoint","endpoint_url":"s3.example.com","access_key_id":"AK"},"is_default":false}},
 "active_profile_id":"old"}
JSON
check "locked profiles are listed" '["old"]' "$(run_script list_locked_profiles)"
out=$(run_script 'set_active_profile {"id":"old"}' || true)
check "locked profile cannot become active" '"Configuration error: Profile \"Old\" uses AWS credentials from this computer, which this app does not support. Edit the profile to enter an access key and the storage endpoint, or delete it."' "$out"

# An unreadable file is copied aside and the store starts empty.
printf 'not json' > "$data/profiles.json"
check "unreadable file gives no profiles" '[]' "$(run_script list_profiles)"
check "unreadable file is copied aside" "not json" "$(cat "$data"/profiles.invalid-*.json)"
check "unreadable file stays in place" "not json" "$(cat "$data/profiles.json")"
check "no secret in the log" 0 "$(grep -c 'secret-one\|secret-two' "$data/logs/"*.log || true)"

finish
