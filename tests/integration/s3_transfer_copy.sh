#!/usr/bin/env bash
# Queued work beyond plain uploads, through kel-invoke against the S3 test
# server: folder downloads, copies between two profiles, version restores, and
# reads that break off behind the test proxy.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
start_s3_proxy
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

run() {  # run LINE...: one kel-invoke process for the lines, staying until its transfers are done
  printf '%s\n' "$@" >"$work/script"
  "$invoke" --data-dir "$data" --wait-transfers --script "$work/script" || true
}
jqr() { jq -r "$1" <<<"$2"; }
new_profile() {  # new_profile NAME [URL]: adds a profile for the test server (or URL); prints its id
  local profile
  profile=$(jq -cn --arg n "$1" --arg url "${2:-$S3_ENDPOINT}" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
    '{name: $n, credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
      region: "us-east-1", path_style: true, is_default: false}')
  jqr .id "$(run "add_profile {\"profile\":$profile}")"
}
src_id=$(new_profile Source)
dst_id=$(new_profile Target)
run "set_active_profile {\"id\":\"$dst_id\"}" >/dev/null
src=$(unique_bucket copysrc)
dst=$(unique_bucket copydst)
s3api create-bucket --bucket "$src" >/dev/null
s3api create-bucket --bucket "$dst" >/dev/null
echo alpha >"$work/a"
echo beta >"$work/b"
s3api put-object --bucket "$src" --key docs/ >/dev/null
s3api put-object --bucket "$src" --key docs/a.txt --body "$work/a" --content-type text/plain --metadata owner=kel >/dev/null
s3api put-object --bucket "$src" --key docs/sub/b.txt --body "$work/b" >/dev/null
s3api put-object --bucket "$src" --key other/a.txt --body "$work/b" >/dev/null

# --- folder download: every object below the prefix, markers left out
args() { echo "{\"bucketName\":\"$1\",\"bucketRegion\":\"us-east-1\",\"prefix\":\"$2\",\"localPath\":\"$3\",\"expectedProfileId\":\"$dst_id\"}"; }
run "set_active_profile {\"id\":\"$src_id\"}" >/dev/null
mkdir -p "$work/down" "$work/down2"
out=$(run "queue_folder_download $(args "$src" docs/ "$work/down/docs" | sed "s/$dst_id/$src_id/")")
check "two objects queued" 2 "$out"
check "downloaded below the chosen folder" "alpha beta" "$(cat "$work/down/docs/a.txt" "$work/down/docs/sub/b.txt" | tr '\n' ' ' | sed 's/ $//')"
check "no temporary files are left" "" "$(find "$work/down" -name '.kel-data-*' -print)"
s3api put-object --bucket "$src" --key 'docs/../x' --body "$work/a" >/dev/null
check "an unsafe key refuses the whole folder" "\"IO error: Invalid object key for folder download: '../x'\"" \
  "$(run "queue_folder_download $(args "$src" docs/ "$work/down2/docs" | sed "s/$dst_id/$src_id/")")"
s3api delete-object --bucket "$src" --key 'docs/../x' >/dev/null
check "nothing of the refused folder was written" false "$([ -e "$work/down2/docs" ] && echo true || echo false)"

# --- copy between profiles
run "set_active_profile {\"id\":\"$dst_id\"}" >/dev/null
item() { echo "{\"profileId\":\"$src_id\",\"bucket\":\"$src\",\"region\":\"us-east-1\",\"key\":\"$1\",\"isFolder\":$2}"; }
copy() {  # copy ITEMS-JSON PREFIX
  echo "copy_between_profiles {\"items\":$1,\"destinationBucket\":\"$dst\",\"destinationRegion\":\"us-east-1\",\"destinationPrefix\":\"$2\",\"expectedProfileId\":\"$dst_id\"}"
}
check "a prefix without / is refused" '"Configuration error: Choose 1 to 10,000 source items and a destination folder."' \
  "$(run "$(copy "[$(item docs/a.txt false)]" backup)")"
check "the active profile as source is refused" '"Configuration error: Cross-profile copy needs one source profile and a different destination profile."' \
  "$(run "$(copy "[$(item docs/a.txt false | sed "s/$src_id/$dst_id/")]" backup/)")"
check "two sources for one key are refused" '"Configuration error: Multiple source objects map to backup/a.txt. Select them separately."' \
  "$(run "$(copy "[$(item docs/a.txt false),$(item other/a.txt false)]" backup/)")"
out=$(run "$(copy "[$(item docs/ true),$(item docs/a.txt false),$(item docs/a.txt false)]" backup/)")
check "the folder and the file are queued once each" 4 "$out"
check "the copies are stored" "backup/a.txt backup/docs/ backup/docs/a.txt backup/docs/sub/b.txt" \
  "$(s3api list-objects-v2 --bucket "$dst" | jq -r '[.Contents[].Key] | sort | join(" ")')"
head=$(s3api head-object --bucket "$dst" --key backup/a.txt)
check "content settings travel with the copy" "text/plain kel" "$(jqr '"\(.ContentType) \(.Metadata.owner)"' "$head")"
jobs=$(run list_transfers)
check "one group named after both profiles, each job counting the object twice" "Copy: Source to Target 12" \
  "$(jqr '[.[] | select(.remote_source != null and .key == "backup/a.txt")][0] | "\(.group_name) \(.total_bytes)"' "$jobs")"
check "copying over an existing object fails instead of replacing it" 1 \
  "$(run "$(copy "[$(item docs/a.txt false)]" backup/)" >/dev/null
     jqr '[.[] | select(.key == "backup/a.txt" and (.status | type) == "object")] | length' "$(run list_transfers)")"
old=$(jqr '[.[] | select(.remote_source != null)][0].id' "$(run list_transfers)")
check "a copy read back after a restart cannot be retried" '"Configuration error: Copy the objects again after restarting the app."' \
  "$(run "retry_transfer {\"jobId\":\"$old\"}")"

# --- version restore
ver=$(unique_bucket versions)
s3api create-bucket --bucket "$ver" >/dev/null
s3api put-bucket-versioning --bucket "$ver" --versioning-configuration Status=Enabled
v1=$(s3api put-object --bucket "$ver" --key note --body "$work/a" | jq -r .VersionId)
v2=$(s3api put-object --bucket "$ver" --key note --body "$work/b" | jq -r .VersionId)
# The current object's tags outlive a restore: only the content settings come from the version.
s3api put-object-tagging --bucket "$ver" --key note --tagging 'TagSet=[{Key=team,Value=blue}]'
vargs() { echo "{\"bucket\":\"$ver\",\"region\":\"us-east-1\",\"key\":\"note\",\"expectedProfileId\":\"$dst_id\"${1:+,$1}}"; }
out=$(run "list_object_versions $(vargs '"cursor":null')")
check "history lists both versions, newest first" "Enabled $v2 $v1" "$(jqr '"\(.versioning) \([.versions[].version_id] | join(" "))"' "$out")"
check "restoring the current version is refused" '"Configuration error: Select an older data version and confirm the restore."' \
  "$(run "restore_object_version $(vargs "\"versionId\":\"$v2\",\"expectedCurrentVersion\":\"$v2\",\"confirmed\":true")")"
check "a stale current version is refused" 1 \
  "$(run "restore_object_version $(vargs "\"versionId\":\"$v1\",\"expectedCurrentVersion\":\"$v1x\",\"confirmed\":true")" | grep -c '^"')"
out=$(run "restore_object_version $(vargs "\"versionId\":\"$v1\",\"expectedCurrentVersion\":\"$v2\",\"confirmed\":true")")
check "the restore is queued" 1 "$(grep -c '^"[0-9a-f-]\{36\}"$' <<<"$out")"
# RGW answers 412 to If-Match on PutObject in a versioned bucket; the restore checks the current
# version again and writes without the condition, since the replaced one stays as a version.
check "the restore completes" Completed "$(jqr ".[] | select(.id == $out) | .status" "$(run list_transfers)")"
check "the old content is current again, beside both earlier versions" "$(cat "$work/a") 3" \
  "$(s3curl "$S3_ENDPOINT/$ver/note") $(s3api list-object-versions --bucket "$ver" --prefix note | jq '.Versions | length')"
check "the current object's tags are kept" '[{"Key":"team","Value":"blue"}]' \
  "$(s3api get-object-tagging --bucket "$ver" --key note | jq -c .TagSet)"

# --- reads that break off: a copy's source silent for 75 s ends after 60 s and writes nothing
slow_id=$(new_profile "Slow source" "$S3_PROXY_ENDPOINT")
head -c 300000 /dev/urandom >"$work/body"
for key in silent.bin stalled.bin cut.bin; do s3api put-object --bucket "$src" --key "$key" --body "$work/body" >/dev/null; done
failure_of() {  # failure_of KEY: the failure text of the newest job for the key, or its status
  jqr "[.[] | select(.key == \"$1\")][0].status | if type == \"object\" then .Failed else . end" "$(run list_transfers)"
}
proxy_fault "{\"method\": \"GET\", \"path\": \"/$src/silent.bin\", \"action\": \"stall\", \"seconds\": 75}"
proxy_fault "{\"method\": \"GET\", \"path\": \"/$src/stalled.bin\", \"action\": \"stall\", \"seconds\": 75, \"bytes\": 100000}"
started=$SECONDS
out=$(run "$(copy "[$(item silent.bin false),$(item stalled.bin false)]" slow/ | sed "s/$src_id/$slow_id/g")")
took=$((SECONDS - started))
check "both slow copies are queued" 2 "$out"
check "no answer within 60 s" "S3 error: Reading the source timed out." "$(failure_of slow/silent.bin)"
check "no chunk within 60 s" "S3 error: Source download stalled for 60 seconds." "$(failure_of slow/stalled.bin)"
check "both end before the stalls do" true "$([ "$took" -ge 60 ] && [ "$took" -lt 75 ] && echo true || echo "false ($took s)")"
check "nothing was written at the destination" None \
  "$(s3api list-objects-v2 --bucket "$dst" --prefix slow/ --query 'Contents[].Key' --output text)"

# --- a download whose connection is cut says so in words
run "set_active_profile {\"id\":\"$slow_id\"}" >/dev/null
proxy_fault "{\"method\": \"GET\", \"path\": \"/$src/cut.bin\", \"action\": \"cut\", \"bytes\": 100000}"
run "queue_download {\"bucketName\":\"$src\",\"bucketRegion\":\"us-east-1\",\"key\":\"cut.bin\",\"localPath\":\"$work/down/cut.bin\",\"totalBytes\":300000,\"expectedProfileId\":\"$slow_id\"}" >/dev/null
check "a cut download says the connection dropped and what Retry does" \
  "S3 error: The connection dropped during the download. Select Retry to download it again." "$(failure_of cut.bin)"

finish
