#!/usr/bin/env bash
# The transfer queue through kel-invoke against the S3 test server, behind the
# test proxy: the concurrency limit, a multipart upload continued after a
# kill -9, and a retry that sends only the parts the server is missing.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
start_s3_proxy
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run() {  # run LINE...: one kel-invoke process for the lines, staying until its transfers are done
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$data" --events "$work/events" --wait-transfers --script "$work/script" || true
}
jqr() { jq -r "$1" <<<"$2"; }
proxy_log() { curl -sS "$S3_PROXY_ENDPOINT/__proxy/log"; }
reset_proxy() { curl -sS -f -o /dev/null -X POST "$S3_PROXY_ENDPOINT/__proxy/reset"; }
most_at_once() {  # most_at_once JQ-FILTER: the most logged requests matching the filter in flight at one time
  proxy_log | jq "[.[] | select($1) | [.started, 1], [.ended, -1]] | sort_by(.[0], .[1])
                  | reduce .[] as \$e ({n: 0, most: 0}; .n += \$e[1] | .most = ([.most, .n] | max)) | .most"
}
part_numbers() {  # part_numbers KEY: the part numbers of the UploadParts answered 200 for the key, in order
  proxy_log | jq -r --arg k "/$bucket/$1?" '[.[] | select(.method == "PUT" and (.path | startswith($k))
                  and (.path | contains("partNumber=")) and .status == 200)
                  | .path | capture("partNumber=(?<n>[0-9]+)").n | tonumber] | sort | map(tostring) | join(" ")'
}
status_of() {  # status_of KEY: the status of the newest job for the key
  jqr "[.[] | select(.key == \"$1\")][0].status | if type == \"object\" then \"Failed: \" + .Failed else . end" \
    "$(run list_transfers)"
}

profile=$(jq -cn --arg url "$S3_PROXY_ENDPOINT" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
  '{name: "RGW", credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
    region: "us-east-1", path_style: true, is_default: false}')
pid=$(jqr .id "$(run "add_profile {\"profile\":$profile}")")
bucket=$(unique_bucket queue)
s3api create-bucket --bucket "$bucket" >/dev/null
up() {  # up KEY PATH: queue_upload arguments
  echo "{\"bucketName\":\"$bucket\",\"bucketRegion\":\"us-east-1\",\"key\":\"$1\",\"localPath\":\"$2\",\"totalBytes\":0,\"expectedProfileId\":\"$pid\"}"
}

# --- refusals before anything is queued
check "a path with .. is refused" '"IO error: Invalid path: contains parent directory reference"' \
  "$(run "queue_upload $(up k "$work/../etc/passwd")")"
check "an empty key is refused" '"S3 error: An object key must not be empty."' "$(run "queue_upload $(up "" "$work/x")")"
check "another profile's page is refused" '"Configuration error: The active profile changed. Copy or select the items again."' \
  "$(run "queue_upload $(up k "$work/x" | sed "s/$pid/other/")")"
check "nothing was queued" 0 "$(jqr length "$(run list_transfers)")"

# --- at most two uploads at once, however many are queued
mkdir -p "$work/six"
for i in 1 2 3 4 5 6; do head -c 1500000 /dev/urandom >"$work/six/f$i"; done
reset_proxy
out=$(run "set_transfer_concurrency {\"maxConcurrency\":2}" "set_transfer_bandwidth {\"bytesPerSecond\":1048576}" \
  "queue_folder_upload {\"bucketName\":\"$bucket\",\"bucketRegion\":\"us-east-1\",\"prefix\":\"\",\"localPath\":\"$work/six\",\"expectedProfileId\":\"$pid\"}")
check "the folder is queued as six jobs" 6 "$(tail -1 <<<"$out")"
check "all six were stored" 6 "$(s3api list-objects-v2 --bucket "$bucket" --prefix six/ | jq '.Contents | length')"
check "never more than two uploads in flight" 2 "$(most_at_once '.method == "PUT" and (.path | contains("/six/"))')"
jobs=$(run list_transfers)
check "every job completed, in one group" "Completed 1" \
  "$(jqr '[.[] | select(.key | startswith("six/"))] | "\(map(.status) | unique | join(",")) \(map(.group_name) | unique | length)"' "$jobs")"
check "the group is named after the destination" "s3://$bucket/" "$(jqr '.[0].group_name' "$jobs")"
check "each job was announced once, then updated until it completed" "6 6" \
  "$(jq -rs '[.[] | select(.payload.key? // "" | startswith("six/"))] | length' "$work/events") $(jq -rs \
     '[.[] | select(.event == "transfer-update" and .payload.status == "Completed")] | length' "$work/events")"

# --- kill -9 after three of five parts; the restarted app continues from part four
big="$work/big.bin"
truncate -s $((4 * 134217728 + 1048576)) "$big"
reset_proxy
printf '%s\n' "set_transfer_part_concurrency {\"parts\":1}" "set_transfer_bandwidth {\"bytesPerSecond\":67108864}" \
  "queue_upload $(up big.bin "$big")" >"$work/script"
"$invoke" --data-dir "$data" --wait-transfers --script "$work/script" >/dev/null 2>&1 &
app=$!
for _ in $(seq 600); do
  [ "$(part_numbers big.bin)" = "1 2 3" ] && break
  sleep 0.1
done
check "three parts were stored before the kill" "1 2 3" "$(part_numbers big.bin)"
kill -9 "$app"
wait "$app" 2>/dev/null || true
reset_proxy
run "list_transfers" >/dev/null
check "the restarted app sent parts four and five only" "4 5" "$(part_numbers big.bin)"
check "the resumed upload completed" Completed "$(status_of big.bin)"
check "the stored object has the file's size" $((4 * 134217728 + 1048576)) \
  "$(s3api head-object --bucket "$bucket" --key big.bin | jq .ContentLength)"
s3api delete-object --bucket "$bucket" --key big.bin >/dev/null

# --- a part that fails five times (each attempt repeated by the client, and the job once more in the
# region the server names) fails the job; retry sends only the missing parts
mid="$work/mid.bin"
truncate -s $((2 * 134217728 + 1048576)) "$mid"
reset_proxy
proxy_fault '{"method": "PUT", "query": "partNumber", "path": "/mid.bin", "nth": 2, "times": 30, "action": "error", "status": 503, "code": "SlowDown"}'
run "set_transfer_part_concurrency {\"parts\":1}" "queue_upload $(up mid.bin "$mid")" >/dev/null
failed=$(status_of mid.bin)
check "the job failed after five attempts of part two" 1 "$(grep -c '^Failed: ' <<<"$failed")"
check "the failure names the stored parts once, without a doubled prefix" 0 "$(grep -c 'S3 error: S3 error' <<<"$failed")"
old=$(jqr '[.[] | select(.key == "mid.bin")][0].id' "$(run list_transfers)")
reset_proxy
out=$(run "retry_transfer {\"jobId\":\"$old\"}")
check "retry answers a new job id" 1 "$(grep -c '^"[0-9a-f-]\{36\}"$' <<<"$out")"
check "the retry sent parts two and three, not part one" "2 3" "$(part_numbers mid.bin)"
check "the retried upload completed" Completed "$(status_of mid.bin)"
check "retrying a completed job queues nothing" null "$(run "retry_transfer {\"jobId\":$out}")"
s3api delete-object --bucket "$bucket" --key mid.bin >/dev/null

# --- a failed upload that is removed takes its stored parts off the server
reset_proxy
proxy_fault '{"method": "PUT", "query": "partNumber", "path": "/gone.bin", "nth": 2, "times": 30, "action": "error", "status": 503, "code": "SlowDown"}'
run "set_transfer_part_concurrency {\"parts\":1}" "queue_upload $(up gone.bin "$mid")" >/dev/null
gone=$(jqr '[.[] | select(.key == "gone.bin")][0] | "\(.id) \(.multipart != null) \(.status | type)"' "$(run list_transfers)")
check "the failed upload kept its resumable state" "true object" "${gone#* }"
uploads() { s3api list-multipart-uploads --bucket "$bucket" --prefix gone.bin | jq -s "[.[].Uploads[]?] | length"; }
check "its parts are on the server" 1 "$(uploads)"
check "removing it answers true" true "$(run "remove_transfer {\"jobId\":\"${gone%% *}\"}")"
check "and aborts its multipart upload" 0 "$(uploads)"

# --- kill -9 while a download writes its hidden file: the journal names it and the next start removes it
head -c 3000000 /dev/urandom >"$work/dl.src"
s3api put-object --bucket "$bucket" --key dl.bin --body "$work/dl.src" >/dev/null
mkdir -p "$work/dl"
printf '%s\n' "set_transfer_bandwidth {\"bytesPerSecond\":65536}" "queue_download $(up dl.bin "$work/dl/dl.bin")" >"$work/script"
"$invoke" --data-dir "$data" --wait-transfers --script "$work/script" >/dev/null 2>&1 &
app=$!
for _ in $(seq 300); do
  [ "$(jq '[.[] | select(.key == "dl.bin" and .download_part != null)] | length' "$data/transfers.json")" = 1 ] &&
    compgen -G "$work/dl/.kel-data-*.part" >/dev/null && break
  sleep 0.1
done
kill -9 "$app"
wait "$app" 2>/dev/null || true
check "the killed download left its hidden file, named in the journal" "1 1" \
  "$(ls -A "$work/dl" | grep -c '^\.kel-data-.*\.part$') $(jq '[.[] | select(.key == "dl.bin") | .download_part
     | select(. != null) | select(test("/dl/\\.kel-data-[0-9a-f-]{36}\\.part$"))] | length' "$data/transfers.json")"
run "set_transfer_bandwidth {\"bytesPerSecond\":0}" >/dev/null
check "the next start removed it" "" "$(ls -A "$work/dl")"

# --- the script ends while 20 uploads are queued: a clean exit, and the next start reports them interrupted
mkdir -p "$work/many"
: >"$work/script"
for i in $(seq 20); do
  head -c 2000000 /dev/urandom >"$work/many/f$i"
  echo "queue_upload $(up "many/f$i" "$work/many/f$i")" >>"$work/script"
done
sed -i '1i set_transfer_concurrency {"maxConcurrency":5}\nset_transfer_bandwidth {"bytesPerSecond":65536}' "$work/script"
code=0
"$invoke" --data-dir "$data" --script "$work/script" >/dev/null 2>&1 || code=$?
check "ending with queued uploads exits 0" 0 "$code"
check "no panic was written" no "$( [ -e "$data/panic.log" ] && echo yes || echo no)"
check "the journal keeps all twenty unfinished" "20 0" \
  "$(jq -r '[.[] | select(.key | startswith("many/"))] | "\(map(select(.status == "Pending" or .status == "InProgress")) | length) \(map(select(.status | type == "object")) | length)"' "$data/transfers.json")"
check "the next start reports them interrupted" "20" \
  "$(jqr '[.[] | select(.key | startswith("many/")) | select(.status.Failed? // "" | startswith("Interrupted when the app closed."))] | length' "$(run list_transfers)")"
run "set_transfer_bandwidth {\"bytesPerSecond\":0}" >/dev/null

finish
