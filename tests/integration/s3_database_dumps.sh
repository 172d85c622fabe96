#!/usr/bin/env bash
# Database plans into a bucket of the S3 test server through kel-invoke: a drop box, whose key may put and
# get objects but not list them, still takes every dump, and none is expired there.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

# The dump tool as a fake: what is stored matters here, not the server.
tools="$work/tools"
mkdir -p "$tools/bin"
cat >"$tools/bin/pg_dump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "pg_dump (PostgreSQL) 15.18"; exit 0; }
while [ $# -gt 0 ]; do [ "$1" = -f ] && echo "dump of app" >"$2"; shift; done
EOF
chmod +x "$tools/bin/pg_dump"

drop() { AWS_ACCESS_KEY_ID=$S3_DROP_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_DROP_SECRET_KEY s3api "$@"; }
check "the drop box cannot be listed" denied \
  "$(drop list-objects-v2 --bucket "$S3_DROP_BUCKET" >/dev/null 2>&1 && echo listed || echo denied)"

profile=$(add_rgw_profile "Drop box" "$S3_DROP_ACCESS_KEY" "$S3_DROP_SECRET_KEY")
prefix="dumps-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
spec=$(jq -nc --arg p "$profile" --arg b "$S3_DROP_BUCKET" --arg x "$prefix" \
  '{name:"Into the drop box",before_command:"",
    source:{kind:"database",engine:"postgres",host:"127.0.0.1",port:1,user:"kel",tls:"prefer",databases:["app"]},
    targets:[{destination:{kind:"storage",profile_id:$p,bucket:$b,prefix:"\($x)/"},schedule:{kind:"manual"},keep:1}]}')
KEL_DBTOOLS_DIR="$tools" open_session
plan=$(call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"pw\"}" | jq -r .id)
stored() {  # stored RECORD: the content of the dump the run stored, read back with the drop box's key
  local key
  key="$prefix/app/app-$(date -u -d "@$(jq -r .started_at <<<"$1")" +%Y-%m-%dT%H%M%SZ).dump"
  drop get-object --bucket "$S3_DROP_BUCKET" --key "$key" "$work/got" >/dev/null 2>&1 && cat "$work/got"
}
first=$(finished_run "$plan" 90)
sleep 1
second=$(finished_run "$plan" 90)
# Unlisted, the copy cannot be checked: each run ends as a check that failed, and keeps what is there.
for record in "$first" "$second"; do
  check "the run stores its dump unchecked" \
    "warning 1: Copied 1 dump file(s) to /$S3_DROP_BUCKET/$prefix. Some dumps did not match after copying; they are made again next run." \
    "$(jq -r '"\(.status) \(.verify_mismatches): \(.message | sub("^Dumped .* in [0-9]+ s\\. "; ""))"' <<<"$record")"
done
check "both dumps are in the drop box" "dump of app|dump of app" "$(stored "$first")|$(stored "$second")"
close_session
finish
