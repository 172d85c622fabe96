/*
 * Turns S3's multipart upload answers into output structs and builds the request body that
 * completes an upload. Each parser has load parse the text and check the root element, hands its
 * error on, and then copies the fields out, so the results outlive the parsed document. Apart from
 * the upload id, a field absent from the answer stays nullopt and does not fail the parse.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

Result<std::string> parse_upload_id(std::string_view body) {
    auto document = load(body, "InitiateMultipartUploadResult", "CreateMultipartUpload");
    if (!document) return std::unexpected(document.error());
    auto id = text(document->document_element(), "UploadId");
    // Without an id no later request could name the upload, so an absent and an empty one both
    // count as unreadable.
    if (!id || id->empty()) return std::unexpected(unreadable("CreateMultipartUpload"));
    return *id;
}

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

Result<CompleteMultipartUploadOutput> parse_complete(std::string_view body) {
    // S3 can send status 200 with an Error document as the body; its root name differs, so load
    // turns it into an error here.
    auto document = load(body, "CompleteMultipartUploadResult", "CompleteMultipartUpload");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    return CompleteMultipartUploadOutput{text(root, "Location"), text(root, "ETag"), std::nullopt};
}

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

// Writes the parts in the order given. S3 expects ascending part numbers, so callers must pass
// them sorted. ETags usually carry their own double quotes, which escape turns into entities.
std::string complete_body(const std::vector<CompletedPart>& parts) {
    std::string out = "<CompleteMultipartUpload xmlns=\"" + std::string(xml_namespace) + "\">";
    for (const auto& part : parts) {
        out += "<Part><ETag>" + escape(part.etag) + "</ETag><PartNumber>" + std::to_string(part.part_number) +
               "</PartNumber></Part>";
    }
    return out + "</CompleteMultipartUpload>";
}

}  // namespace s3::xml
