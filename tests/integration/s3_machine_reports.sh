#!/usr/bin/env bash
# Machine reports through kel-invoke, read back with awscli: the report
# settings, publishing now and after a run, the listing of every computer in
# the folder, and a deleted storage profile.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

add_profile() {  # add_profile NAME [ENDPOINT] -> the new profile's id
  local profile
  profile=$(jq -cn --arg n "$1" --arg url "${2:-$S3_ENDPOINT}" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
    '{name: $n, credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
      region: "us-east-1", path_style: true, is_default: false}')
  call add_profile "{\"profile\":$profile}" | jq -r .id
}
reporting() {  # reporting PROFILE BUCKET PREFIX NAME -> the answer of backup_save_reporting
  call backup_save_reporting "$(jq -cn --arg p "$1" --arg b "$2" --arg x "$3" --arg n "$4" \
    '{place: {profile_id: $p, bucket: $b, prefix: $x}, machineName: $n}')"
}
get() { s3api get-object --bucket "$bucket" --key "$1" "$work/got" >/dev/null && cat "$work/got"; }
keys() { s3api list-objects-v2 --bucket "$bucket" --prefix "$1" | jq -r '[.Contents[]?.Key] | join(" ")'; }
eventually() {  # eventually SECONDS COMMAND...: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$until" ] || return 1; sleep 0.2; done
}
put_status() {  # put_status FOLDER FILE: a status record made by another computer
  s3api put-object --bucket "$bucket" --key "kel-data-reports/machines/$1/status.json" --body "$2" >/dev/null
}

bucket=$(unique_bucket reports)
s3api create-bucket --bucket "$bucket" >/dev/null
open_session
pid=$(add_profile RGW)

changes() { grep -c '"event":"sync-changed"' "$events" || true; }
changed_before=$(changes)
check "without a place nothing is listed or published" '"Choose the reports folder first." null' \
  "$(call reports_list_machines) $(call reports_publish_now)"
check "publishing still announces a change" $((changed_before + 1)) "$(changes)"
check "refused settings" \
  '["Choose a bucket and folder for the reports.","Choose a bucket and folder for the reports.","Computer name: use at most 300 characters on one line.","Computer name: use at most 300 characters on one line."]' \
  "$( (reporting "$pid" "$bucket" reports ""; echo
     reporting "$pid" "$bucket" $'reports\r\nx/' ""; echo
     reporting "$pid" "$bucket" kel-data-reports/ "$(printf 'x%.0s' $(seq 301))"; echo
     reporting "$pid" "$bucket" kel-data-reports/ $'one\ttwo'; echo) | jq -sc .)"
saved=$(reporting "$pid" "$bucket" kel-data-reports/ "  Delta  ")
machine=$(jq -r .machine_id <<<"$saved")
check "saved with a new machine id" "Delta true null" \
  "$(jq -r '[.machine_name, (.machine_id | test("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")), .last_published_at] | map(tostring) | join(" ")' <<<"$saved")"
check "settings show it with the system's name" "$machine $(hostname)" \
  "$(call backup_get_settings | jq -r '[.reporting.machine_id, .host_name] | join(" ")')"

# Two destinations that are not there: the run is skipped, and still reported.
spec=$(plan_spec "Documents" "" '{"kind":"manual"}' "$work/gone1" "$work/gone2")
plan=$(call sync_save_job "{\"spec\":$spec}" | jq -r .id)

published=$(call reports_publish_now)
check "publishing answers a time" number "$(jq -r type <<<"$published")"
check "publishing answers the time it recorded" "$published" "$(call backup_get_settings | jq -r .reporting.last_published_at)"
status_key="kel-data-reports/machines/$machine/status.json"
check "only the status record is written" "$status_key" "$(keys kel-data-reports/)"
check "status content type" "application/json" \
  "$(s3api head-object --bucket "$bucket" --key "$status_key" | jq -r .ContentType)"
status=$(get "$status_key")
check "status is pretty JSON" '  "format": "kel-data-machine-status",' "$(sed -n 2p <<<"$status")"
check "status record" "kel-data-machine-status 1 $machine Delta linux $(uname -m) 0.1.2 2 $work/gone1 $work/gone2" \
  "$(jq -r '[.format, .version, .machine_id, .machine_name, .os, .app_version, (.plans | length), .plans[].destination] | map(tostring) | join(" ")' <<<"$status")"

call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
history=$(wait_for 20 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 2 and all(.status != "running")')
run=$(jq -c 'sort_by(.started_at) | .[0]' <<<"$history")
started=$(jq -r .started_at <<<"$run")
run_key="kel-data-reports/machines/$machine/runs/$(date -u -d "@$started" +%Y/%m)/$(date -u -d "@$started" +%Y%m%dT%H%M%SZ)-$(jq -r .id <<<"$run").json"
eventually 20 s3api head-object --bucket "$bucket" --key "$run_key" >/dev/null 2>&1 || true
check "the run's record is published" "$(jq -c . <<<"$run")" "$(get "$run_key" | jq -c .)"
check "run record content type" "application/json" \
  "$(s3api head-object --bucket "$bucket" --key "$run_key" | jq -r .ContentType)"
skipped() { [ "$(get "$status_key" | jq -c '[.plans[].last_status]')" = '["skipped","skipped"]' ]; }
check "the status then shows the skipped runs" 0 "$(eventually 20 skipped; echo $?)"

# Other computers' records: three readable ones in their forms, four that are left out.
plan_row='{"id":"p1","target_id":"t1","name":"Mail","data_kind":"business_data","engine":"files","source_kind":"local","schedule":{"kind":"manual"},"enabled":true,"created_at":1,"source":"/mail","destination":"b/","destination_kind":"storage","bucket":"b","prefix":"","last_status":"failed","last_run_at":5,"last_success_at":null,"blocked":false,"second_copy":false,"retention":null,"key_saved":null}'
jq -n --argjson row "$plan_row" '{format:"kel-data-machine-status",version:2,machine_id:"b",machine_name:"beta",os:"macos aarch64",app_version:"9.9",published_at:7,plans:[$row],extra:{"x":1}}' >"$work/beta"
jq -n --argjson row "$plan_row" '["kel-data-machine-status",1,"a","Alpha","linux x86_64","0.1.2",8,[[$row[]]]]' >"$work/alpha"
jq -n --argjson row "$plan_row" '{format:"kel-data-machine-status",version:1,machine_id:"a2",machine_name:"alpha2",os:"linux x86_64",app_version:"0.1.2",published_at:9,plans:[$row | del(.bucket)]}' >"$work/alpha2"
jq -n '{format:"other-format",version:1,machine_id:"o",machine_name:"aaa",os:"",app_version:"",published_at:1,plans:[]}' >"$work/other"
printf '{"format":"kel-data-machine-status",' >"$work/broken"
{ printf '{"format":"kel-data-machine-status","version":1,"machine_id":"h","machine_name":"huge","os":"","app_version":"","published_at":1,"plans":[],"pad":"'
  head -c 5242880 /dev/zero | tr '\0' x; printf '"}'; } >"$work/huge"
for name in beta alpha alpha2 other broken huge; do put_status "$name" "$work/$name"; done
s3api put-object --bucket "$bucket" --key kel-data-reports/machines/empty/notes.txt --body "$work/beta" >/dev/null

listed=$(call reports_list_machines)
check "machines sorted by name, the unreadable left out" "Alpha alpha2 beta Delta" "$(jq -r '[.machines[].machine_name] | join(" ")' <<<"$listed")"
check "... none unread for the total, nothing cut" '[[],false]' "$(jq -c '[.unread, .cut]' <<<"$listed")"
check "the array form and a missing bucket read" '["a",[""],"b",2]' \
  "$(jq -c '.machines | [.[0].machine_id, [.[1].plans[].bucket], .[2].machine_id, .[2].version]' <<<"$listed")"
check "an extra member is not answered" "$(jq -c --argjson row "$plan_row" '.plans = [$row] | del(.extra)' "$work/beta")" \
  "$(jq -c '.machines[2]' <<<"$listed")"
check "ours is listed as published" "$machine $plan" "$(jq -r '.machines[3] | [.machine_id, .plans[0].id] | join(" ")' <<<"$listed")"

# Ten records of nearly 4 MiB from other computers: the overview stops at its total and names the folders it left.
{ printf '{"format":"kel-data-machine-status","version":1,"machine_id":"big","machine_name":"big","os":"","app_version":"","published_at":1,"plans":[],"pad":"'
  head -c 4000000 /dev/zero | tr '\0' x; printf '"}'; } >"$work/big"
for i in $(seq 10); do put_status "big$i" "$work/big"; done
listed=$(call reports_list_machines)
check "past the total, computers are named unread" true \
  "$(jq '(.unread | length) > 0 and (.machines | length) + (.unread | length) <= 18 and (.machines | map(select(.machine_name == "big")) | length) <= 8' <<<"$listed")"
check "... and the answer stays within it" true "$([ "${#listed}" -lt 34000000 ] && echo true || echo "false (${#listed})")"

# A deleted profile is the publication's error and stays recorded until a success.
call delete_profile "{\"id\":\"$pid\"}" >/dev/null
check "publishing without the profile" '"The storage profile of this backup no longer exists."' "$(call reports_publish_now)"
check "recorded as the last error" "The storage profile of this backup no longer exists." \
  "$(call backup_get_settings | jq -r .reporting.last_error)"
check "listing without the profile" '"The storage profile of this backup no longer exists."' "$(call reports_list_machines)"
pid=$(add_profile RGW)
reporting "$pid" "$bucket" kel-data-reports/ "Delta" >/dev/null
check "the next success clears it" "number null $machine" \
  "$(call reports_publish_now | jq -r type) $(call backup_get_settings | jq -r '[.reporting.last_error, .reporting.machine_id] | map(tostring) | join(" ")')"

# A status built later is never replaced by one built earlier: while the
# publication after a run waits on its run record, publishing now waits its turn.
start_s3_proxy
proxied=$(add_profile "RGW behind a proxy" "$S3_PROXY_ENDPOINT")
reporting "$proxied" "$bucket" kel-data-reports/ "Delta" >/dev/null
proxy_fault '{"method": "PUT", "path": "/runs/", "action": "stall", "seconds": 4}'
call sync_run_job "{\"id\":\"$plan\"}" >/dev/null
wait_for 20 sync_list_history "{\"jobId\":\"$plan\"}" 'length == 4 and all(.status != "running")' >/dev/null
sleep 1.5
asked=$(date +%s)
call reports_publish_now >/dev/null
puts() { curl -sS "$S3_PROXY_ENDPOINT/__proxy/log" | jq '[.[] | select(.method == "PUT" and .ended != null)] | length'; }
five_puts() { [ "$(puts)" -ge 5 ]; }
eventually 20 five_puts || true
check "the newest status stays" true "$(get "$status_key" | jq --argjson t "$asked" '.published_at >= $t')"
check "one publication at a time" '["runs","status","runs","status","status"]' \
  "$(curl -sS "$S3_PROXY_ENDPOINT/__proxy/log" | jq -c '[.[] | select(.method == "PUT")] | sort_by(.started) | . as $puts
     | if all(range(1; length); $puts[.].started >= $puts[. - 1].ended) then map(if (.path | test("/runs/")) then "runs" else "status" end) else "overlapping" end')"

# A refused run record: the status is not attempted, and the error names the run's key.
kept=$(get "$status_key")
proxy_fault '{"method": "PUT", "path": "/runs/", "action": "error", "status": 403, "code": "AccessDenied", "message": "Access Denied"}'
first_target=$(call sync_list_jobs | jq -r --arg p "$plan" '.[] | select(.id == $p) | .spec.targets[0].id')
call sync_run_job "{\"id\":\"$plan\",\"targetId\":\"$first_target\"}" >/dev/null
error=$(wait_for 20 backup_get_settings '{}' '.reporting.last_error != null' | jq -r .reporting.last_error)
check "a refused run record is the last error" \
  "Could not write kel-data-reports/machines/$machine/runs/ service error: AccessDenied: Access Denied (status 403, request id s3-proxy)" \
  "$(sed -E 's|runs/[^:]*\.json:|runs/|' <<<"$error")"
check "the status record is left as it was" "$kept" "$(get "$status_key")"

missing=$(unique_bucket reports-missing)
reporting "$pid" "$missing" kel-data-reports/ "" >/dev/null
check "a listing that fails names the folder" "\"Could not read the reports in $missing/kel-data-reports/machines/: service error" \
  "$(call reports_list_machines | cut -d: -f1-2)"
check "an upload that fails names the key" "\"Could not write kel-data-reports/machines/$machine/status.json: service error" \
  "$(call reports_publish_now | cut -d: -f1-2)"
close_session
finish
