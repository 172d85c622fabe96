/*
 * Holds plain value types for S3 requests and answers, with no logic beyond a helper that strips
 * quotes from an ETag. Fields a request must have are bare values, while those that may be left
 * out are optional, so absent stays distinct from empty. Paged listings work in pairs: the next
 * token or marker of one answer goes into the matching input field of the following request.
 * Groups such as settings, grants and the customer key are nested in the requests that carry them.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/http.hpp"
#include "util/time.hpp"

// Requests and answers of the S3 operations, field for field as the service
// names them. Optional fields are absent when the service did not send them.
namespace s3 {

using Timestamp = util::SystemTime;
using Metadata = std::map<std::string, std::string>;

// An ETag without its surrounding quotes. Ceph RGW honours If-Match on PutObject only in
// this bare form; other services take either.
[[nodiscard]] inline std::string_view unquoted_etag(std::string_view etag) {
    // Both quotes must be present: "abc" becomes abc, while W/"abc" starts with W and stays whole.
    // The size test keeps a lone quote from counting as both ends. The result points into the
    // caller's text and must not outlive it.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return etag;
}

struct Owner {
    std::optional<std::string> id{};
    std::optional<std::string> display_name{};
    // Object's defaulted comparison needs this for its optional owner.
    friend bool operator==(const Owner&, const Owner&) = default;
};

struct Bucket {
    std::optional<std::string> name{};
    std::optional<Timestamp> creation_date{};
};

struct ListBucketsOutput {
    std::vector<Bucket> buckets{};
    std::optional<Owner> owner{};
};

struct HeadBucketOutput {
    std::optional<std::string> bucket_region{};  // x-amz-bucket-region
};

struct VersioningConfiguration {
    std::optional<std::string> status{};  // "Enabled", "Suspended", absent when never enabled
    std::optional<std::string> mfa_delete{};
};

struct ObjectLockConfiguration {
    std::optional<std::string> object_lock_enabled{};
    std::optional<std::string> default_mode{};
    // S3 takes the default retention in days or in years, not in both.
    std::optional<int> default_days{};
    std::optional<int> default_years{};
};

// ---- listings

struct Object {
    // list_all counts an absent key as zero bytes and keeps the object.
    std::optional<std::string> key{};
    std::optional<Timestamp> last_modified{};
    std::optional<std::string> etag{};
    std::optional<std::int64_t> size{};
    std::optional<std::string> storage_class{};
    std::optional<Owner> owner{};
    friend bool operator==(const Object&, const Object&) = default;
};

struct ListObjectsV2Input {
    std::string bucket{};
    std::optional<std::string> prefix{};
    // With "/" S3 folds deeper keys into common_prefixes: under prefix a/, the key a/b/c shows up
    // only as a/b/. Left absent, the listing reaches into sub-folders.
    std::optional<std::string> delimiter{};
    // Absent for the first page, then the previous answer's next_continuation_token.
    std::optional<std::string> continuation_token{};
    // Matters for the first page only; S3 ignores it once a continuation token is sent.
    std::optional<std::string> start_after{};
    std::optional<int> max_keys{};
};

struct ListObjectsV2Output {
    std::vector<Object> contents{};
    std::vector<std::string> common_prefixes{};
    std::optional<bool> is_truncated{};
    // Expected whenever is_truncated is true; list_all fails the whole listing if it is absent or
    // empty then.
    std::optional<std::string> next_continuation_token{};
    std::optional<int> key_count{};
    friend bool operator==(const ListObjectsV2Output&, const ListObjectsV2Output&) = default;
};

// A listing page whose objects went straight into the caller's rows.
struct ListPage {
    // These match the paging fields of ListObjectsV2Output, so a caller continues from page to
    // page in the same way.
    std::vector<std::string> common_prefixes{};
    std::optional<bool> is_truncated{};
    std::optional<std::string> next_continuation_token{};
    std::optional<int> key_count{};
};

struct ObjectVersion {
    std::optional<std::string> key{};
    // S3 uses the literal text "null" for an object stored while versioning was not enabled, which
    // is not the same as an absent ID.
    std::optional<std::string> version_id{};
    std::optional<bool> is_latest{};
    std::optional<Timestamp> last_modified{};
    std::optional<std::string> etag{};
    std::optional<std::int64_t> size{};
    std::optional<std::string> storage_class{};
};

// A delete marker hides a key without holding data, hence no size, ETag or storage class.
struct DeleteMarkerEntry {
    std::optional<std::string> key{};
    std::optional<std::string> version_id{};
    std::optional<bool> is_latest{};
    std::optional<Timestamp> last_modified{};
};

struct ListObjectVersionsInput {
    std::string bucket{};
    std::optional<std::string> prefix{};
    std::optional<std::string> delimiter{};
    std::optional<std::string> key_marker{};
    // Continues among the versions of key_marker, since one key's versions can spread over two
    // pages. S3 refuses it without key_marker.
    std::optional<std::string> version_id_marker{};
    std::optional<int> max_keys{};
};

struct ListObjectVersionsOutput {
    // The latest entry for a key may be in this list or in delete_markers, so finding a key's
    // current state takes both.
    std::vector<ObjectVersion> versions{};
    std::vector<DeleteMarkerEntry> delete_markers{};
    std::vector<std::string> common_prefixes{};
    std::optional<bool> is_truncated{};
    std::optional<std::string> next_key_marker{};
    std::optional<std::string> next_version_id_marker{};
};

// ---- single objects

// What HeadObject and GetObject answer about an object.
struct ObjectHead {
    // For a ranged read this is the length of the range. With content_range "bytes 0-99/5000" it
    // is 100, and the object's full size is the 5000 after the slash.
    std::optional<std::int64_t> content_length{};
    std::optional<std::string> content_type{};
    std::optional<std::string> content_range{};
    std::optional<std::string> etag{};
    std::optional<Timestamp> last_modified{};
    std::optional<std::string> version_id{};
    std::optional<bool> delete_marker{};
    std::optional<std::string> storage_class{};
    std::optional<std::string> server_side_encryption{};
    std::optional<std::string> sse_customer_algorithm{};
    std::optional<std::string> sse_customer_key_md5{};
    std::optional<std::string> sse_kms_key_id{};
    std::optional<bool> bucket_key_enabled{};
    std::optional<std::string> object_lock_mode{};
    std::optional<Timestamp> object_lock_retain_until_date{};
    std::optional<std::string> object_lock_legal_hold_status{};
    std::optional<std::string> expiration{};
    std::optional<std::string> restore{};
    std::optional<std::string> cache_control{};
    std::optional<std::string> content_disposition{};
    std::optional<std::string> content_encoding{};
    std::optional<std::string> content_language{};
    std::optional<std::string> expires{};  // as sent: services put any text here
    std::optional<std::string> website_redirect_location{};
    // After a multipart upload a checksum may be built from the checksums of the parts, so it need
    // not equal a hash over the whole content.
    std::optional<std::string> checksum_crc32{};
    std::optional<std::string> checksum_crc32c{};
    std::optional<std::string> checksum_sha1{};
    std::optional<std::string> checksum_sha256{};
    std::optional<std::string> replication_status{};
    std::optional<int> parts_count{};
    std::optional<int> tag_count{};
    // Number of metadata entries S3 could not return as headers; above zero, the metadata map is
    // incomplete.
    std::optional<int> missing_meta{};
    Metadata metadata{};  // x-amz-meta-* with the prefix removed, names in lower case
};

// Customer-provided encryption key headers (SSE-C).
struct CustomerKey {
    std::string algorithm = "AES256";
    std::string key_base64{};
    // MD5 of the raw key bytes, not of their base64 text.
    std::string key_md5_base64{};
};

struct HeadObjectInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> version_id{};
    std::optional<std::string> if_match{};
    std::optional<std::string> if_none_match{};
    // An object stored under SSE-C needs the same key again even for a HEAD request.
    std::optional<CustomerKey> customer_key{};
};

struct GetObjectInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> version_id{};
    // Both ends are inclusive: "bytes=0-99" asks for 100 bytes.
    std::optional<std::string> range{};  // "bytes=first-last"
    std::optional<std::string> if_match{};
    std::optional<std::string> if_none_match{};
    std::optional<CustomerKey> customer_key{};
};

// The four grant headers; each value is a list of grantees joined by ", ".
struct Grants {
    // to_grants fills these four by position, so their order must stay in step with it; swapping
    // two would still compile and grant the wrong permission.
    std::optional<std::string> full_control{};
    std::optional<std::string> read{};
    std::optional<std::string> read_acp{};
    std::optional<std::string> write_acp{};
};

// Headers that describe a new object (PutObject, CopyObject, CreateMultipartUpload).
struct ObjectSettings {
    std::optional<std::string> content_type{};
    std::optional<std::string> cache_control{};
    std::optional<std::string> content_disposition{};
    std::optional<std::string> content_encoding{};
    std::optional<std::string> content_language{};
    std::optional<std::string> expires{};
    std::optional<std::string> website_redirect_location{};
    Metadata metadata{};
    std::optional<std::string> storage_class{};
    std::optional<std::string> server_side_encryption{};
    std::optional<std::string> sse_kms_key_id{};
    std::optional<bool> bucket_key_enabled{};
    // S3 wants the mode and the retain-until date together; the legal hold is independent of both.
    std::optional<std::string> object_lock_mode{};
    std::optional<Timestamp> object_lock_retain_until_date{};
    std::optional<std::string> object_lock_legal_hold_status{};
    // encode_object_tags builds this form.
    std::optional<std::string> tagging{};  // encoded "k=v&k2=v2"
    // S3 refuses a request with both a canned ACL and explicit grants, so fill either this or
    // grants.
    std::optional<std::string> acl{};      // canned ACL
    Grants grants{};
    std::optional<CustomerKey> customer_key{};
};

struct PutObjectInput {
    std::string bucket{};
    std::string key{};
    std::shared_ptr<const http::BodySource> body{};  // null: an empty object
    ObjectSettings settings{};
    std::optional<std::string> if_match{};
    std::optional<std::string> if_none_match{};  // "*": never replace an object
};

struct PutObjectOutput {
    std::optional<std::string> etag{};
    std::optional<std::string> version_id{};
    std::optional<std::string> server_side_encryption{};
    std::optional<std::string> expiration{};
};

struct CopyObjectInput {
    std::string bucket{};
    std::string key{};
    std::string copy_source{};  // "bucket/encoded-key[?versionId=...]"
    // This condition is about the source object, whereas if_none_match below is about the
    // destination key.
    std::optional<std::string> copy_source_if_match{};
    std::optional<std::string> if_none_match{};
    // Under "COPY", which S3 assumes when this is absent, the source's metadata is kept and the
    // metadata in settings has no effect; "REPLACE" takes it from settings. Tags follow their own
    // directive, and the source's ACL is not carried over under either.
    std::optional<std::string> metadata_directive{};  // "COPY" or "REPLACE"
    std::optional<std::string> tagging_directive{};
    ObjectSettings settings{};
};

struct CopyObjectOutput {
    std::optional<std::string> etag{};
    std::optional<Timestamp> last_modified{};
    std::optional<std::string> version_id{};
    std::optional<std::string> copy_source_version_id{};
};

struct DeleteObjectInput {
    std::string bucket{};
    std::string key{};
    // In a versioned bucket, leaving this out adds a delete marker and keeps the data; naming a
    // version removes that version for good.
    std::optional<std::string> version_id{};
    std::optional<std::string> if_match{};
};

struct DeleteObjectOutput {
    std::optional<bool> delete_marker{};
    std::optional<std::string> version_id{};
};

struct ObjectIdentifier {
    std::string key{};
    std::optional<std::string> version_id{};
};

struct DeleteObjectsInput {
    std::string bucket{};
    // S3 accepts at most 1,000 keys in one request, so a longer list has to be split.
    std::vector<ObjectIdentifier> objects{};
    // When true, S3 reports only the failures, and an empty deleted list then does not mean that
    // nothing was deleted.
    bool quiet = false;
};

struct DeletedObject {
    std::optional<std::string> key{};
    std::optional<std::string> version_id{};
    std::optional<bool> delete_marker{};
    // ID of the marker that was created or removed, while version_id repeats the version named in
    // the request.
    std::optional<std::string> delete_marker_version_id{};
};

struct DeleteError {
    std::optional<std::string> key{};
    std::optional<std::string> version_id{};
    std::optional<std::string> code{};
    std::optional<std::string> message{};
};

struct DeleteObjectsOutput {
    std::vector<DeletedObject> deleted{};
    // Keys fail one by one while the request as a whole succeeds, so this list must be read even
    // after a successful answer.
    std::vector<DeleteError> errors{};
};

// ---- ACLs and tags

struct Grantee {
    // Decides which field names the grantee: copy_acl_headers reads id, email_address or uri
    // according to this value.
    std::optional<std::string> type{};  // "CanonicalUser", "AmazonCustomerByEmail", "Group"
    std::optional<std::string> id{};
    std::optional<std::string> display_name{};
    std::optional<std::string> uri{};
    std::optional<std::string> email_address{};
};

struct Grant {
    std::optional<Grantee> grantee{};
    std::optional<std::string> permission{};
};

struct AccessControlPolicy {
    std::optional<Owner> owner{};
    std::vector<Grant> grants{};
};

// S3 replaces the object's whole ACL with this one, so existing grants that should remain must be
// sent again.
struct PutObjectAclInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> version_id{};
    std::optional<std::string> acl{};
    Grants grants{};
};

struct Tag {
    std::string key{};
    std::string value{};
};

struct GetObjectTaggingOutput {
    std::vector<Tag> tags{};
    std::optional<std::string> version_id{};
};

// ---- multipart

struct CreateMultipartUploadInput {
    std::string bucket{};
    std::string key{};
    // Given once at the start; the request that completes the upload has no settings.
    ObjectSettings settings{};
};

struct UploadPartInput {
    std::string bucket{};
    std::string key{};
    std::string upload_id{};
    // S3 accepts 1 to 10,000, and sending a number again replaces the earlier part.
    int part_number = 1;
    std::shared_ptr<const http::BodySource> body{};
};

struct UploadPartOutput {
    // Must be kept with its part number, since completing the upload needs both as a
    // CompletedPart.
    std::optional<std::string> etag{};
};

struct UploadPartCopyInput {
    std::string bucket{};
    std::string key{};
    std::string upload_id{};
    int part_number = 1;
    std::string copy_source{};
    // Inclusive at both ends, so a planned part becomes offset to offset + length - 1. Offset
    // 134217728 with length 134217728 gives "bytes=134217728-268435455".
    std::optional<std::string> copy_source_range{};  // "bytes=first-last"
    std::optional<std::string> copy_source_if_match{};
};

struct CopyPartOutput {
    std::optional<std::string> etag{};
    std::optional<Timestamp> last_modified{};
};

struct ListPartsInput {
    std::string bucket{};
    std::string key{};
    std::string upload_id{};
    std::optional<int> max_parts{};
    // S3 lists the parts numbered above this value; it comes from next_part_number_marker.
    std::optional<int> part_number_marker{};
};

struct Part {
    std::optional<int> part_number{};
    std::optional<std::string> etag{};
    std::optional<std::int64_t> size{};
    std::optional<Timestamp> last_modified{};
};

struct ListPartsOutput {
    std::vector<Part> parts{};
    std::optional<bool> is_truncated{};
    std::optional<int> next_part_number_marker{};
};

struct CompletedPart {
    // Zero is no valid part number, so this must be set.
    int part_number = 0;
    std::string etag{};
};

struct CompleteMultipartUploadInput {
    std::string bucket{};
    std::string key{};
    std::string upload_id{};
    // S3 requires ascending part numbers, so parts that finished out of order must be sorted
    // first.
    std::vector<CompletedPart> parts{};
    std::optional<std::string> if_match{};
    std::optional<std::string> if_none_match{};
};

struct CompleteMultipartUploadOutput {
    std::optional<std::string> location{};
    // For a multipart object this is not the MD5 of the content; S3 ends it with a hyphen and the
    // number of parts.
    std::optional<std::string> etag{};
    std::optional<std::string> version_id{};
};

struct ListMultipartUploadsInput {
    std::string bucket{};
    std::optional<std::string> prefix{};
    std::optional<std::string> delimiter{};
    std::optional<std::string> key_marker{};
    // S3 ignores this without key_marker; the two together mark a place among several uploads for
    // one key.
    std::optional<std::string> upload_id_marker{};
    std::optional<int> max_uploads{};
};

struct MultipartUpload {
    std::optional<std::string> key{};
    std::optional<std::string> upload_id{};
    std::optional<Timestamp> initiated{};
    std::optional<std::string> storage_class{};
};

struct ListMultipartUploadsOutput {
    std::vector<MultipartUpload> uploads{};
    std::vector<std::string> common_prefixes{};
    std::optional<bool> is_truncated{};
    std::optional<std::string> next_key_marker{};
    std::optional<std::string> next_upload_id_marker{};
};

// ---- presigning

struct PresignGetObjectInput {
    std::string bucket{};
    std::string key{};
    std::optional<std::string> version_id{};
    // This and the disposition replace the stored headers in the answer. They are covered by the
    // signature, so changing them later needs a new URL.
    std::optional<std::string> response_content_type{};
    std::optional<std::string> response_content_disposition{};
    std::chrono::seconds expires_in{3600};  // at most one week
};

}  // namespace s3
