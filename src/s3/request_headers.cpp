/*
 * Translates between the typed request and answer structures and HTTP header lists. The add
 * functions append to a caller's list and skip unset fields, and add_settings() calls the grant
 * and customer key helpers so that an upload's settings go in together. They do not validate what
 * they append; check_headers() does that over the finished list and must run before sending. In
 * the other direction read_head() looks up each known header by name and leaves absent ones unset.
 */
#include "s3/request_headers.hpp"

#include <algorithm>
#include <charconv>

#include "s3/xml.hpp"
#include "util/text.hpp"

namespace s3::headers {

namespace {

// A header value may not end its line early; a name is one HTTP token.
bool valid_header_value(std::string_view value) {
    // The explicit length 3 keeps the NUL in the search set; built from a plain literal, the view
    // would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// An empty name is refused separately, because all_of() holds for an empty range.
bool valid_header_name(std::string_view name) {
    constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::ranges::all_of(name, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               symbols.find(c) != std::string_view::npos;
    });
}

// Reads a whole header value as a number of type T. Absent, malformed and overflowing values all
// give nothing, so a caller cannot tell these cases apart.
template <class T>
std::optional<T> header_number(const http::Headers& headers, std::string_view name) {
    auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    T parsed{};
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // from_chars() stops at the first character it cannot use, so the end is compared too: "12"
    // gives 12, while "12abc" gives nothing instead of 12.
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<bool> header_bool(const http::Headers& headers, std::string_view name) {
    auto value = http::find_header(headers, name);
    if (!value) return std::nullopt;
    // A header that is present with other text, such as "1" or an empty value, gives false and not
    // nothing.
    return util::to_ascii_lower(*value) == "true";
}

// Stops at the first bad header. The name is tested before the value, so the second message can
// print the name unescaped. The value itself stays out of both messages, since the list can hold
// keys and session tokens.
std::optional<Error> check_headers(const http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name))
            return Error(Error::Kind::Construction, "invalid header name '" + util::escape_control(name) + "'");
        if (!valid_header_value(value))
            return Error(Error::Kind::Construction, "header " + name + " holds a line break or NUL");
    }
    return std::nullopt;
}

void add(http::Headers& headers, std::string name, const std::optional<std::string>& value) {
    // Only an unset optional is skipped; an empty string that is set still adds the header with an
    // empty value.
    if (value) headers.emplace_back(std::move(name), *value);
}

// The three headers describe one key and go out together or not at all.
void add_customer_key(http::Headers& headers, const std::optional<CustomerKey>& key) {
    if (!key) return;
    headers.emplace_back("x-amz-server-side-encryption-customer-algorithm", key->algorithm);
    headers.emplace_back("x-amz-server-side-encryption-customer-key", key->key_base64);
    headers.emplace_back("x-amz-server-side-encryption-customer-key-MD5", key->key_md5_base64);
}

void add_grants(http::Headers& headers, const Grants& grants) {
    add(headers, "x-amz-grant-full-control", grants.full_control);
    add(headers, "x-amz-grant-read", grants.read);
    add(headers, "x-amz-grant-read-acp", grants.read_acp);
    add(headers, "x-amz-grant-write-acp", grants.write_acp);
}

void add_settings(http::Headers& headers, const ObjectSettings& settings) {
    add(headers, "Content-Type", settings.content_type);
    add(headers, "Cache-Control", settings.cache_control);
    add(headers, "Content-Disposition", settings.content_disposition);
    add(headers, "Content-Encoding", settings.content_encoding);
    add(headers, "Content-Language", settings.content_language);
    add(headers, "Expires", settings.expires);
    add(headers, "x-amz-website-redirect-location", settings.website_redirect_location);
    // The metadata name is appended unchanged, so a name with a space, for instance, is not caught
    // here but by check_headers() before sending.
    for (const auto& [name, value] : settings.metadata) headers.emplace_back("x-amz-meta-" + name, value);
    add(headers, "x-amz-storage-class", settings.storage_class);
    add(headers, "x-amz-server-side-encryption", settings.server_side_encryption);
    add(headers, "x-amz-server-side-encryption-aws-kms-key-id", settings.sse_kms_key_id);
    // Three states: unset sends no header, while false is sent as "false" and so states the choice
    // openly.
    if (settings.bucket_key_enabled)
        headers.emplace_back("x-amz-server-side-encryption-bucket-key-enabled", *settings.bucket_key_enabled ? "true" : "false");
    add(headers, "x-amz-object-lock-mode", settings.object_lock_mode);
    if (settings.object_lock_retain_until_date)
        headers.emplace_back("x-amz-object-lock-retain-until-date", xml::format_iso8601(*settings.object_lock_retain_until_date));
    add(headers, "x-amz-object-lock-legal-hold", settings.object_lock_legal_hold_status);
    add(headers, "x-amz-tagging", settings.tagging);
    add(headers, "x-amz-acl", settings.acl);
    // Grants are appended independently of the canned ACL above; nothing here stops a caller from
    // setting both.
    add_grants(headers, settings.grants);
    add_customer_key(headers, settings.customer_key);
}

ObjectHead read_head(const http::Headers& headers) {
    using http::find_header;
    ObjectHead head;
    // A 64-bit type is needed because object sizes can exceed 2 GiB.
    head.content_length = header_number<std::int64_t>(headers, "Content-Length");
    head.content_type = find_header(headers, "Content-Type");
    head.content_range = find_header(headers, "Content-Range");
    head.etag = find_header(headers, "ETag");
    if (auto modified = find_header(headers, "Last-Modified")) head.last_modified = xml::parse_http_date(*modified);
    head.version_id = find_header(headers, "x-amz-version-id");
    head.delete_marker = header_bool(headers, "x-amz-delete-marker");
    head.storage_class = find_header(headers, "x-amz-storage-class");
    head.server_side_encryption = find_header(headers, "x-amz-server-side-encryption");
    head.sse_customer_algorithm = find_header(headers, "x-amz-server-side-encryption-customer-algorithm");
    head.sse_customer_key_md5 = find_header(headers, "x-amz-server-side-encryption-customer-key-MD5");
    head.sse_kms_key_id = find_header(headers, "x-amz-server-side-encryption-aws-kms-key-id");
    head.bucket_key_enabled = header_bool(headers, "x-amz-server-side-encryption-bucket-key-enabled");
    head.object_lock_mode = find_header(headers, "x-amz-object-lock-mode");
    if (auto until = find_header(headers, "x-amz-object-lock-retain-until-date"))
        head.object_lock_retain_until_date = xml::parse_iso8601(*until);
    head.object_lock_legal_hold_status = find_header(headers, "x-amz-object-lock-legal-hold");
    head.expiration = find_header(headers, "x-amz-expiration");
    head.restore = find_header(headers, "x-amz-restore");
    head.cache_control = find_header(headers, "Cache-Control");
    head.content_disposition = find_header(headers, "Content-Disposition");
    head.content_encoding = find_header(headers, "Content-Encoding");
    head.content_language = find_header(headers, "Content-Language");
    head.expires = find_header(headers, "Expires");
    head.website_redirect_location = find_header(headers, "x-amz-website-redirect-location");
    head.checksum_crc32 = find_header(headers, "x-amz-checksum-crc32");
    head.checksum_crc32c = find_header(headers, "x-amz-checksum-crc32c");
    head.checksum_sha1 = find_header(headers, "x-amz-checksum-sha1");
    head.checksum_sha256 = find_header(headers, "x-amz-checksum-sha256");
    head.replication_status = find_header(headers, "x-amz-replication-status");
    head.parts_count = header_number<int>(headers, "x-amz-mp-parts-count");
    head.tag_count = header_number<int>(headers, "x-amz-tagging-count");
    head.missing_meta = header_number<int>(headers, "x-amz-missing-meta");
    constexpr std::string_view meta_prefix = "x-amz-meta-";
    // Metadata names are not known in advance, so the whole list is scanned. Header names ignore
    // case, so the name is lowercased and the 11-character prefix cut off: "X-Amz-Meta-Color" is
    // stored under "color". If two headers give the same lowercased name, the later value replaces
    // the earlier one; the value keeps its case.
    for (const auto& [name, value] : headers) {
        const std::string lower = util::to_ascii_lower(name);
        if (lower.starts_with(meta_prefix)) head.metadata[lower.substr(meta_prefix.size())] = value;
    }
    return head;
}

}  // namespace s3::headers
