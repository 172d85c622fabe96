#!/usr/bin/env bash
# The S3 test server answers like S3 where the storage tests need it, and its known
# differences from S3 still hold (tests/peers/s3-server lists them).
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
check "DeleteObject ignores If-Match" 204 \
  "$(s3status -X DELETE -H 'If-Match: "0123456789abcdef0123456789abcdef"' "$S3_ENDPOINT/$bucket/copy.txt")"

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

finish
