/*
 * Reads one page of a bucket's version listing, with real versions and delete markers in separate
 * lists.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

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
    // The answer can mix both element kinds; each list keeps document order, but the order between
    // a version and a marker is lost. A delete marker has no content, hence no ETag or size.
    for (const auto& entry : root.children("DeleteMarker")) {
        out.delete_markers.push_back({text(entry, "Key"), text(entry, "VersionId"), boolean(entry, "IsLatest"),
                                      time(entry, "LastModified")});
    }
    out.common_prefixes = common_prefixes(root);
    out.is_truncated = boolean(root, "IsTruncated");
    // A page may end between two versions of one key, so the next request needs both markers to go
    // on from there.
    out.next_key_marker = text(root, "NextKeyMarker");
    out.next_version_id_marker = text(root, "NextVersionIdMarker");
    return out;
}

}  // namespace s3::xml
