#!/usr/bin/env bash
# Database plans into a bucket of the S3 test server through kel-invoke: a drop box, whose key may put and
# get objects but not list them, still takes every dump, and none is expired there; a key that may only put
# gets every dump there too, and neither run counts a dump as failed or as differing.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"
source "$(dirname "$0")/plans_common.bash"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY

# The dump tools as fakes: what is stored matters here, not the server.
tools="$work/tools"
fake_pg_dump "$tools" "dump of app"
cat >"$tools/bin/mysqldump" <<'EOF'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)"; exit 0; }
echo "dump of ${!#}"
EOF
chmod +x "$tools/bin/mysqldump"

drop() { AWS_ACCESS_KEY_ID=$S3_DROP_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_DROP_SECRET_KEY s3api "$@"; }
put_only() { AWS_ACCESS_KEY_ID=$S3_DROP_PUT_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_DROP_PUT_SECRET_KEY s3api "$@"; }
check "the drop box cannot be listed" "denied denied" \
  "$(for key in drop put_only; do
       "$key" list-objects-v2 --bucket "$S3_DROP_BUCKET" >/dev/null 2>&1 && echo listed || echo denied
     done | xargs)"
printf 'put' >"$work/put"
put_only put-object --bucket "$S3_DROP_BUCKET" --key "put-only-$$" --body "$work/put" >/dev/null
check "the put-only key cannot read back what it put" denied \
  "$(put_only head-object --bucket "$S3_DROP_BUCKET" --key "put-only-$$" >/dev/null 2>&1 && echo read || echo denied)"

drop_profile=$(add_rgw_profile "Drop box" "$S3_DROP_ACCESS_KEY" "$S3_DROP_SECRET_KEY")
put_profile=$(add_rgw_profile "Put only" "$S3_DROP_PUT_ACCESS_KEY" "$S3_DROP_PUT_SECRET_KEY")
KEL_DBTOOLS_DIR="$tools" open_session
prefix_of() { echo "dumps-$1-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"; }
plan_into() {  # plan_into PROFILE PREFIX ENGINE DATABASE -> plan id
  local spec
  spec=$(jq -nc --arg p "$1" --arg b "$S3_DROP_BUCKET" --arg x "$2" --arg e "$3" --arg d "$4" \
    '{name:"Into the drop box \($x)",before_command:"",
      source:{kind:"database",engine:$e,host:"127.0.0.1",port:1,user:"kel",tls:"prefer",databases:[$d]},
      targets:[{destination:{kind:"storage",profile_id:$p,bucket:$b,prefix:"\($x)/"},schedule:{kind:"manual"},keep:1}]}')
  call sync_save_job "{\"spec\":$spec,\"sourceSecret\":\"pw\"}" | jq -r .id
}
stored() {  # stored PREFIX DATABASE EXT RECORD: the content of the dump the run stored, read with the get key
  local key
  key="$1/$2/$2-$(date -u -d "@$(jq -r .started_at <<<"$4")" +%Y-%m-%dT%H%M%SZ).$3"
  drop get-object --bucket "$S3_DROP_BUCKET" --key "$key" "$work/got" >/dev/null 2>&1 || return 0
  if [ "$3" = sql.gz ]; then gzip -dc "$work/got"; else cat "$work/got"; fi
}
# Unlisted, the copy cannot be checked: each run says so, counts no dump as differing, and keeps what is there.
unchecked() {  # unchecked PREFIX RECORD
  jq -r --arg d "/$S3_DROP_BUCKET/$1" \
    '"\(.status) \(.verify_mismatches): \(.message | sub("^Dumped .* in [0-9]+ s\\. "; "") | sub($d; "DEST"))"' <<<"$2"
}
expected="warning 0: Copied 1 dump file(s) to DEST. Could not verify the copy: the destination cannot be listed."
# key, engine, database, stored extension, runs
while read -r key engine database ext runs; do
  profile=$([ "$key" = drop ] && echo "$drop_profile" || echo "$put_profile")
  prefix=$(prefix_of "$key")
  plan=$(plan_into "$profile" "$prefix" "$engine" "$database")
  want_results="" want_contents="" results="" contents=""
  for run in $(seq 1 "$runs"); do
    [ "$run" -gt 1 ] && sleep 1
    record=$(finished_run "$plan" 90)
    results+="$(unchecked "$prefix" "$record")|" contents+="$(stored "$prefix" "$database" "$ext" "$record")|"
    want_results+="$expected|" want_contents+="dump of $database|"
  done
  check "$key $engine: every run stores its dump unchecked" "$want_results" "$results"
  check "$key $engine: every dump is in the drop box" "$want_contents" "$contents"
done <<'ROWS'
drop postgres app dump 2
put_only postgres app dump 1
put_only mysql shop sql.gz 1
ROWS
close_session
finish
