#!/usr/bin/env bash
# The S3 test server answers like S3 where the storage tests need it, its known
# differences from S3 still hold (tests/peers/s3-server lists them), and the test proxy
# passes requests through, enforces what RGW ignores and injects the faults it is told to.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/s3_common.bash"

bucket=$(unique_bucket peers)
s3api create-bucket --bucket "$bucket" >/dev/null
echo "first version" >"$work/v1"
echo "second version" >"$work/v2"
etag=$(s3api put-object --bucket "$bucket" --key dir/a.txt --body "$work/v1" --query ETag --output text)
check "PutObject answers the quoted MD5 ETag" "\"$(md5sum <"$work/v1" | cut -d' ' -f1)\"" "$etag"

s3api get-object --bucket "$bucket" --key dir/a.txt "$work/got" >/dev/null
check "path-style GetObject" "first version" "$(cat "$work/got")"
check "virtual-hosted GetObject" "first version" \
  "$(s3curl --resolve "$bucket.s3.localhost:$s3_port:127.0.0.1" "http://$bucket.s3.localhost:$s3_port/dir/a.txt")"
check "a wrong secret is refused" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user "$S3_ACCESS_KEY:wrong" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$S3_ENDPOINT/$bucket/dir/a.txt")"

check "GetBucketLocation answers default" default \
  "$(s3api get-bucket-location --bucket "$bucket" --query LocationConstraint --output text)"
s3api put-object --bucket "$bucket" --key ia.txt --body "$work/v1" --storage-class STANDARD_IA >/dev/null
check "STANDARD_IA is a storage class" STANDARD_IA \
  "$(s3api head-object --bucket "$bucket" --key ia.txt --query StorageClass --output text)"
s3api put-object --bucket "$bucket" --key kms.txt --body "$work/v1" \
  --server-side-encryption aws:kms --ssekms-key-id testkey-1 >/dev/null
check "SSE-KMS with the test key" "aws:kms testkey-1" \
  "$(s3api head-object --bucket "$bucket" --key kms.txt --query '[ServerSideEncryption, SSEKMSKeyId]' --output text | tr '\t' ' ')"

url="$S3_ENDPOINT/$bucket/dir/a.txt"
unquoted=${etag//\"/}
check "PUT If-Match with the quoted ETag fails" 412 "$(s3status -X PUT --data-binary @"$work/v2" -H "If-Match: $etag" "$url")"
check "PUT If-Match with the unquoted ETag succeeds" 200 \
  "$(s3status -X PUT --data-binary @"$work/v2" -H "If-Match: $unquoted" "$url")"
check "PUT If-None-Match * on an existing key fails" 412 \
  "$(s3status -X PUT --data-binary @"$work/v1" -H "If-None-Match: *" "$url")"

etag=$(s3api head-object --bucket "$bucket" --key dir/a.txt --query ETag --output text)
check "CopyObject ignores x-amz-copy-source-if-match and answers the ETag unquoted" "${etag//\"/}" \
  "$(s3api copy-object --bucket "$bucket" --key copy.txt --copy-source "$bucket/dir/a.txt" \
      --copy-source-if-match '"0123456789abcdef0123456789abcdef"' --query CopyObjectResult.ETag --output text 2>&1)"
check "CopyObject ignores If-None-Match * on its destination" 200 \
  "$(s3status -X PUT -H "x-amz-copy-source: /$bucket/dir/a.txt" -H "If-None-Match: *" "$S3_ENDPOINT/$bucket/copy.txt")"
check "DeleteObject ignores If-Match" 204 \
  "$(s3status -X DELETE -H 'If-Match: "0123456789abcdef0123456789abcdef"' "$S3_ENDPOINT/$bucket/copy.txt")"
s3api put-object --bucket "$bucket" --key tagged.txt --body "$work/v1" --tagging "a=1" >/dev/null
s3api copy-object --bucket "$bucket" --key tagged.txt --copy-source "$bucket/tagged.txt" --content-type text/x \
  --metadata-directive REPLACE --tagging-directive COPY >/dev/null
check "CopyObject with metadata REPLACE drops the tags, even with tagging COPY" 0 \
  "$(s3api get-object-tagging --bucket "$bucket" --key tagged.txt --output json | jq -s '(.[0].TagSet // []) | length')"

upload=$(s3api create-multipart-upload --bucket "$bucket" --key big --query UploadId --output text)
part=$(s3api upload-part --bucket "$bucket" --key big --upload-id "$upload" --part-number 1 --body "$work/v1" \
  --query ETag --output text)
s3api put-object --bucket "$bucket" --key big --body "$work/v2" >/dev/null
answer=$(s3curl -X POST -H "If-None-Match: *" \
  --data-binary "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>$part</ETag></Part></CompleteMultipartUpload>" \
  "$S3_ENDPOINT/$bucket/big?uploadId=$upload")
check "CompleteMultipartUpload ignores If-None-Match and answers an empty ETag" "<ETag></ETag>" \
  "$(grep -o '<ETag>[^<]*</ETag>' <<<"$answer")"
md5_of_md5s=$(python3 -c 'import hashlib, sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest())' "${part//\"/}")
check "HEAD has the multipart ETag" "\"$md5_of_md5s-1\"" \
  "$(s3api head-object --bucket "$bucket" --key big --query ETag --output text)"

# --- through the proxy
start_s3_proxy
proxy=$S3_PROXY_ENDPOINT
proxy_port=${proxy##*:}
s3api --endpoint-url "$proxy" put-object --bucket "$bucket" --key via-proxy.txt --body "$work/v1" >/dev/null
s3api --endpoint-url "$proxy" get-object --bucket "$bucket" --key via-proxy.txt "$work/got" >/dev/null
check "path-style put and get through the proxy" "first version" "$(cat "$work/got")"
head -c 9000000 /dev/urandom >"$work/large"
"$aws_cli" --endpoint-url "$proxy" s3 cp --quiet "$work/large" "s3://$bucket/large"
"$aws_cli" --endpoint-url "$proxy" s3 cp --quiet "s3://$bucket/large" "$work/large.got"
check "a multipart upload and ranged download through the proxy" "$(md5sum <"$work/large")" "$(md5sum <"$work/large.got")"
check "virtual-hosted GetObject through the proxy" "first version" \
  "$(s3curl --resolve "$bucket.s3.localhost:$proxy_port:127.0.0.1" "http://$bucket.s3.localhost:$proxy_port/via-proxy.txt")"

proxy_fault '{"method": "GET", "path": "via-proxy", "nth": 2, "action": "error"}'
check "the fault spares the requests before the nth" 200 "$(s3status "$proxy/$bucket/via-proxy.txt")"
answer=$(s3curl -w ' %{http_code}' "$proxy/$bucket/via-proxy.txt")
check "the nth request gets 503 SlowDown" "<Code>SlowDown</Code> 503" \
  "$(grep -o '<Code>[^<]*</Code>' <<<"$answer") ${answer##* }"
check "and the next one passes again" 200 "$(s3status "$proxy/$bucket/via-proxy.txt")"
proxy_fault '{"method": "PUT", "query": "partNumber", "action": "error", "status": 500, "code": "InternalError"}'
check "a fault for parts leaves a plain PUT alone" 200 \
  "$(s3status -X PUT --data-binary @"$work/v1" "$proxy/$bucket/plain.txt")"

proxy_fault '{"method": "GET", "path": "big", "action": "cut", "bytes": 5}'
set +e
got=$(curl -sS --aws-sigv4 aws:amz:us-east-1:s3 --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$proxy/$bucket/big" 2>/dev/null); rc=$?
set -e
check "a cut body ends after the given bytes" "first 18" "$got $rc"
proxy_fault '{"method": "GET", "path": "big", "action": "stall", "seconds": 1, "bytes": 3}'
check "a stalled body still arrives whole" "first version" "$(s3curl "$proxy/$bucket/big")"
proxy_fault '{"method": "HEAD", "action": "wrong-region", "region": "eu-west-3"}'
check "wrong region: 301 with the bucket's region" "301 eu-west-3" \
  "$(s3curl -I "$proxy/$bucket" | tr -d '\r' | awk '/^HTTP/ { s = $2 } tolower($1) == "x-amz-bucket-region:" { r = $2 } END { print s, r }')"

stale='"0123456789abcdef0123456789abcdef"'
current=$(s3api head-object --bucket "$bucket" --key via-proxy.txt --query ETag --output text)
check "DeleteObject with a stale If-Match is refused" 412 \
  "$(s3status -X DELETE -H "If-Match: $stale" "$proxy/$bucket/via-proxy.txt")"
check "and the object is still there" "$current" \
  "$(s3api head-object --bucket "$bucket" --key via-proxy.txt --query ETag --output text)"
check "DeleteObject with the current If-Match deletes" 204 \
  "$(s3status -X DELETE -H "If-Match: $current" "$proxy/$bucket/via-proxy.txt")"

copy() {  # copy DESTINATION-KEY SOURCE-ETAG: CopyObject of dir/a.txt through the proxy
  s3api --endpoint-url "$proxy" copy-object --bucket "$bucket" --key "$1" --copy-source "$bucket/dir/a.txt" \
    --copy-source-if-match "$2" --query CopyObjectResult.ETag --output text 2>&1 || true
}
check "CopyObject with a stale x-amz-copy-source-if-match is refused" \
  "An error occurred (PreconditionFailed) when calling the CopyObject operation: At least one of the pre-conditions you specified did not hold" \
  "$(copy copy2.txt "$stale" | tail -n 1)"
check "CopyObject with the current x-amz-copy-source-if-match copies" "${etag//\"/}" "$(copy copy2.txt "$etag")"
check "CopyObject with If-None-Match * onto an existing object is refused" 412 \
  "$(s3status -X PUT -H "x-amz-copy-source: /$bucket/dir/a.txt" -H "If-None-Match: *" "$proxy/$bucket/big")"
check "CopyObject with If-None-Match * onto a new key copies" 200 \
  "$(s3status -X PUT -H "x-amz-copy-source: /$bucket/dir/a.txt" -H "If-None-Match: *" "$proxy/$bucket/copy3.txt")"

upload=$(s3api create-multipart-upload --bucket "$bucket" --key big --query UploadId --output text)
part=$(s3api upload-part --bucket "$bucket" --key big --upload-id "$upload" --part-number 1 --body "$work/v1" \
  --query ETag --output text)
complete="<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>$part</ETag></Part></CompleteMultipartUpload>"
check "CompleteMultipartUpload with If-None-Match * onto an existing object is refused" 412 \
  "$(s3status -X POST -H "If-None-Match: *" --data-binary "$complete" "$proxy/$bucket/big?uploadId=$upload")"
check "CompleteMultipartUpload with a stale If-Match is refused" 412 \
  "$(s3status -X POST -H "If-Match: $stale" --data-binary "$complete" "$proxy/$bucket/big?uploadId=$upload")"
big_etag=$(s3api head-object --bucket "$bucket" --key big --query ETag --output text)
check "CompleteMultipartUpload with the current If-Match completes" 200 \
  "$(s3status -X POST -H "If-Match: $big_etag" --data-binary "$complete" "$proxy/$bucket/big?uploadId=$upload")"

log=$(curl -sS "$proxy/__proxy/log")
check "the log names refusals and faults" "If-Match SlowDown-503" "$(python3 -c '
import json, sys
log = json.loads(sys.argv[1])
print(log[-2]["refused"], [e for e in log if e["fault"] == "error"][0]["status"] == 503 and "SlowDown-503")' "$log")"
curl -sS -f -o /dev/null -X POST "$proxy/__proxy/reset"
check "reset empties the log" "[]" "$(curl -sS "$proxy/__proxy/log")"

finish
