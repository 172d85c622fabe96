#!/usr/bin/env bash
# Folder sync and URL import through kel-invoke against the S3 test server: a
# preview that would replace one object, its confirmation, one run, and the
# refusal of a private address.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
invoke="$KEL_BUILD_DIR/kel-invoke"
data="$work/data"

pid=$(add_rgw_profile)
bucket=$(unique_bucket folder-sync)
s3api create-bucket --bucket "$bucket" >/dev/null
echo "remote" >"$work/remote"
s3api put-object --bucket "$bucket" --key dest/changed.txt --body "$work/remote" >/dev/null
mkdir -p "$work/folder"
echo "local version" >"$work/folder/changed.txt"
echo "new" >"$work/folder/new.txt"

# One process holds the preview: each answer is read before the next line is sent.
coproc kel { "$invoke" --data-dir "$data" --wait-transfers --script -; }
ask() { echo "$1" >&"${kel[1]}"; local answer; read -r answer <&"${kel[0]}"; echo "$answer"; }
preview=$(ask "preview_folder_sync {\"localPath\":\"$work/folder\",\"bucketName\":\"$bucket\",\"prefix\":\"dest/\",\"expectedProfileId\":\"$pid\"}")
check "the preview counts one new and one changed file" "1 1" "$(jq -r '"\(.new_files) \(.changed_files)"' <<<"$preview")"
plan=$(jq -r .id <<<"$preview")
start() { ask "start_folder_sync {\"planId\":\"$plan\",\"replaceExisting\":$1,\"expectedProfileId\":\"$pid\"}"; }
check "starting without confirming a replacement" '"Configuration error: Confirm replacement of existing objects before syncing."' "$(start false)"
check "confirmed, both files are queued" 2 "$(start true)"
check "a third start" '"Configuration error: Preview expired or was already used. Preview again."' "$(start true)"
check "an address written as a private IP is refused" \
  '"Configuration error: URL imports and access checks require a public internet address; private/local networks are blocked."' \
  "$(ask "queue_url_imports {\"bucket\":\"$bucket\",\"prefix\":\"in/\",\"entries\":[{\"url\":\"http://10.1.2.3/x\",\"path\":\"x\",\"max_bytes\":10}],\"expectedProfileId\":\"$pid\"}")"
exec {kel[1]}>&-
wait "$kel_PID" || true
s3api get-object --bucket "$bucket" --key dest/changed.txt "$work/got" >/dev/null
check "the jobs ran: the changed file is replaced" "local version" "$(cat "$work/got")"
check "and the new one is there" 0 "$(s3api head-object --bucket "$bucket" --key dest/new.txt >/dev/null 2>&1; echo $?)"

# A journal that cannot be written: the start fails and says the sync was not queued.
echo "more" >"$work/folder/more.txt"
coproc kel { "$invoke" --data-dir "$data" --script -; }
preview=$(ask "preview_folder_sync {\"localPath\":\"$work/folder\",\"bucketName\":\"$bucket\",\"prefix\":\"dest/\",\"expectedProfileId\":\"$pid\"}")
plan=$(jq -r .id <<<"$preview")
rm -f "$data/transfers.json"
mkdir -p "$data/transfers.json/keep"
answer=$(start true)
check "a journal that cannot be written" true \
  "$(jq 'startswith("IO error: Sync could not be queued: Could not save queued transfer: ")' <<<"$answer")"
exec {kel[1]}>&-
wait "$kel_PID" || true
finish
