/*
 * Converts S3 XML answers into typed results and builds the XML bodies of requests. Most parsers
 * call load, which parses the text and checks the root element, and then pick out children by name
 * through small typed readers. A missing optional element usually stays an empty optional, so
 * callers can tell it from an empty one; only a broken document, a wrong root or a missing upload
 * ID fails a parser. The body builders join strings and pass caller text through escape. Nothing
 * is shared between calls.
 */
#include "s3/xml.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <pugixml.hpp>

#include "util/text.hpp"
#include "util/time.hpp"

namespace s3::xml {

namespace {

// White-space-only text is kept: a key can be " ".
constexpr unsigned parse_flags = pugi::parse_default | pugi::parse_ws_pcdata;

// One error serves both malformed XML and an unexpected root; the text names the operation, not
// the cause.
Error unreadable(std::string_view what) {
    return Error(Error::Kind::Response, "unreadable " + std::string(what) + " answer");
}

// Parses a document and checks its root element's name.
Result<pugi::xml_document> load(std::string_view body, const char* root, std::string_view what) {
    pugi::xml_document document;
    // pugixml copies the buffer, so the document does not depend on body afterwards. An empty body
    // fails here, as it has no root element.
    if (!document.load_buffer(body.data(), body.size(), parse_flags, pugi::encoding_utf8))
        return std::unexpected(unreadable(what));
    // S3 can send an Error document with status 200 for some operations; such an answer ends here
    // as unreadable.
    if (std::string_view(document.document_element().name()) != root) return std::unexpected(unreadable(what));
    return document;
}

// Tells a missing child (no value) from an empty one (""). The view points into the document's
// memory, so it must not outlive the document.
std::optional<std::string_view> view(const pugi::xml_node& node, const char* name) {
    const pugi::xml_node child = node.child(name);
    if (!child) return std::nullopt;
    return std::string_view(child.text().get());
}

// Copies the text, so the result stays valid after the parser's document is gone.
std::optional<std::string> text(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// Ignores case and surrounding space: " TRUE " gives true. Other text, such as "1", gives false,
// and only a missing element gives no value.
std::optional<bool> boolean(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return util::to_ascii_lower(util::trim(*value)) == "true";
}

// The whole trimmed text must be one number that fits T: " 42 " gives 42, while "42x", an empty
// text, or "3000000000" read as a 32-bit int give no value.
template <class T>
std::optional<T> number_in(std::string_view value) {
    T parsed{};
    // from_chars does not skip leading white space, so the trim comes first.
    const auto trimmed = util::trim(value);
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    if (error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    return parsed;
}

// A missing element and unreadable text both give no value; callers cannot tell them apart.
template <class T>
std::optional<T> number(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return number_in<T>(*value);
}

std::optional<Timestamp> time(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return parse_iso8601(*value);
}

// An Owner element without children still yields an Owner, with both fields empty.
std::optional<Owner> owner(const pugi::xml_node& node) {
    const pugi::xml_node element = node.child("Owner");
    if (!element) return std::nullopt;
    return Owner{text(element, "ID"), text(element, "DisplayName")};
}

// One pass over the fields of a listed object: a page holds 1,000 of them. The first of
// a repeated field counts, as a lookup by name would find it.
Object listed_object(const pugi::xml_node& entry) {
    Object object;
    // Because white space is kept, the gaps between elements show up here as text nodes. Their
    // name is empty, so they match no branch.
    for (const pugi::xml_node field : entry.children()) {
        const std::string_view name = field.name();
        const std::string_view value = field.text().get();
        if (name == "Key") {
            if (!object.key) object.key = std::string(value);
        } else if (name == "LastModified") {
            if (!object.last_modified) object.last_modified = parse_iso8601(value);
        } else if (name == "ETag") {
            if (!object.etag) object.etag = std::string(value);
        } else if (name == "Size") {
            if (!object.size) object.size = number_in<std::int64_t>(value);
        } else if (name == "StorageClass") {
            if (!object.storage_class) object.storage_class = std::string(value);
        } else if (name == "Owner") {
            if (!object.owner) object.owner = Owner{text(field, "ID"), text(field, "DisplayName")};
        }
    }
    return object;
}

// An entry without a Prefix is kept as "", so the list has one item per CommonPrefixes element.
std::vector<std::string> common_prefixes(const pugi::xml_node& root) {
    std::vector<std::string> out;
    for (const auto& entry : root.children("CommonPrefixes")) out.push_back(text(entry, "Prefix").value_or(""));
    return out;
}

// Works byte by byte in one pass, so its own "&" is never escaped again: "a<b" becomes "a&lt;b".
// UTF-8 bytes pass through unchanged.
std::string escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // XML parsers turn a raw carriage return into a line feed, which would change a key; a
            // character reference survives.
            case '\r': out += "&#13;"; break;
            case '\n': out += "&#10;"; break;
            default: out += c;
        }
    }
    return out;
}

// Declared as the default namespace on the root of each request body built below.
constexpr std::string_view xml_namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

// No value means the body is not an S3 error document, which includes empty and non-XML bodies.
// Missing fields become "", so a found error has all three texts.
std::optional<ErrorBody> parse_error(std::string_view body) {
    pugi::xml_document document;
    if (body.empty() || !document.load_buffer(body.data(), body.size(), parse_flags)) return std::nullopt;
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "Error") return std::nullopt;
    return ErrorBody{text(root, "Code").value_or(""), text(root, "Message").value_or(""),
                     text(root, "RequestId").value_or("")};
}

Result<ListBucketsOutput> parse_list_buckets(std::string_view body) {
    auto document = load(body, "ListAllMyBucketsResult", "ListBuckets");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListBucketsOutput out;
    out.owner = owner(root);
    // If Buckets is missing, pugixml returns a null node with no children, so the loop runs zero
    // times and the list is empty.
    for (const auto& bucket : root.child("Buckets").children("Bucket"))
        out.buckets.push_back({text(bucket, "Name"), time(bucket, "CreationDate")});
    return out;
}

// The value is the root's own text. S3 sends an empty element for us-east-1, which comes out as ""
// for the caller to interpret.
Result<std::string> parse_location(std::string_view body) {
    auto document = load(body, "LocationConstraint", "GetBucketLocation");
    if (!document) return std::unexpected(document.error());
    return std::string(document->document_element().text().get());
}

Result<VersioningConfiguration> parse_versioning(std::string_view body) {
    auto document = load(body, "VersioningConfiguration", "GetBucketVersioning");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    return VersioningConfiguration{text(root, "Status"), text(root, "MfaDelete")};
}

Result<ObjectLockConfiguration> parse_object_lock(std::string_view body) {
    auto document = load(body, "ObjectLockConfiguration", "GetObjectLockConfiguration");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    // Looking up children of a null node is allowed, so without a Rule the mode, days and years
    // simply stay empty.
    const pugi::xml_node retention = root.child("Rule").child("DefaultRetention");
    return ObjectLockConfiguration{text(root, "ObjectLockEnabled"), text(retention, "Mode"),
                                   number<int>(retention, "Days"), number<int>(retention, "Years")};
}

// Only reads one page: following next_continuation_token is left to the caller. Bad numbers or
// dates leave their field empty and do not fail the page.
Result<ListObjectsV2Output> parse_list_objects_v2(std::string_view body) {
    auto document = load(body, "ListBucketResult", "ListObjectsV2");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListObjectsV2Output out;
    for (const auto& entry : root.children("Contents")) out.contents.push_back(listed_object(entry));
    out.common_prefixes = common_prefixes(root);
    out.is_truncated = boolean(root, "IsTruncated");
    out.next_continuation_token = text(root, "NextContinuationToken");
    out.key_count = number<int>(root, "KeyCount");
    return out;
}

// Versions and delete markers go into separate lists, so their relative order in the document is
// lost. A caller that needs one timeline has to sort them by time, as the history code does.
Result<ListObjectVersionsOutput> parse_list_versions(std::string_view body) {
    auto document = load(body, "ListVersionsResult", "ListObjectVersions");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListObjectVersionsOutput out;
    for (const auto& entry : root.children("Version")) {
        out.versions.push_back({text(entry, "Key"), text(entry, "VersionId"), boolean(entry, "IsLatest"),
                                time(entry, "LastModified"), text(entry, "ETag"), number<std::int64_t>(entry, "Size"),
                                text(entry, "StorageClass")});
    }
    for (const auto& entry : root.children("DeleteMarker")) {
        out.delete_markers.push_back({text(entry, "Key"), text(entry, "VersionId"), boolean(entry, "IsLatest"),
                                      time(entry, "LastModified")});
    }
    out.common_prefixes = common_prefixes(root);
    out.is_truncated = boolean(root, "IsTruncated");
    // The two markers belong together: a key can have more versions than fit on a page, so the key
    // alone does not say where to continue.
    out.next_key_marker = text(root, "NextKeyMarker");
    out.next_version_id_marker = text(root, "NextVersionIdMarker");
    return out;
}

Result<AccessControlPolicy> parse_acl(std::string_view body) {
    auto document = load(body, "AccessControlPolicy", "GetObjectAcl");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    AccessControlPolicy out;
    out.owner = owner(root);
    for (const auto& entry : root.child("AccessControlList").children("Grant")) {
        Grant grant;
        // A Grant without a Grantee is still recorded with its permission, leaving the grantee
        // empty.
        if (const pugi::xml_node grantee = entry.child("Grantee")) {
            Grantee who;
            // The attribute is found by its literal name, prefix included; the same type under
            // another prefix is not seen.
            if (const pugi::xml_attribute type = grantee.attribute("xsi:type")) who.type = type.value();
            who.id = text(grantee, "ID");
            who.display_name = text(grantee, "DisplayName");
            who.uri = text(grantee, "URI");
            who.email_address = text(grantee, "EmailAddress");
            grant.grantee = std::move(who);
        }
        grant.permission = text(entry, "Permission");
        out.grants.push_back(std::move(grant));
    }
    return out;
}

// A missing Key or Value becomes "", so a tag with an empty value is kept in the list.
Result<GetObjectTaggingOutput> parse_tagging(std::string_view body) {
    auto document = load(body, "Tagging", "GetObjectTagging");
    if (!document) return std::unexpected(document.error());
    GetObjectTaggingOutput out;
    for (const auto& tag : document->document_element().child("TagSet").children("Tag"))
        out.tags.push_back({text(tag, "Key").value_or(""), text(tag, "Value").value_or("")});
    return out;
}

// One answer can hold both lists, as some keys may be deleted while others fail. A successful
// parse therefore does not mean that everything was deleted; callers have to look at errors.
Result<DeleteObjectsOutput> parse_delete_result(std::string_view body) {
    auto document = load(body, "DeleteResult", "DeleteObjects");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    DeleteObjectsOutput out;
    for (const auto& entry : root.children("Deleted")) {
        out.deleted.push_back({text(entry, "Key"), text(entry, "VersionId"), boolean(entry, "DeleteMarker"),
                               text(entry, "DeleteMarkerVersionId")});
    }
    for (const auto& entry : root.children("Error"))
        out.errors.push_back({text(entry, "Key"), text(entry, "VersionId"), text(entry, "Code"), text(entry, "Message")});
    return out;
}

Result<std::string> parse_upload_id(std::string_view body) {
    auto document = load(body, "InitiateMultipartUploadResult", "CreateMultipartUpload");
    if (!document) return std::unexpected(document.error());
    auto id = text(document->document_element(), "UploadId");
    // Later part, complete and abort requests need this ID, so an answer without it is treated as
    // unreadable.
    if (!id || id->empty()) return std::unexpected(unreadable("CreateMultipartUpload"));
    return *id;
}

// Serves whole-object and part copies, whose answers differ in the root name. load accepts a
// single name, so the parsing and root check are done here.
Result<CopyObjectOutput> parse_copy_result(std::string_view body) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), parse_flags)) return std::unexpected(unreadable("copy"));
    const pugi::xml_node root = document.document_element();
    const std::string_view name = root.name();
    if (name != "CopyObjectResult" && name != "CopyPartResult") return std::unexpected(unreadable("copy"));
    // The last two fields are not read from the body and are left empty.
    return CopyObjectOutput{text(root, "ETag"), time(root, "LastModified"), std::nullopt, std::nullopt};
}

// Part number, ETag and size each stay empty when missing, so callers must check them before use.
Result<ListPartsOutput> parse_list_parts(std::string_view body) {
    auto document = load(body, "ListPartsResult", "ListParts");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListPartsOutput out;
    for (const auto& entry : root.children("Part")) {
        out.parts.push_back({number<int>(entry, "PartNumber"), text(entry, "ETag"), number<std::int64_t>(entry, "Size"),
                             time(entry, "LastModified")});
    }
    out.is_truncated = boolean(root, "IsTruncated");
    out.next_part_number_marker = number<int>(root, "NextPartNumberMarker");
    return out;
}

// An Error document sent with status 200 has the wrong root and fails in load, so it is not
// mistaken for a finished upload.
Result<CompleteMultipartUploadOutput> parse_complete(std::string_view body) {
    auto document = load(body, "CompleteMultipartUploadResult", "CompleteMultipartUpload");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    return CompleteMultipartUploadOutput{text(root, "Location"), text(root, "ETag"), std::nullopt};
}

// One key can have several unfinished uploads, so the next page is marked by key and upload ID
// together.
Result<ListMultipartUploadsOutput> parse_list_uploads(std::string_view body) {
    auto document = load(body, "ListMultipartUploadsResult", "ListMultipartUploads");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListMultipartUploadsOutput out;
    for (const auto& entry : root.children("Upload")) {
        out.uploads.push_back(
            {text(entry, "Key"), text(entry, "UploadId"), time(entry, "Initiated"), text(entry, "StorageClass")});
    }
    out.common_prefixes = common_prefixes(root);
    out.is_truncated = boolean(root, "IsTruncated");
    out.next_key_marker = text(root, "NextKeyMarker");
    out.next_upload_id_marker = text(root, "NextUploadIdMarker");
    return out;
}

std::string create_bucket_body(std::string_view location_constraint) {
    return "<CreateBucketConfiguration xmlns=\"" + std::string(xml_namespace) + "\"><LocationConstraint>" +
           escape(location_constraint) + "</LocationConstraint></CreateBucketConfiguration>";
}

// The status is escaped but not checked against the values S3 accepts.
std::string versioning_body(std::string_view status) {
    return "<VersioningConfiguration xmlns=\"" + std::string(xml_namespace) + "\"><Status>" + escape(status) +
           "</Status></VersioningConfiguration>";
}

std::string delete_body(const DeleteObjectsInput& input) {
    std::string out = "<Delete xmlns=\"" + std::string(xml_namespace) + "\">";
    // In quiet mode S3 reports only the failures, so the deleted list of the answer stays empty.
    if (input.quiet) out += "<Quiet>true</Quiet>";
    for (const auto& object : input.objects) {
        out += "<Object><Key>" + escape(object.key) + "</Key>";
        // With a version ID, S3 removes that version for good; without one, a versioned bucket
        // gets a delete marker instead. Presence is what counts: an empty ID would still be
        // written.
        if (object.version_id) out += "<VersionId>" + escape(*object.version_id) + "</VersionId>";
        out += "</Object>";
    }
    return out + "</Delete>";
}

// Parts are written in the order given. S3 requires ascending part numbers, so the caller has to
// sort them first.
std::string complete_body(const std::vector<CompletedPart>& parts) {
    std::string out = "<CompleteMultipartUpload xmlns=\"" + std::string(xml_namespace) + "\">";
    for (const auto& part : parts) {
        out += "<Part><ETag>" + escape(part.etag) + "</ETag><PartNumber>" + std::to_string(part.part_number) +
               "</PartNumber></Part>";
    }
    return out + "</CompleteMultipartUpload>";
}

// An empty list gives an empty TagSet, which is still a complete document.
std::string tagging_body(const std::vector<Tag>& tags) {
    std::string out = "<Tagging xmlns=\"" + std::string(xml_namespace) + "\"><TagSet>";
    for (const auto& tag : tags)
        out += "<Tag><Key>" + escape(tag.key) + "</Key><Value>" + escape(tag.value) + "</Value></Tag>";
    return out + "</TagSet></Tagging>";
}

// Surrounding white space is dropped first, since the parser keeps it in element text.
std::optional<Timestamp> parse_iso8601(std::string_view text) { return util::parse_rfc3339(util::trim(text)); }

std::optional<Timestamp> parse_http_date(std::string_view text) { return util::parse_http_date(util::trim(text)); }

std::string format_iso8601(Timestamp time) {
    // Always three fraction digits: "2009-10-12T17:50:30.000Z".
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    // Both floors round down, so the remainder is never negative: a quarter second before 1970
    // gives whole = -1 s and millis = 750. Finer digits are cut off, not rounded, so 0.9999 s
    // gives 999.
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(time - whole).count();
    std::string out;
    // The result is 24 characters: 19 for date and time, then the dot, three digits and "Z".
    out.reserve(24);
    util::append_date_time(out, whole);
    out += '.';
    // Picks the digits one at a time to keep leading zeros: 47 gives 0, 4 and 7, written as
    // ".047".
    out += static_cast<char>('0' + millis / 100);
    out += static_cast<char>('0' + millis / 10 % 10);
    out += static_cast<char>('0' + millis % 10);
    out += 'Z';
    return out;
}

}  // namespace s3::xml
