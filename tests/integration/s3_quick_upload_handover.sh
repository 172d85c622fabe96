#!/usr/bin/env bash
# A second start with --upload --dest hands the file to the running window,
# which uploads it to the pinned destination on the S3 test server.
if [ -z "${KEL_IN_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- env KEL_IN_SESSION=1 bash "$0" "$@"
fi
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"

unset XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME KEL_S3_CLIENT_PORTABLE
export HOME="$work/home" KEL_DATA_PORTABLE=1
mkdir -p "$HOME" "$work/app"
cp "$KEL_BUILD_DIR/kel-data" "$work/app/kel-data"
exe="$work/app/kel-data"
data="$work/app/data"
log="$HOME/.local/state/cloud.kel.data/logs/K-EL Secure Data.log"
run() {  # run LINE...: kel-invoke on the window's portable data folder
  printf '%s\n' "$@" >"$work/script"
  env -u DBUS_SESSION_BUS_ADDRESS "$KEL_BUILD_DIR/kel-invoke" --data-dir "$data" --script "$work/script" || true
}

bucket=$(unique_bucket handover)
s3api create-bucket --bucket "$bucket" >/dev/null
profile=$(jq -cn --arg url "$S3_ENDPOINT" --arg ak "$S3_ACCESS_KEY" --arg sk "$S3_SECRET_KEY" \
  '{name: "RGW", credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
    region: "us-east-1", path_style: true, is_default: false}')
pid=$(run "add_profile {\"profile\":$profile}" | jq -r .id)
pin=$(run "pin_destination {\"profileId\":\"$pid\",\"bucket\":\"$bucket\",\"prefix\":\"inbox/\"}" | jq -r '.id // .[0].id // empty')
check "the destination is pinned" 1 "$([ -n "$pin" ] && echo 1 || echo 0)"

"$exe" --hidden >"$work/first.out" 2>&1 &
first=$!
trap 'kill $first 2>/dev/null || true; wait $first 2>/dev/null || true; remove_work' EXIT
for _ in $(seq 150); do
  grep -q "Credentials manager initialized" "$log" 2>/dev/null && break
  sleep 0.1
done
echo "handed over" >"$work/report.txt"
set +e
(cd "$work" && timeout 30 "$exe" --upload --dest "$pin" report.txt >"$work/second.out" 2>&1); rc=$?
set -e
check "the second start ends at once" 0 "$rc"
for _ in $(seq 300); do
  s3api head-object --bucket "$bucket" --key inbox/report.txt >/dev/null 2>&1 && break
  sleep 0.1
done
check "the running window uploaded the file to the pinned folder" "handed over" \
  "$(s3api get-object --bucket "$bucket" --key inbox/report.txt "$work/got" >/dev/null 2>&1 && cat "$work/got")"
check "the first instance still runs" 1 "$(kill -0 "$first" 2>/dev/null && echo 1 || echo 0)"
finish
