#!/usr/bin/env bash
# Input from the page that must not change what a request means, against the bare
# S3 test server: empty and blank object keys, control characters in the region,
# a refused HEAD, and download targets checked before anything is fetched.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run() {  # run LINE...: one kel-invoke process for the lines; secrets go through a file
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$data" --script "$work/script" || true
}
jqr() { jq -r "$1" <<<"$2"; }
profile_json() {  # profile_json NAME SECRET
  jq -cn --arg name "$1" --arg url "$S3_ENDPOINT" --arg ak "$S3_ACCESS_KEY" --arg sk "$2" \
    '{name: $name, credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
      region: "us-east-1", path_style: true, is_default: false}'
}

pid=$(jqr .id "$(run "add_profile {\"profile\":$(profile_json RGW "$S3_SECRET_KEY")}")")
bucket=$(unique_bucket untrusted)
s3api create-bucket --bucket "$bucket" >/dev/null
echo "hello" >"$work/hello"
for key in " " "  " "a" "docs/ "; do s3api put-object --bucket "$bucket" --key "$key" --body "$work/hello" >/dev/null; done
b() { echo "{\"bucketName\":\"$bucket\",\"expectedProfileId\":\"$pid\"${1:+,$1}}"; }

# --- an empty key names the bucket itself: nothing is sent
refusal='"S3 error: An object key must not be empty."'
check "get_object with an empty key" "$refusal" "$(run "get_object $(b "\"key\":\"\",\"localPath\":\"$work/listing.xml\"")")"
check "no file was written" no "$([ -e "$work/listing.xml" ] && echo yes || echo no)"
check "get_presigned_url with an empty key" "$refusal" "$(run "get_presigned_url $(b '"key":"","expiresIn":3600')")"
check "get_object_metadata with an empty key" "$refusal" "$(run "get_object_metadata $(b '"key":""')")"
check "the bucket and its objects are still there" 4 "$(s3api list-objects-v2 --bucket "$bucket" | jq '.Contents | length')"

# --- keys made of blanks list as written
out=$(run "list_objects $(b '"prefix":"","delimiter":""')")
check "blank keys list as themselves" '[" ","  ","a","docs/ "]' "$(jqr '[.objects[].key] | sort' "$out" | jq -c .)"
out=$(run "get_object_metadata $(b '"key":" "')")
check "a blank key's metadata" '" " 6' "$(jqr '"\(.key | tojson) \(.size)"' "$out")"
run "get_object $(b "\"key\":\"  \",\"localPath\":\"$work/two-blanks\"")" >/dev/null
check "a blank key downloads its own bytes" hello "$(cat "$work/two-blanks")"

# --- control characters in the page's region never reach a header
check "bucketRegion with a line break" \
  '"Configuration error: The bucket region must not contain line breaks or other control characters."' \
  "$(run "list_objects $(b '"prefix":"","bucketRegion":"eu\r\nX-Evil: 1"')")"

# --- download targets: a NUL, and a link to nothing, refused before the request
check "localPath with a NUL" '"IO error: The download path must not contain a NUL character"' \
  "$(run "get_object $(b "\"key\":\"a\",\"localPath\":\"$work/sub\\u0000/x\"")")"
ln -s "$work/nowhere" "$work/dangling"
check "a dangling link at the target" '"IO error: The download destination already exists"' \
  "$(run "get_object $(b "\"key\":\"a\",\"localPath\":\"$work/dangling\"")")"
check "nothing was made through the link" no "$([ -e "$work/nowhere" ] && echo yes || echo no)"

# --- a refused HEAD is a missing permission, as the interface reads it
bad=$(jqr .id "$(run "add_profile {\"profile\":$(profile_json Wrong wrong-secret)}")")
run "set_active_profile {\"id\":\"$bad\"}" >/dev/null
check "HeadObject refused with 403" '"Access Denied: Access Denied (HTTP status 403)"' \
  "$(run "get_object_metadata {\"bucketName\":\"$bucket\",\"expectedProfileId\":\"$bad\",\"key\":\"a\"}")"
finish
