#!/usr/bin/env bash
# Profile texts that would add a header of their own, and secrets left behind by
# processes killed in the middle of a change (no Secret Service: the private file).
source "$(dirname "$0")/common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run() {  # run LINE...: one kel-invoke process; secrets go through a file
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$data" --script "$work/script" || true
}
profile_json() {  # profile_json NAME ACCESS-KEY REGION ENDPOINT
  jq -cn --arg name "$1" --arg ak "$2" --arg region "$3" --arg url "$4" \
    '{name: $name, credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: "sk"},
      region: $region, path_style: true, is_default: false}'
}

# --- a raw listener on loopback records every byte it is sent
python3 - "$work/listener" <<'PY' &
import socket, sys, threading
out = sys.argv[1]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
open(out + ".port", "w").write(str(server.getsockname()[1]))
open(out, "wb").close()
def serve(conn):
    while data := conn.recv(65536):
        with open(out, "ab") as f: f.write(data)
    conn.close()
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
listener=$!
trap 'kill $listener 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 50); do [ -s "$work/listener.port" ] && break; sleep 0.1; done
endpoint="http://127.0.0.1:$(cat "$work/listener.port")"

key_refusal='"Invalid credentials: The access key ID must not contain line breaks or other control characters."'
region_refusal='"Configuration error: The region must not contain line breaks or other control characters."'
out=$(run "test_connection {\"profile\":$(profile_json T $'AK\r\nX-Evil: 2' us-east-1 "$endpoint")}")
check "test_connection with a line break in the access key ID" \
  "$(jq -r '.success, .message' <<<"$out" | tr '\n' ' ')" "false ${key_refusal:1:-1} "
check "add_profile with a line break in the access key ID" "$key_refusal" \
  "$(run "add_profile {\"profile\":$(profile_json A $'AK\r\nX-Evil: 2' us-east-1 "$endpoint")}")"
check "add_profile with a line break in the region" "$region_refusal" \
  "$(run "add_profile {\"profile\":$(profile_json A AK $'us-east-1\nX-Evil: 2' "$endpoint")}")"
id=$(run "add_profile {\"profile\":$(profile_json A AK us-east-1 "$endpoint")}" | jq -r .id)
check "update_profile with a line break in the region" "$region_refusal" \
  "$(run "update_profile {\"id\":\"$id\",\"profile\":$(profile_json A AK $'eu\r\nX-Evil: 2' "$endpoint")}")"
check "a NUL in the secret is refused" '"Invalid credentials: The secret access key must not contain a NUL character."' \
  "$(run "add_profile {\"profile\":$(profile_json B AK us-east-1 "$endpoint" | jq -c '.credential_type.secret_access_key = "a\u0000b"')}")"
sleep 0.3
check "the listener received nothing" 0 "$(stat -c %s "$work/listener")"

# --- kill -9 during profile changes: nothing but the profiles' secrets stays behind
rm -rf "$data"
run "add_profile {\"profile\":$(profile_json Keep AK us-east-1 "$endpoint")}" >/dev/null
id=$(run "add_profile {\"profile\":$(profile_json Busy AK us-east-1 "$endpoint")}" | jq -r .id)
for i in $(seq 200); do
  echo "update_profile {\"id\":\"$id\",\"profile\":$(profile_json "Busy" AK us-east-1 "$endpoint" | jq -c ".credential_type.secret_access_key = \"s$i\"")}"
done >"$work/updates"
for trial in $(seq 50); do
  "$invoke" --data-dir "$data" --script "$work/updates" >/dev/null 2>&1 &
  victim=$!
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$victim" 2>/dev/null || true
  wait "$victim" 2>/dev/null || true
done
run list_profiles >/dev/null  # one clean start does the tidying
named=$(jq -r '([.profiles[].secret_ref] + .pending_secret_deletions) | .[]' "$data/profiles.json" | sort -u)
stored=$(jq -r '.secrets | keys[]' "$data/secrets.json" | sort)
check "every stored secret is named by a profile or a pending deletion" "" "$(comm -23 <(echo "$stored") <(echo "$named"))"
check "every profile's secret is stored" "" \
  "$(comm -13 <(echo "$stored") <(jq -r '.profiles[].secret_ref' "$data/profiles.json" | sort))"
check "no temporary file remains" "" "$(cd "$data" && ls -A | grep '^\.tmp' || true)"
check "both profiles are still there" "Busy Keep" "$(run list_profiles | jq -r '[.[].name] | join(" ")')"
finish
