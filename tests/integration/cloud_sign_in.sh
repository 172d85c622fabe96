#!/usr/bin/env bash
# Cloud-drive sign-in through kel-invoke: the real rclone runs its sign-in
# against a stand-in for the services on 127.0.0.1, and a test browser follows
# the page it opens. Account and drive listings, saving with the sign-in, the
# services' refusals, cancelling, a second sign-in while one waits, and the
# sign-in port held by another program.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS
helpers="$KEL_SOURCE_DIR/tests/integration/cloud"

python3 "$KEL_SOURCE_DIR/tests/peers/cloud-drive" "$work/mock.port" &
mock_pid=$!
port_holder=
trap 'kill $mock_pid $port_holder 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 100); do [ -s "$work/mock.port" ] && break; sleep 0.05; done
mock="http://127.0.0.1:$(cat "$work/mock.port")"

export KEL_RCLONE="$helpers/rclone-via-mock" CLOUD_MOCK_URL="$mock" CLOUD_MOCK_OUT="$work/rclone.out"
export KEL_GRAPH_API_URL="$mock" KEL_DRIVE_API_URL="$mock"
export KEL_INVOKE_OPENER="$helpers/browser" CLOUD_BROWSER_LOG="$work/browser.log" CLOUD_BROWSER_IDLE="$work/idle"
scenario() { curl -sf -X POST "$mock/__mock/scenario?name=$1" >/dev/null; }
last_scope() { curl -sf "$mock/__mock/log" | jq -r '[.[] | select(.path | startswith("/authorize"))][-1].scope'; }
# The token record of rclone's last paste block.
last_token() {
  python3 -c 'import base64,json,sys; b=sys.stdin.read().split("--->")[-1].split("<---")[0].strip()
print(json.loads(base64.urlsafe_b64decode(b+"="*(-len(b)%4)))["token"])' <"$work/rclone.out"
}
wait_lines() {  # wait_lines FILE COUNT: until FILE has COUNT lines
  for _ in $(seq 200); do [ "$(wc -l <"$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0; sleep 0.05; done
  return 1
}
answers() { jq -c 'select(.answer) | .rejected // .outcome' "$events" 2>/dev/null; }
onedrive() { jq -cn --arg s "$1" '{name:"Work",sign_in_id:$s,kind:{type:"onedrive",account:"typed",drive_id:"team-docs",
  drive_type:"documentLibrary",drive_name:"Team — Documents",read_only:false}}'; }

open_session
signed=$(call sync_sign_in '{"provider":"onedrive","readOnly":true}')
check "OneDrive account and its first drives" \
  '["onedrive","Kim Lee",true,{"id":"own-drive","name":"My files (OneDrive)","drive_type":"business"},{"id":"team-docs","name":"Team — Documents","drive_type":"documentLibrary"}]' \
  "$(jq -c '[.provider, .account, .read_only, .drives[0], .drives[1]]' <<<"$signed")"
check "the first 25 followed sites, less one that refuses" '[25,"Site 25 — Documents"]' \
  "$(jq -c '[(.drives | length), .drives[-1].name]' <<<"$signed")"
check "read-only scopes asked" "Files.Read Files.Read.All Sites.Read.All offline_access" "$(last_scope)"
check "the browser was sent to rclone's page" 1 "$(grep -c '^http://127.0.0.1:53682/auth?state=' "$work/browser.log")"

id=$(jq -r .sign_in_id <<<"$signed")
check "testing checks the choice made with a pending sign-in" '"Choose a OneDrive or SharePoint library."' \
  "$(call sync_test_connection "{\"input\":$(onedrive "$id" | jq -c '.kind.drive_id = ""')}")"
check "testing with an unknown sign-in" '"Sign in first."' \
  "$(call sync_test_connection "{\"input\":$(onedrive nope)}")"
saved=$(call sync_save_connection "{\"input\":$(onedrive "$id")}")
check "saved with the sign-in's account and access" '["Kim Lee",true,"team-docs"]' \
  "$(jq -c '[.kind.account, .kind.read_only, .kind.drive_id]' <<<"$saved")"
token=$(last_token)
check "the token record is kept as rclone printed it" "$token" \
  "$(jq -r --arg k "sync-connection-$(jq -r .id <<<"$saved")" \
       '.secrets | to_entries[] | select(.key | endswith($k)) | .value' "$data/secrets.json")"
check "token has the service's access token" at-standard "$(jq -r .access_token <<<"$token")"
check "a sign-in is saved once" '"The sign-in expired. Sign in again."' \
  "$(call sync_save_connection "{\"input\":$(onedrive "$id")}")"

google=$(call sync_sign_in '{"provider":"google_drive","readOnly":false}')
check "Google Drive without shared drives" '["Google Drive",false,[{"id":"","name":"My Drive","drive_type":"my_drive"}]]' \
  "$(jq -c '[.account, .read_only, .drives]' <<<"$google")"
check "full Drive scope asked" "https://www.googleapis.com/auth/drive" "$(last_scope)"
check "a Google sign-in does not fit OneDrive" '"The sign-in is for a different service."' \
  "$(call sync_save_connection "{\"input\":$(onedrive "$(jq -r .sign_in_id <<<"$google")")}")"

scenario no-sites
check "followed sites unavailable: the own drive only" '["own-drive"]' \
  "$(call sync_sign_in '{"provider":"onedrive","readOnly":false}' | jq -c '[.drives[].id]')"
for case in 'denied-json|"The service refused the request: Access denied"' \
            'denied-bare|"The service refused the request: request refused"' \
            'huge|"Unexpected reply from the service: the reply is larger than 4 MiB."'; do
  scenario "${case%%|*}"
  check "refusal ${case%%|*}" "${case#*|}" "$(call sync_sign_in '{"provider":"onedrive","readOnly":false}')"
done
scenario denied-html
check "an HTML refusal" '"Unexpected reply from the service:' \
  "$(call sync_sign_in '{"provider":"onedrive","readOnly":false}' | cut -c1-35)"
scenario standard

# Cancelling while the browser waits.
touch "$work/idle"
lines=$(wc -l <"$work/browser.log")
check "sign-in started" '{"started":"sync_sign_in"}' "$(call '&sync_sign_in' '{"provider":"onedrive","readOnly":false}')"
wait_lines "$work/browser.log" $((lines + 1))
check "cancel answers" null "$(call sync_cancel_sign_in)"
for _ in $(seq 100); do [ "$(answers | wc -l)" -ge 1 ] && break; sleep 0.05; done
check "cancelled" '"Sign-in cancelled."' "$(answers | tail -1)"

# A second sign-in while the first waits takes the port over and succeeds.
call '&sync_sign_in' '{"provider":"google_drive","readOnly":true}' >/dev/null
wait_lines "$work/browser.log" $((lines + 2))
rm "$work/idle"
check "the second sign-in succeeds" '["Google Drive",true]' \
  "$(call sync_sign_in '{"provider":"google_drive","readOnly":true}' | jq -c '[.account, .read_only]')"
check "read-only Drive scope asked" "https://www.googleapis.com/auth/drive.readonly" "$(last_scope)"
for _ in $(seq 100); do [ "$(answers | wc -l)" -ge 2 ] && break; sleep 0.05; done
check "the first one ends cancelled" '"Sign-in cancelled."' "$(answers | tail -1)"

# Another program holds rclone's sign-in port.
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(("127.0.0.1",53682)); s.listen(); time.sleep(60)' &
port_holder=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/53682) 2>/dev/null && break; sleep 0.05; done
check "the port in use is named" \
  '"Signing in failed: config failed to refresh token: failed to start auth webserver: listen tcp 127.0.0.1:53682: bind: address already in use"' \
  "$(call sync_sign_in '{"provider":"onedrive","readOnly":false}')"
kill "$port_holder"
port_holder=
close_session
finish
