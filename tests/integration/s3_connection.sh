#!/usr/bin/env bash
# The connection test of the profile editor through kel-invoke, against the S3
# test server, a proxy that answers for it, and a port where nothing listens.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
data="$work/data"

run_script() {  # secrets go through a file, never on a command line
  printf '%s\n' "$@" >"$work/script"
  "$KEL_BUILD_DIR/kel-invoke" --data-dir "$data" --script "$work/script"
}
get() {  # get EXPRESSION JSON: a field of a JSON answer, by a Python expression over `a`
  python3 -c 'import json, sys; a = json.loads(sys.argv[2]); print(json.dumps(eval(sys.argv[1])))' "$1" "$2"
}
profile() {  # profile ENDPOINT SECRET [ACCESS_KEY]: an unsaved path-style CustomEndpoint profile
  echo "{\"name\":\"RGW\",\"credential_type\":{\"type\":\"CustomEndpoint\",\"endpoint_url\":\"$1\",\"access_key_id\":\"${3:-$S3_ACCESS_KEY}\",\"secret_access_key\":\"$2\"},\"path_style\":true,\"is_default\":false}"
}
try() { run_script "test_connection {\"profile\":$1}"; }

bucket=$(unique_bucket connection)
s3api create-bucket --bucket "$bucket" >/dev/null

saved=$(run_script "add_profile {\"profile\":$(profile "$S3_ENDPOINT" "$S3_SECRET_KEY")}")
out=$(try "$saved")  # the saved profile as the editor holds it: without its secret
check "success with the stored secret" true "$(get 'a["success"]' "$out")"
count=$(get 'a["bucket_count"]' "$out")
check "the bucket count is in the message" "\"Connected successfully! Found $count bucket(s)\"" "$(get 'a["message"]' "$out")"
check "at least the test's own bucket" true "$(get "a['bucket_count'] >= 1" "$out")"
check "a profile without a region reports us-east-1" '"us-east-1"' "$(get 'a["region"]' "$out")"

out=$(try "$(profile "$S3_ENDPOINT" wrong-secret)")
check "a wrong secret fails with the service's code" \
  '[false, true, null, null]' \
  "$(get '[a["success"], a["message"].startswith("Connection failed: SignatureDoesNotMatch: "), a["region"], a["bucket_count"]]' "$out")"
out=$(try "$(profile "$S3_ENDPOINT" "$S3_SECRET_KEY" NOSUCHKEY)")
check "an unknown access key fails with the service's code" true \
  "$(get 'a["message"].startswith("Connection failed: InvalidAccessKeyId: ")' "$out")"
out=$(try "$(profile "$S3_ENDPOINT" '')")
check "a new profile with an empty secret is tried as it is" false "$(get 'a["success"]' "$out")"

free_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
out=$(try "$(profile "http://127.0.0.1:$free_port" "$S3_SECRET_KEY")")
check "nothing listening" \
  '{"success": false, "message": "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., https://s3.example.com) and that your network can reach it.", "region": null, "bucket_count": null}' \
  "$(get a "$out")"

start_s3_proxy
proxy_fault '{"method":"GET","action":"error","status":403,"code":"AccessDenied","message":"Access Denied"}'
out=$(try "$(profile "$S3_PROXY_ENDPOINT" "$S3_SECRET_KEY")")
check "authenticated without the right to list buckets" \
  '[true, "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter bucket names manually or use a direct link.)", "us-east-1", 0]' \
  "$(get '[a["success"], a["message"], a["region"], a["bucket_count"]]' "$out")"
proxy_fault '{"method":"GET","action":"error","status":400,"body":""}'
check "an error answer without a body" '"Connection failed: Unknown: No message"' \
  "$(get 'a["message"]' "$(try "$(profile "$S3_PROXY_ENDPOINT" "$S3_SECRET_KEY")")")"

check "nothing but the added profile was stored" 1 "$(get 'len(a)' "$(run_script list_profiles)")"
check "no secret in the log" 0 "$(grep -c "$S3_SECRET_KEY" "$data/logs/"*.log || true)"
s3api delete-bucket --bucket "$bucket"
finish
