# Shared helpers for the storage test scripts (sourced after common.bash).
# KEL_S3_ENV names the env file of the test server the CTest fixture "s3" started.

if [ -z "${KEL_S3_ENV:-}" ] || [ ! -r "$KEL_S3_ENV" ]; then
  echo "FAIL KEL_S3_ENV does not name the S3 test server's env file (run through ctest)" >&2
  exit 1
fi
# shellcheck source=/dev/null
source "$KEL_S3_ENV"
s3_port=${S3_ENDPOINT##*:}

# Debian's awscli; another one on PATH only when it is missing.
aws_cli=/usr/bin/aws
[ -x "$aws_cli" ] || aws_cli=$(command -v aws)
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=$work/aws-config AWS_SHARED_CREDENTIALS_FILE=$work/aws-credentials AWS_EC2_METADATA_DISABLED=true
printf '[default]\nregion = us-east-1\n' >"$AWS_CONFIG_FILE"

s3api() {  # s3api [--endpoint-url URL] OPERATION ARGS...: awscli against the test server
  local endpoint=$S3_ENDPOINT
  if [ "$1" = --endpoint-url ]; then endpoint=$2; shift 2; fi
  "$aws_cli" --endpoint-url "$endpoint" s3api "$@"
}

# curl 7.88 signs x-amz-copy-source-if-match wrongly (it sorts it after x-amz-copy-source);
# use s3api for requests with that header.
s3curl() {  # s3curl CURL-ARGS... URL: a SigV4-signed request with the test keys; prints the body
  curl -sS --aws-sigv4 aws:amz:us-east-1:s3 --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

s3status() {  # s3status CURL-ARGS... URL: like s3curl, prints only the HTTP status
  s3curl -o /dev/null -w '%{http_code}' "$@"
}

unique_bucket() {  # unique_bucket HINT: a bucket name no other test uses
  echo "kel-$1-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
}

add_rgw_profile() {  # add_rgw_profile [NAME ACCESS_KEY SECRET_KEY]: adds a profile ("RGW" with the test keys) of the
  # test server to "$data" with "$invoke"; prints its id
  local profile
  profile=$(jq -cn --arg url "$S3_ENDPOINT" --arg name "${1:-RGW}" --arg ak "${2:-$S3_ACCESS_KEY}" --arg sk "${3:-$S3_SECRET_KEY}" \
    '{name: $name, credential_type: {type: "CustomEndpoint", endpoint_url: $url, access_key_id: $ak, secret_access_key: $sk},
      region: "us-east-1", path_style: true, is_default: false}')
  printf '%s\n' "add_profile {\"profile\":$profile}" >"$work/profile-script"
  "$invoke" --data-dir "$data" --script "$work/profile-script" | jq -r .id
}

start_s3_proxy() {  # start_s3_proxy: a proxy of this script's own in front of the server; sets S3_PROXY_ENDPOINT
  local peers
  peers=$(cd "$(dirname "${BASH_SOURCE[0]}")/../peers" && pwd)
  eval "$("$peers/s3-proxy" start "$work/s3-proxy" "$S3_ENDPOINT")"
  trap '"'"$peers"'/s3-proxy" stop "$work/s3-proxy"; remove_work' EXIT
}

proxy_fault() {  # proxy_fault JSON: adds a fault rule to the proxy (see tests/peers/s3-proxy)
  curl -sS -f -o /dev/null -X POST --data-binary "$1" "$S3_PROXY_ENDPOINT/__proxy/fault"
}
