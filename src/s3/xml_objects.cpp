/*
 * Reads the answers to batch deletes and copies, and builds the batch delete request. A batch
 * delete reports on its objects one by one, so an answer that parses well can still carry failures
 * in errors, which callers have to check.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

Result<DeleteObjectsOutput> parse_delete_result(std::string_view body) {
    auto document = load(body, "DeleteResult", "DeleteObjects");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    DeleteObjectsOutput out;
    // Deleted and Error elements can be mixed in the answer; two passes sort them into two lists,
    // and their order relative to each other is lost.
    for (const auto& entry : root.children("Deleted")) {
        out.deleted.push_back({text(entry, "Key"), text(entry, "VersionId"), boolean(entry, "DeleteMarker"),
                               text(entry, "DeleteMarkerVersionId")});
    }
    for (const auto& entry : root.children("Error"))
        out.errors.push_back({text(entry, "Key"), text(entry, "VersionId"), text(entry, "Code"), text(entry, "Message")});
    return out;
}

std::string delete_body(const DeleteObjectsInput& input) {
    std::string out = "<Delete xmlns=\"" + std::string(xml_namespace) + "\">";
    // In quiet mode S3 names just the failures, so the answer's deleted list stays empty.
    if (input.quiet) out += "<Quiet>true</Quiet>";
    for (const auto& object : input.objects) {
        out += "<Object><Key>" + escape(object.key) + "</Key>";
        if (object.version_id) out += "<VersionId>" + escape(*object.version_id) + "</VersionId>";
        out += "</Object>";
    }
    return out + "</Delete>";
}

Result<CopyObjectOutput> parse_copy_result(std::string_view body) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), parse_flags)) return std::unexpected(unreadable("copy"));
    const pugi::xml_node root = document.document_element();
    const std::string_view name = root.name();
    // load accepts a single root name, but object copies and part copies answer with different
    // ones. An Error document, which S3 can send with status 200, is refused here too.
    if (name != "CopyObjectResult" && name != "CopyPartResult") return std::unexpected(unreadable("copy"));
    return CopyObjectOutput{text(root, "ETag"), time(root, "LastModified"), std::nullopt, std::nullopt};
}

}  // namespace s3::xml
