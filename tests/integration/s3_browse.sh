#!/usr/bin/env bash
# Browsing a bucket through kel-invoke against the S3 test server, behind the
# test proxy: buckets, folder pages in any order, search, metadata, links,
# downloads and policies, and the refusals of each.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
start_s3_proxy
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run() {  # run LINE...: one kel-invoke process (one set of caches) for the lines; secrets go through a file
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$data" --script "$work/script" || true
}
jqr() { jq -r "$1" <<<"$2"; }
proxy_log() { curl -sS "$S3_PROXY_ENDPOINT/__proxy/log"; }
list_gets() {  # list_gets BUCKET: ListObjectsV2 requests the proxy has seen for the bucket
  proxy_log | jq --arg p "/$1?" '[.[] | select(.method == "GET" and (.path | startswith($p)) and (.path | contains("list-type")))] | length'
}

profile=$(jq -cn --arg url "$S3_PROXY_ENDPOINT" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
  '{name: "RGW", credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
    region: "us-east-1", path_style: true, is_default: false}')
pid=$(jqr .id "$(run "add_profile {\"profile\":$profile}")")
bucket=$(unique_bucket browse)
b() {  # b JSON-FIELDS: the arguments of an object command on the test bucket
  echo "{\"bucketName\":\"$bucket\",\"expectedProfileId\":\"$pid\"${1:+,$1}}"
}

# --- buckets
check "blank region is refused first" '"Configuration error: Enter a region for the bucket."' \
  "$(run "create_bucket {\"bucketName\":\"Bad\",\"region\":\"  \"}")"
check "bad bucket name is refused" '"Configuration error: Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start and end with a letter or number."' \
  "$(run "create_bucket $(b '"region":"us-east-1"' | sed "s/$bucket/192.168.1.1/")")"
check "bucket command without expectedProfileId" '"Configuration error: The active profile changed. Reopen the bucket action."' \
  "$(run "create_bucket {\"bucketName\":\"$bucket\",\"region\":\"us-east-1\"}")"
check "create_bucket" null "$(run "create_bucket $(b '"region":"us-east-1"')")"
out=$(run list_buckets)
check "list_buckets has the bucket, without a region" null "$(jqr ".[] | select(.name == \"$bucket\") | .region" "$out")"
out=$(run list_buckets_with_regions "get_bucket_region {\"bucketName\":\"no-such-bucket\"}")
check "custom endpoints give the profile's region" us-east-1 \
  "$(jqr "select(type == \"array\") | .[] | select(.name == \"$bucket\") | .region" "$out")"
check "get_bucket_region sends nothing for custom endpoints" '"us-east-1"' "$(tail -1 <<<"$out")"

# --- objects: 2,500 in one folder, and a few named ones
mkdir -p "$work/many"
for i in $(seq -w 1 2500); do echo "$i" >"$work/many/o$i"; done
printf '[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = 40\n' >"$AWS_CONFIG_FILE"
"$aws_cli" --endpoint-url "$S3_ENDPOINT" s3 cp --quiet --recursive "$work/many" "s3://$bucket/many/"
echo "report" >"$work/report"
s3api put-object --bucket "$bucket" --key docs/Report.PDF --body "$work/report" --metadata owner=kel >/dev/null
s3api put-object --bucket "$bucket" --key docs/ >/dev/null
s3api put-object --bucket "$bucket" --key docs/sub/x.txt --body "$work/report" >/dev/null

out=$(run "list_objects $(b '"prefix":"docs/"')")
check "plain page: objects without the folder marker" "docs/Report.PDF" "$(jqr '[.objects[].key] | join(" ")' "$out")"
check "plain page: sub-folders" "docs/sub/" "$(jqr '.common_prefixes | join(" ")' "$out")"
out=$(run "list_objects $(b '"prefix":"docs/","delimiter":""')")
check "flat listing keeps the marker" "docs/ docs/Report.PDF docs/sub/x.txt" "$(jqr '[.objects[].key] | join(" ")' "$out")"
out=$(run "list_objects $(b '"prefix":"docs/Report.PDF"')")
check "a prefix naming an object lists it" "docs/Report.PDF 7" "$(jqr '.objects[] | "\(.key) \(.size)"' "$out")"

# Sorted by date: read once, then paged from the cache of one running back end.
coproc KEL { "$invoke" --data-dir "$data" --script - 2>/dev/null; }
ask() {  # ask LINE: one command to the running back end; its answer in $reply
  echo "$*" >&"${KEL[1]}"
  read -r reply <&"${KEL[0]}"
}
sorted() { b "\"prefix\":\"many/\",\"sortField\":\"date\"${1:+,$1}"; }
before=$(list_gets "$bucket")
ask "list_objects $(sorted)"
token=$(jqr .next_continuation_token "$reply")
check "sorted first page has 1000 objects" 1000 "$(jqr '.objects | length' "$reply")"
check "sorted token is the listing id and the offset" 1 "$(grep -c '^[0-9a-f-]\{36\}:1000$' <<<"$token")"
# Fractions of a second lose their trailing zeros, so the texts compare in time only once padded.
check "sorted by date" true "$(jqr 'def t: capture("^(?<s>[^.Z]+)([.](?<f>[0-9]+))?Z$") | .s + ((.f // "") + "000000")[0:6];
  [.objects[].last_modified | t] as $times | $times == ($times | sort)' "$reply")"
check "the complete read took three list requests" 3 "$(($(list_gets "$bucket") - before))"
before=$(list_gets "$bucket")
ask "list_objects $(sorted "\"continuationToken\":\"$token\"")"
check "second page from the cache" "1000 ${token%:*}:2000" "$(jqr '"\(.objects | length) \(.next_continuation_token)"' "$reply")"
check "second page without prefixes" 0 "$(jqr '.common_prefixes | length' "$reply")"
ask "list_objects $(sorted "\"continuationToken\":\"${token%:*}:2000\"")"
check "last page" "500 null false" "$(jqr '"\(.objects | length) \(.next_continuation_token) \(.is_truncated)"' "$reply")"
check "no list request for cached pages" 0 "$(($(list_gets "$bucket") - before))"
ask "list_objects $(sorted "\"continuationToken\":\"${token%:*}:2501\"")"
check "offset past the end" '"Configuration error: This listing has changed. Refresh the folder to continue."' "$reply"
ask "list_objects $(sorted '"continuationToken":"00000000-0000-4000-8000-000000000000:1000"')"
check "another listing's token" '"Configuration error: This listing has changed. Refresh the folder to continue."' "$reply"
ask "refresh_s3_client"
check "refresh_s3_client answers null" null "$reply"
ask "list_objects $(sorted "\"continuationToken\":\"$token\"")"
check "stale token after the caches were emptied" '"Configuration error: This listing has expired. Refresh the folder to continue."' "$reply"
ask "list_objects $(b '"prefix":"many/","sortField":"name","sortDirection":"desc","maxKeys":2')"
check "name descending" "many/o2500 many/o2499" "$(jqr '[.objects[].key] | join(" ")' "$reply")"

# Region discovery: the proxy answers one list request as if the bucket lived elsewhere.
proxy_fault "{\"method\": \"GET\", \"query\": \"list-type\", \"path\": \"/$bucket\", \"action\": \"wrong-region\", \"region\": \"eu-west-1\"}"
ask "list_objects $(b '"prefix":"docs/"')"
check "a wrong region is found and the request repeated once" "docs/Report.PDF" "$(jqr '[.objects[].key] | join(" ")' "$reply")"
check "the region came from GetBucketLocation" 1 \
  "$(proxy_log | jq --arg p "/$bucket?location" '[.[] | select(.path | startswith($p))] | length')"
found=$(jqr .bucket_region "$reply")
ask "list_objects $(b '"prefix":"docs/","bucketRegion":"somewhere-else"')"
check "the found region stays cached and wins over the page's" "$found" "$(jqr .bucket_region "$reply")"

# --- search
ask "search_objects $(b '"query":"REPORT.pdf"')"
check "search ignores case" "docs/Report.PDF 2503" "$(jqr '"\([.objects[].key] | join(" ")) \(.scanned_objects)"' "$reply")"
ask "search_objects $(b '"query":"docs","prefix":"docs/"')"
check "search skips folder markers but counts them" "2 3 false" \
  "$(jqr '"\(.objects | length) \(.scanned_objects) \(.is_truncated)"' "$reply")"

# --- metadata and links
ask "get_object_metadata $(b '"key":"docs/Report.PDF"')"
check "metadata" "7 kel null" "$(jqr '"\(.size) \(.user_metadata.owner) \(.storage_class)"' "$reply")"
ask "get_presigned_url $(b '"key":"docs/Report.PDF","expiresIn":600')"
link=$(jqr . "$reply")
check "the link is inline and PDF" 2 "$(grep -c 'response-content-disposition=inline\|response-content-type=application%2Fpdf' <<<"${link//&/$'\n'}")"
check "curl fetches the presigned link" report "$(curl -sS "$link")"
ask "get_presigned_url $(b '"key":"docs/Report.PDF","expiresIn":604801')"
check "links last at most a week" '"S3 error: `expires_in` must be no longer than one week"' "$reply"

# --- downloads
mkdir -p "$work/down"
ask "get_object $(b "\"key\":\"docs/Report.PDF\",\"localPath\":\"$work/down/r.pdf\"")"
check "get_object answers null" null "$reply"
check "the file is complete" report "$(cat "$work/down/r.pdf")"
echo mine >"$work/down/mine"
ask "get_object $(b "\"key\":\"docs/Report.PDF\",\"localPath\":\"$work/down/mine\"")"
check "an existing file is never replaced" '"IO error: The download destination already exists"' "$reply"
check "and stays unchanged" mine "$(cat "$work/down/mine")"
ask "get_object $(b '"key":"docs/Report.PDF","localPath":"bare.pdf"')"
check "a bare file name" '"IO error: Choose a download directory"' "$reply"
head -c 3000000 /dev/urandom >"$work/big"
s3api put-object --bucket "$bucket" --key big --body "$work/big" >/dev/null
proxy_fault "{\"method\": \"GET\", \"path\": \"/$bucket/big\", \"action\": \"cut\", \"bytes\": 1000000}"
ask "get_object $(b "\"key\":\"big\",\"localPath\":\"$work/down/big\"")"
check "a cut body fails the download" '"S3 error: streaming error"' "$reply"
check "and leaves neither the file nor a temporary one" "mine r.pdf" "$(ls -A "$work/down" | tr '\n' ' ' | sed 's/ $//')"
ask "get_object $(b "\"key\":\"missing\",\"localPath\":\"$work/down/missing\"")"
check "a missing object fails after one region lookup and one repeat" '"S3 error: Retry get failed: service error"' "$reply"

# --- policies
policy='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],"Resource":["arn:aws:s3:::'$bucket'/*"]}]}'
quoted=$(jq -Rn --arg p "$policy" '$p')
ask "get_bucket_policy $(b)"
check "no policy reads as null" null "$reply"
ask "put_bucket_policy $(b "\"policy\":$quoted,\"expectedPolicy\":null")"
check "put_bucket_policy" null "$reply"
ask "get_bucket_policy $(b)"
stored=$(jqr . "$reply")
check "the policy is stored compact, members in name order" true \
  "$(jq -n --argjson a "$stored" --argjson b "$policy" '$a == $b')"
ask "put_bucket_policy $(b "\"policy\":null,\"expectedPolicy\":null")"
check "a policy that changed meanwhile is not overwritten" '"Configuration error: The bucket policy changed since it was opened. Reload it before saving."' "$reply"
spaced=$(jq -Rn --arg p "$(jq -S . <<<"$policy")" '$p')
ask "put_bucket_policy $(b "\"policy\":null,\"expectedPolicy\":$spaced")"
check "layout and member order do not count as a change" null "$reply"
ask "get_bucket_policy $(b)"
check "the policy is removed" null "$reply"

# --- every storage command refuses a stale or missing profile id
for command in list_objects search_objects get_object_metadata get_presigned_url get_object; do
  for id in '"expectedProfileId":"stale",' ''; do
    ask "$command {$id\"bucketName\":\"$bucket\",\"key\":\"k\",\"query\":\"q\",\"expiresIn\":1,\"localPath\":\"$work/down/x\"}"
    check "$command refuses ${id:-a missing id}" '"Configuration error: The active profile changed. Copy or select the items again."' "$reply"
  done
done
for command in get_bucket_policy put_bucket_policy delete_bucket create_bucket; do
  ask "$command {\"expectedProfileId\":\"stale\",\"bucketName\":\"$bucket\",\"region\":\"us-east-1\",\"confirmation\":\"$bucket\"}"
  check "$command refuses a stale id" '"Configuration error: The active profile changed. Reopen the bucket action."' "$reply"
done

# --- deleting
ask "delete_bucket $(b "\"confirmation\":\"$bucket \"")"
check "the confirmation must match exactly" '"Configuration error: Type the bucket name exactly to confirm deletion."' "$reply"
ask "delete_bucket $(b "\"confirmation\":\"$bucket\"")"
check "a bucket with objects is not deleted" 1 \
  "$(grep -c '^"S3 error: Could not delete bucket. It must be empty, including object versions and delete markers: service error.*BucketNotEmpty' <<<"$reply")"
empty=$(unique_bucket empty)
ask "create_bucket {\"bucketName\":\"$empty\",\"region\":\"us-east-1\",\"expectedProfileId\":\"$pid\"}"
ask "delete_bucket {\"bucketName\":\"$empty\",\"confirmation\":\"$empty\",\"expectedProfileId\":\"$pid\"}"
check "delete_bucket" null "$reply"
exec {KEL[1]}>&-
wait

finish
