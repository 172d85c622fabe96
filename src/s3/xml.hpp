#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "s3/request_error.hpp"
#include "s3/model.hpp"

namespace s3::client {
struct S3Object;
}

// The XML bodies S3 sends and receives. Parsers fail with a response error
// when the text is not the expected document.
namespace s3::xml {

struct ErrorBody {
    std::string code;
    std::string message;
    std::string request_id;
};

// The <Error> document of a failed request; nothing for an empty or foreign body.
[[nodiscard]] std::optional<ErrorBody> parse_error(std::string_view body);

[[nodiscard]] Result<ListBucketsOutput> parse_list_buckets(std::string_view body);
// The location constraint text; empty when the document has none.
[[nodiscard]] Result<std::string> parse_location(std::string_view body);
[[nodiscard]] Result<VersioningConfiguration> parse_versioning(std::string_view body);
[[nodiscard]] Result<ObjectLockConfiguration> parse_object_lock(std::string_view body);
[[nodiscard]] Result<ListObjectsV2Output> parse_list_objects_v2(std::string_view body);
// The two readings behind it: without a document tree for the plain XML services
// write (nothing for any other text), and the tree that reads all the rest.
[[nodiscard]] std::optional<ListObjectsV2Output> scan_list_objects_v2(std::string_view body);
[[nodiscard]] Result<ListObjectsV2Output> parse_list_objects_v2_tree(std::string_view body);
// A page read for the browser: each object's row is appended to `rows` (a buffer
// the caller keeps across pages), its ETag and owner never read.
[[nodiscard]] Result<ListPage> parse_list_object_rows(std::string_view body, std::vector<client::S3Object>& rows);
[[nodiscard]] Result<ListPage> parse_list_object_rows(std::string_view body, std::deque<client::S3Object>& rows);
// The continuation token a listing page's text ends with, found without reading the
// page, so that the next page can be asked for while this one is read; nothing when
// there is none in plain text. The page's reading has the last word.
[[nodiscard]] std::optional<std::string> peek_next_token(std::string_view body);
[[nodiscard]] Result<ListObjectVersionsOutput> parse_list_versions(std::string_view body);
[[nodiscard]] Result<AccessControlPolicy> parse_acl(std::string_view body);
[[nodiscard]] Result<GetObjectTaggingOutput> parse_tagging(std::string_view body);
[[nodiscard]] Result<DeleteObjectsOutput> parse_delete_result(std::string_view body);
[[nodiscard]] Result<std::string> parse_upload_id(std::string_view body);
[[nodiscard]] Result<CopyObjectOutput> parse_copy_result(std::string_view body);  // CopyObjectResult and CopyPartResult
[[nodiscard]] Result<ListPartsOutput> parse_list_parts(std::string_view body);
[[nodiscard]] Result<CompleteMultipartUploadOutput> parse_complete(std::string_view body);
[[nodiscard]] Result<ListMultipartUploadsOutput> parse_list_uploads(std::string_view body);

[[nodiscard]] std::string create_bucket_body(std::string_view location_constraint);
[[nodiscard]] std::string versioning_body(std::string_view status);
[[nodiscard]] std::string delete_body(const DeleteObjectsInput& input);
[[nodiscard]] std::string complete_body(const std::vector<CompletedPart>& parts);
[[nodiscard]] std::string tagging_body(const std::vector<Tag>& tags);

// Times as S3 writes them: ISO 8601 in XML, RFC 1123 in headers.
[[nodiscard]] std::optional<Timestamp> parse_iso8601(std::string_view text);
[[nodiscard]] std::optional<Timestamp> parse_http_date(std::string_view text);
[[nodiscard]] std::string format_iso8601(Timestamp time);

}  // namespace s3::xml
