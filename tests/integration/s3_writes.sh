#!/usr/bin/env bash
# Changing objects through kel-invoke against the S3 test server: text saves,
# permissions, content types, deletions, copies, moves and uploads. RGW ignores
# the conditions a copy or move relies on, so the no-overwrite cases run against
# the bare server and again behind the proxy that enforces them.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
start_s3_proxy
invoke="$KEL_BUILD_DIR/kel-invoke"

jqr() { jq -r "$1" <<<"$2"; }
proxy_log() { curl -sS "$S3_PROXY_ENDPOINT/__proxy/log"; }
proxy_reset() { curl -sS -f -o /dev/null -X POST "$S3_PROXY_ENDPOINT/__proxy/reset"; }

# One data folder and profile per way in: "bare" talks to RGW itself, "proxy" through the proxy.
declare -A pids
for way in bare proxy; do
  url=$S3_ENDPOINT
  [ "$way" = proxy ] && url=$S3_PROXY_ENDPOINT
  profile=$(jq -cn --arg url "$url" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
    '{name: "RGW", credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
      region: "us-east-1", path_style: true, is_default: false}')
  printf '%s\n' "add_profile {\"profile\":$profile}" >"$work/script"
  pids[$way]=$(jq -r .id <<<"$("$invoke" --data-dir "$work/$way" --script "$work/script")")
done
way=bare
run() {  # run LINE...: the lines in one kel-invoke process of the current way; one answer a line
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$work/$way" --script "$work/script" 2>/dev/null || true
}
bucket=$(unique_bucket writes)
b() {  # b JSON-FIELDS: the arguments of an object command on the test bucket
  echo "{\"bucketName\":\"$bucket\",\"expectedProfileId\":\"${pids[$way]}\"${1:+,$1}}"
}
places() {  # places SOURCE-KEY DESTINATION-KEY: copy/move arguments inside the test bucket
  echo "{\"sourceBucket\":\"$bucket\",\"sourceKey\":\"$1\",\"destinationBucket\":\"$bucket\",\"destinationKey\":\"$2\",\"expectedProfileId\":\"${pids[$way]}\"}"
}
body() { s3api get-object --bucket "$bucket" --key "$1" "$work/got" >/dev/null 2>&1 && cat "$work/got" || echo "<missing>"; }
exists() { s3api head-object --bucket "$bucket" --key "$1" >/dev/null 2>&1 && echo yes || echo no; }
put() {  # put KEY TEXT [S3API-ARGS...]
  local key=$1 text=$2; shift 2
  printf '%s' "$text" >"$work/put"
  s3api put-object --bucket "$bucket" --key "$key" --body "$work/put" "$@" >/dev/null
}
check "create_bucket" null "$(run "create_bucket $(b '"region":"us-east-1"')")"

# --- text view and edit
put notes.txt "first" --content-type text/plain --metadata owner=kel --tagging "team=ops&note=a%20b"
out=$(run "get_object_content $(b '"key":"notes.txt"')")
etag=$(jqr .e_tag "$out")
check "the text, its quoted ETag and the profile" "first ${pids[bare]}" "$(jqr '"\(.content) \(.profile_id)"' "$out")"
check "the ETag is the one the server holds" "$(s3api head-object --bucket "$bucket" --key notes.txt --query ETag --output text)" "$etag"
out=$(run "put_object_content $(b "\"key\":\"notes.txt\",\"content\":\"second\",\"expectedEtag\":$(jq -n --arg e "$etag" '$e')")")
check "a save answers the new ETag" "$(s3api head-object --bucket "$bucket" --key notes.txt --query ETag --output text)" "$(jqr . "$out")"
check "the content is saved" second "$(body notes.txt)"
check "type and metadata stay" "text/plain kel" \
  "$(s3api head-object --bucket "$bucket" --key notes.txt --query '[ContentType, Metadata.owner]' --output text | tr '\t' ' ')"
check "tags stay" "note=a b team=ops" \
  "$(s3api get-object-tagging --bucket "$bucket" --key notes.txt --query 'TagSet[].[Key, Value]' --output text | sort | tr '\t\n' '= ' | sed 's/ $//')"
put notes.txt "changed elsewhere"
out=$(run "put_object_content $(b "\"key\":\"notes.txt\",\"content\":\"mine\",\"expectedEtag\":$(jq -n --arg e "$(jqr . "$out")" '$e')")")
check "a save after an outside change is refused" '"S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving."' "$out"
check "and the outside change stays" "changed elsewhere" "$(body notes.txt)"
# RGW answers 412 to every If-Match on PutObject in a versioned bucket, even a matching one.
plain_bucket=$bucket
bucket=$(unique_bucket writes-versioned)
check "create_bucket (versioned)" null "$(run "create_bucket $(b '"region":"us-east-1"')")"
s3api put-bucket-versioning --bucket "$bucket" --versioning-configuration Status=Enabled
put notes.txt "first"
etag=$(s3api head-object --bucket "$bucket" --key notes.txt --query ETag --output text)
out=$(run "put_object_content $(b "\"key\":\"notes.txt\",\"content\":\"second\",\"expectedEtag\":$(jq -n --arg e "$etag" '$e')")")
check "a save in a versioned bucket lands and keeps the old text as a version" "second 2 true" \
  "$(body notes.txt) $(s3api list-object-versions --bucket "$bucket" --prefix notes.txt --query 'length(Versions)' --output text) $(jq 'type == "string"' <<<"$out")"
bucket=$plain_bucket
printf 'a\0b' >"$work/binary"
s3api put-object --bucket "$bucket" --key binary --body "$work/binary" >/dev/null
printf 'caf\xe9' >"$work/latin1"
s3api put-object --bucket "$bucket" --key latin1 --body "$work/latin1" >/dev/null
head -c 2097153 /dev/zero | tr '\0' a >"$work/big-text"
s3api put-object --bucket "$bucket" --key big-text --body "$work/big-text" >/dev/null
put two "ab"
while IFS='|' read -r name args expected; do
  check "get_object_content: $name" "$expected" "$(run "get_object_content $(b "$args")")"
done <<'EOF'
binary bytes|"key":"binary"|"Invalid content: This object appears to contain binary data and cannot be edited safely in the text editor. Download it to inspect locally."
Latin-1 text|"key":"latin1"|"Invalid content: This object is not readable as UTF-8 text. Download it to inspect locally."
one byte over 2 MiB|"key":"big-text"|"Invalid content: Object is too large to preview as text (2.00 MB; configured limit 2 MB). Increase the text preview limit in Settings or download it."
maxBytes 0 means one byte|"key":"two","maxBytes":0|"Invalid content: Object is too large to preview as text (0.00 MB; configured limit 0.00000095367431640625 MB). Increase the text preview limit in Settings or download it."
EOF

# --- permissions: a folder is a prefix ending in "/", never a sibling that shares its first letters
for key in photos/a.jpg photos/b.jpg photos-private/x.jpg; do put "$key" "$key"; done
all_users=http://acs.amazonaws.com/groups/global/AllUsers
out=$(run "set_object_permissions $(b '"key":"photos","isFolder":true,"cannedAcl":"public-read"')")
check "a folder without its slash changes only its own objects" '{"affected_count":2}' "$out"
public() { s3api get-object-acl --bucket "$bucket" --key "$1" --query "Grants[?Grantee.URI=='$all_users'].Permission" --output text; }
check "the folder's objects are public" "READ READ" "$(public photos/a.jpg) $(public photos/b.jpg)"
check "the sibling folder is not" "" "$(public photos-private/x.jpg)"
out=$(run "get_object_permissions $(b '"key":"photos","isFolder":true')")
check "reading a folder reads its first object and counts all" "photos available 2" "$(jqr '"\(.key) \(.status) \(.target_count)"' "$out")"
check "grant rows" '["grantee_type","display_name","id","uri","email_address","permission"] Group READ' \
  "$(jqr '"\(.grants[0] | keys_unsorted | tojson) \(.grants[] | select(.uri != null) | "\(.grantee_type) \(.permission)")"' "$out")"
check "the owner is named" true "$(jqr '.owner_id != null and (.grants[] | select(.grantee_type == "CanonicalUser") | .permission == "FULL_CONTROL")' "$out")"
while IFS='|' read -r name command args expected; do
  check "$name" "$expected" "$(run "$command $(b "$args")")"
done <<'EOF'
canned ACLs are matched exactly|set_object_permissions|"key":"notes.txt","isFolder":false,"cannedAcl":"Private"|"Configuration error: Unsupported object ACL 'Private'"
an empty folder is refused|set_object_permissions|"key":"","isFolder":true,"cannedAcl":"private"|"Configuration error: Select a folder. An empty folder name would change every object in the bucket."
an empty folder is refused when reading too|get_object_permissions|"key":"","isFolder":true|"Configuration error: Select a folder. An empty folder name would change every object in the bucket."
a single object sends no listing|set_object_permissions|"key":"notes.txt","isFolder":false,"cannedAcl":"private"|{"affected_count":1}
a missing object|get_object_permissions|"key":"nothing-here","isFolder":false|"S3 error: NoSuchKey: Request failed"
EOF
way=proxy
while IFS='|' read -r code expected_get expected_set; do
  proxy_fault "{\"query\": \"acl\", \"times\": 2, \"action\": \"error\", \"status\": 400, \"code\": \"$code\", \"message\": \"no\"}"
  out=$(run "get_object_permissions $(b '"key":"photos/","isFolder":true')" "set_object_permissions $(b '"key":"photos/a.jpg","isFolder":false,"cannedAcl":"private"')")
  check "$code: read" "$expected_get" "$(jq -c 'select(type == "object") | [.status, .message, .owner_id, (.grants | length), .target_count]' <<<"$(head -1 <<<"$out")")"
  check "$code: set" "$expected_set" "$(tail -1 <<<"$out")"
done <<'EOF'
AccessControlListNotSupported|["unsupported","ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs disabled.",null,0,2]|"S3 error: ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs disabled."
AccessDenied|["access_denied","Your credentials do not allow viewing or changing ACL permissions for this object.",null,0,2]|"S3 error: Your credentials do not allow viewing or changing ACL permissions for this object."
EOF
check "the public grant stays after refused changes" READ "$(public photos/a.jpg)"

# --- content type
way=bare
put notes.txt "changed elsewhere" --content-type text/plain --metadata owner=kel --tagging "team=ops&note=a%20b"
s3api put-object-acl --bucket "$bucket" --key notes.txt --acl public-read
out=$(run "set_object_content_type $(b '"key":"notes.txt","contentType":" Text/Markdown; Charset=UTF-8 "')")
check "set_object_content_type" null "$out"
check "the normalised type is stored, metadata kept" "text/markdown; charset=utf-8 kel" \
  "$(s3api head-object --bucket "$bucket" --key notes.txt --query '[ContentType, Metadata.owner]' --output text | tr '\t' ' ')"
# RGW drops the tags of a copy that replaces metadata (tests/peers/s3-server): they are put back.
check "the tags stay" "note=a b team=ops" \
  "$(s3api get-object-tagging --bucket "$bucket" --key notes.txt --query 'TagSet[].[Key, Value]' --output text | sort | tr '\t\n' '= ' | sed 's/ $//')"
check "the public grant stays" READ "$(public notes.txt)"
check "the content stays" "changed elsewhere" "$(body notes.txt)"
way=proxy
proxy_reset
out=$(run "set_object_content_type $(b '"key":"notes.txt","contentType":"text/markdown; charset=utf-8"')")
check "an unchanged type copies nothing" "null HEAD" "$out $(proxy_log | jq -r '[.[].method] | join(" ")')"
check "a type that is not a media type" 1 \
  "$(run "set_object_content_type $(b '"key":"notes.txt","contentType":"text"')" | grep -c '^"Configuration error: ')"

# --- copies and uploads never replace an object: on the bare server and behind the proxy
for way in bare proxy; do
  put "$way/src.txt" "source"
  put "$way/taken.txt" "already here"
  s3api put-object-acl --bucket "$bucket" --key "$way/src.txt" --acl public-read
  out=$(run "copy_object $(places "$way/src.txt" "$way/copy.txt")")
  check "$way: copy_object" "null source READ" "$out $(body "$way/copy.txt") $(public "$way/copy.txt")"
  out=$(run "copy_object $(places "$way/src.txt" "$way/taken.txt")")
  check "$way: a copy onto an existing key is refused" "\"S3 error: An object already exists at s3://$bucket/$way/taken.txt and was not replaced.\"" "$out"
  check "$way: and the object is unchanged" "already here" "$(body "$way/taken.txt")"
  out=$(run "move_object $(places "$way/src.txt" "$way/taken.txt")")
  check "$way: a move onto an existing key keeps both" "already here source" "$(body "$way/taken.txt") $(body "$way/src.txt")"
  printf 'upload one' >"$work/upload"
  out=$(run "put_object $(b "\"key\":\"$way/up.txt\",\"localPath\":\"$work/upload\"")")
  check "$way: put_object" "null upload one" "$out $(body "$way/up.txt")"
  printf 'upload two' >"$work/upload"
  out=$(run "put_object $(b "\"key\":\"$way/up.txt\",\"localPath\":\"$work/upload\"")")
  check "$way: a second upload to the same key is refused" 1 "$(grep -c '^"S3 error: service error: PreconditionFailed' <<<"$out")"
  check "$way: and the object is unchanged" "upload one" "$(body "$way/up.txt")"
  out=$(run "put_object $(b "\"key\":\"$way/reports/2024/\"")" "put_object $(b "\"key\":\"$way/reports/2024/\"")")
  check "$way: a folder marker, once" "null 0 1" \
    "$(head -1 <<<"$out") $(s3api head-object --bucket "$bucket" --key "$way/reports/2024/" --query ContentLength --output text) $(tail -1 <<<"$out" | grep -c PreconditionFailed)"
done
way=bare
check "an upload takes the type of its key, not of the file" "application/octet-stream" \
  "$(run "put_object $(b "\"key\":\"docs/readme\",\"localPath\":\"$work/upload\"")" >/dev/null
     s3api head-object --bucket "$bucket" --key docs/readme --query ContentType --output text)"
while IFS='|' read -r name path expected; do
  check "put_object: $name" "$expected" "$(run "put_object $(b "\"key\":\"never\",\"localPath\":\"$path\"")")"
done <<EOF
a missing file|$work/no-such-file|"IO error: IO error"
a folder|$work|"IO error: IO error"
a relative path|upload|"IO error: Choose the file to upload by its full path."
a blank path|  |"IO error: Choose the file to upload by its full path."
a NUL in the path|$work/upload\\u0000.txt|"IO error: A file path cannot contain a NUL character."
EOF
check "nothing was uploaded by the refusals" no "$(exists never)"

# --- services that refuse grant headers get the write once more without them
way=proxy
put grants.txt "g"
proxy_reset
for target in grants-copy.txt grants.txt; do
  proxy_fault "{\"method\": \"PUT\", \"path\": \"/$bucket/$target\", \"action\": \"error\", \"status\": 400, \"code\": \"NotImplemented\", \"message\": \"no grant headers\"}"
done
etag=$(s3api head-object --bucket "$bucket" --key grants.txt --query ETag --output text)
out=$(run "copy_object $(places grants.txt grants-copy.txt)" \
  "put_object_content $(b "\"key\":\"grants.txt\",\"content\":\"g2\",\"expectedEtag\":$(jq -n --arg e "$etag" '$e')")")
check "a copy and a save are sent again without grant headers" "null 2 g 2 g2" \
  "$(head -1 <<<"$out") $(proxy_log | jq '[.[] | select(.method == "PUT" and (.path | endswith("/grants-copy.txt")))] | length') $(body grants-copy.txt) $(proxy_log | jq '[.[] | select(.method == "PUT" and (.path | endswith("/grants.txt")))] | length') $(body grants.txt)"
check "the save answers its new ETag" true "$(jq 'type == "string"' <<<"$(tail -1 <<<"$out")")"

# --- moves delete a source only while it is the version that was copied
way=proxy
put moving.txt "v1"
# The proxy holds the check before the delete while someone else overwrites the source.
proxy_fault "{\"method\": \"HEAD\", \"path\": \"/$bucket/moving.txt\", \"nth\": 2, \"action\": \"stall\", \"seconds\": 5}"
(until [ "$(s3status -I "$S3_ENDPOINT/$bucket/moved.txt")" = 200 ]; do sleep 0.1; done; put moving.txt "v2") &
out=$(run "move_object $(places moving.txt moved.txt)")
wait
check "a move whose source changed meanwhile keeps the source" \
  "\"S3 error: Copied moving.txt, but could not conditionally remove the source. It may have changed, or the provider may not support conditional deletion. The destination copy remains: the source changed after it was copied\" v2 v1" \
  "$out $(body moving.txt) $(body moved.txt)"
out=$(run "move_object $(places moving.txt moved-2.txt)")
check "an unchanged source is moved" "null no v2" "$out $(exists moving.txt) $(body moved-2.txt)"

# --- folders: the destination folder always ends in "/"
way=bare
for key in album/ album/a.jpg album/2024/b.jpg loose/a.jpg loose/2024/b.jpg; do put "$key" "$key"; done
out=$(run "copy_object $(places album/ backup)" "copy_object $(places loose/ loose-copy)")
check "folder copies to a key without a slash" "null null" "$(tr '\n' ' ' <<<"$out" | sed 's/ $//')"
keys() { s3api list-objects-v2 --bucket "$bucket" --prefix "$1" --query 'Contents[].Key' --output text | tr '\t' ' '; }
check "the marker and objects land under backup/" "backup/ backup/2024/b.jpg backup/a.jpg" "$(keys backup)"
check "a folder without a marker gets one" "loose-copy/ loose-copy/2024/b.jpg loose-copy/a.jpg" "$(keys loose-copy)"
check "the copied content" "album/2024/b.jpg" "$(body backup/2024/b.jpg)"
out=$(run "move_object $(places album/ moved-album)")
check "a folder move" "null moved-album/ moved-album/2024/b.jpg moved-album/a.jpg" "$out $(keys moved-album)"
check "leaves no source" "None" "$(keys album/)"
for key in rootward/ rootward/c.jpg rootward/2025/d.jpg; do put "$key" "$key"; done
out=$(run "copy_object $(places loose/ "")" "move_object $(places rootward/ "")")
check "folders copied and moved into the bucket's root" "null null yes yes yes yes None" \
  "$(tr '\n' ' ' <<<"$out")$(exists a.jpg) $(exists 2024/b.jpg) $(exists c.jpg) $(exists 2025/d.jpg) $(keys rootward)"
check "no key there begins with a slash" "None" "$(keys /)"
while IFS='|' read -r name command from to expected; do
  check "$name" "$expected" "$(run "$command $(places "$from" "$to")")"
done <<'EOF'
a folder into its own subtree|copy_object|loose/|loose/inner/|"Configuration error: Cannot copy or move folder 'loose/' into its own subtree 'loose/inner/'"
a folder onto itself without the slash|move_object|loose/|loose|"Configuration error: Cannot copy or move folder 'loose/' into its own subtree 'loose'"
an object onto itself|move_object|loose/a.jpg|loose/a.jpg|null
EOF
check "a copy onto itself sends nothing, even for a stale profile" null \
  "$(run 'copy_object {"sourceBucket":"x","sourceKey":"k","destinationBucket":"x","destinationKey":"k","expectedProfileId":"stale"}')"

# --- the multipart copy of an object above 5 GiB, faked by the proxy
way=proxy
put huge.bin "small really"
proxy_reset
huge_etag='"0123456789abcdef0123456789abcdef"'
head_rule=$(jq -cn --arg p "/$bucket/huge.bin" --arg e "$huge_etag" \
  '{method: "HEAD", path: $p, times: 10, action: "answer", headers: {"Content-Length": "5368709121", ETag: $e, "Content-Type": "video/mp4"}}')
proxy_fault "$head_rule"
proxy_fault '{"method": "PUT", "query": "partNumber", "times": 41, "action": "answer", "body": "<CopyPartResult><ETag>\"aaaa\"</ETag></CopyPartResult>"}'
proxy_fault '{"method": "POST", "query": "uploadId", "action": "answer", "body": "<CompleteMultipartUploadResult><ETag>\"bbbb-41\"</ETag></CompleteMultipartUploadResult>"}'
out=$(run "copy_object $(places huge.bin huge-copy.bin)")
log=$(proxy_log)
check "a copy above 5 GiB goes part by part" null "$out"
check "41 part copies with touching ranges" "41 bytes=0-134217727 bytes=134217728-268435455 bytes=5368709120-5368709120" \
  "$(jq -r '[.[] | select(.range != null) | .range] | "\(length) \(.[0]) \(.[1]) \(.[-1])"' <<<"$log")"
check "then one completion" "1 0" \
  "$(jq -r '"\([.[] | select(.method == "POST" and (.path | contains("uploadId")))] | length) \([.[] | select(.method == "DELETE")] | length)"' <<<"$log")"
proxy_reset
proxy_fault "$head_rule"
out=$(run "copy_object $(places huge.bin notes.txt)")
check "a large copy onto an existing key is refused before anything is created" \
  "\"S3 error: An object already exists at s3://$bucket/notes.txt and was not replaced.\" 0" \
  "$out $(proxy_log | jq '[.[] | select(.path | contains("uploads"))] | length')"
proxy_reset
proxy_fault "$head_rule"
proxy_fault '{"method": "PUT", "query": "partNumber", "nth": 3, "action": "error", "status": 412, "code": "PreconditionFailed", "message": "changed"}'
proxy_fault '{"method": "PUT", "query": "partNumber", "times": 2, "action": "answer", "body": "<CopyPartResult><ETag>\"aaaa\"</ETag></CopyPartResult>"}'
out=$(run "copy_object $(places huge.bin huge-copy-2.bin)")
check "a failed part aborts the upload" \
  "\"S3 error: Multipart object copy failed at part 3 of 41 for s3://$bucket/huge-copy-2.bin: service error\" 1 no" \
  "$out $(proxy_log | jq '[.[] | select(.method == "DELETE" and (.path | contains("uploadId")))] | length') $(exists huge-copy-2.bin)"

# --- deletion in batches of 1,000
way=proxy
mkdir -p "$work/many"
for i in $(seq -w 1 2500); do echo "$i" >"$work/many/o$i"; done
printf '[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = 40\n' >"$AWS_CONFIG_FILE"
"$aws_cli" --endpoint-url "$S3_ENDPOINT" s3 cp --quiet --recursive "$work/many" "s3://$bucket/many/"
count() { s3api list-objects-v2 --bucket "$bucket" --prefix "$1" --query 'Contents[].Key' --output json | jq length; }
all_keys=$(seq -w 1 2500 | jq -R '"many/o" + .' | jq -cs .)
proxy_reset
proxy_fault '{"method": "POST", "query": "delete", "nth": 2, "action": "answer", "body": "<DeleteResult><Error><Key>many/o1500</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error><Error><Key>many/o1501</Key></Error></DeleteResult>"}'
out=$(run "delete_objects $(b "\"keys\":$all_keys")")
check "a batch partly refused names every refused key" \
  "\"S3 error: Failed to delete some objects in bucket '$bucket': many/o1500 (AccessDenied: Access Denied), many/o1501 (Unknown: Delete failed)\"" "$out"
check "the first batch is deleted, the third not sent" "1500 2" \
  "$(count many/) $(proxy_log | jq '[.[] | select(.method == "POST" and (.path | contains("delete")))] | length')"
proxy_reset
proxy_fault '{"method": "POST", "query": "delete", "times": 2, "action": "error", "status": 405, "code": "MethodNotAllowed", "message": "no batches"}'
out=$(run "delete_objects $(b "\"keys\":$all_keys")")
check "batches the service refuses are deleted key by key" "null 0" "$out $(count many/)"
check "one batch went key by key, the next as a batch" "1000 2" \
  "$(proxy_log | jq -r '"\([.[] | select(.method == "DELETE")] | length) \([.[] | select(.method == "POST" and .fault == null)] | length)"')"
grep -q 'delete_objects retry failed, falling back to single deletes: service error' "$work/proxy/logs/"*.log
check "the fallback is logged" 0 $?
out=$(run "delete_objects $(b '"keys":[]')" "delete_object $(b '"key":"moved.txt"')" "delete_object $(b)")
check "no keys, one key, a missing key argument" \
  "null null \"invalid args \`key\` for command \`delete_object\`: command delete_object missing required key key\"" \
  "$(tr '\n' ' ' <<<"$out" | sed 's/ $//')"
check "the object is gone" no "$(exists moved.txt)"

# --- every new command refuses a stale profile before sending anything
way=bare
for command in get_object_content put_object_content get_object_permissions set_object_permissions \
  set_object_content_type delete_object delete_objects put_object copy_object move_object; do
  out=$(run "$command {\"expectedProfileId\":\"stale\",\"bucketName\":\"$bucket\",\"key\":\"notes.txt\",\"keys\":[\"notes.txt\"],\"isFolder\":false,\"cannedAcl\":\"private\",\"content\":\"x\",\"expectedEtag\":\"e\",\"contentType\":\"text/plain\",\"sourceBucket\":\"$bucket\",\"sourceKey\":\"notes.txt\",\"destinationBucket\":\"$bucket\",\"destinationKey\":\"other.txt\"}")
  check "$command refuses a stale id" '"Configuration error: The active profile changed. Copy or select the items again."' "$out"
done
for command in get_object_content put_object_content get_object_permissions set_object_permissions \
  set_object_content_type delete_object put_object copy_object move_object; do
  out=$(run "$command {\"expectedProfileId\":\"${pids[bare]}\",\"bucketName\":\"$bucket\",\"key\":\"\",\"isFolder\":false,\"cannedAcl\":\"private\",\"content\":\"x\",\"expectedEtag\":\"e\",\"contentType\":\"text/plain\",\"sourceBucket\":\"$bucket\",\"sourceKey\":\"\",\"destinationBucket\":\"$bucket\",\"destinationKey\":\"other.txt\"}")
  check "$command refuses an empty key" '"S3 error: An object key must not be empty."' "$out"
done
check "an object copied to an empty key is refused" '"S3 error: An object key must not be empty."' "$(run "copy_object $(places notes.txt "")")"
check "an ETag with a line break never becomes a header" \
  '"S3 error: This object has changed since it was opened. Copy your edits, then reopen it before saving."' \
  "$(run "put_object_content $(b '"key":"notes.txt","content":"x","expectedEtag":"\"a\"\r\nx-amz-acl: public-read"')")"
check "and notes.txt is untouched" "changed elsewhere" "$(body notes.txt)"

finish
