/*
 * Reads the answers about buckets and their settings, and writes the two request bodies that set a
 * location and a versioning status. Each parser has `load` check the root element, returns its
 * error if that fails, and otherwise copies fields out of the tree. A missing optional field is
 * left unset, not treated as a fault.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

Result<ListBucketsOutput> parse_list_buckets(std::string_view body) {
    auto document = load(body, "ListAllMyBucketsResult", "ListBuckets");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListBucketsOutput out;
    out.owner = owner(root);
    for (const auto& bucket : root.child("Buckets").children("Bucket"))
        out.buckets.push_back({text(bucket, "Name"), time(bucket, "CreationDate")});
    return out;
}

Result<std::string> parse_location(std::string_view body) {
    auto document = load(body, "LocationConstraint", "GetBucketLocation");
    if (!document) return std::unexpected(document.error());
    // The text belongs to the document, which is destroyed on return, so it is copied into a
    // string here.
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
    // A lookup on a null node gives a null node again, so a configuration without a Rule needs no
    // check of its own. Days and Years are read independently; nothing here demands exactly one of
    // them.
    const pugi::xml_node retention = root.child("Rule").child("DefaultRetention");
    return ObjectLockConfiguration{text(root, "ObjectLockEnabled"), text(retention, "Mode"),
                                   number<int>(retention, "Days"), number<int>(retention, "Years")};
}

std::string create_bucket_body(std::string_view location_constraint) {
    // An empty constraint still writes the LocationConstraint element, so a caller wanting none
    // must not send this body.
    return "<CreateBucketConfiguration xmlns=\"" + std::string(xml_namespace) + "\"><LocationConstraint>" +
           escape(location_constraint) + "</LocationConstraint></CreateBucketConfiguration>";
}

std::string versioning_body(std::string_view status) {
    return "<VersioningConfiguration xmlns=\"" + std::string(xml_namespace) + "\"><Status>" + escape(status) +
           "</Status></VersioningConfiguration>";
}

}  // namespace s3::xml
