/*
 * Reads the access grants and tags of S3 answers by walking a parsed tree, and builds the request
 * body for tags as a string. Both parsers let `load` check the root element first and pass its
 * error on unchanged.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

Result<AccessControlPolicy> parse_acl(std::string_view body) {
    auto document = load(body, "AccessControlPolicy", "GetObjectAcl");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    AccessControlPolicy out;
    out.owner = owner(root);
    // A missing AccessControlList gives a null node, whose children are an empty range, so the
    // result has no grants rather than an error.
    for (const auto& entry : root.child("AccessControlList").children("Grant")) {
        Grant grant;
        if (const pugi::xml_node grantee = entry.child("Grantee")) {
            Grantee who;
            // pugixml does not resolve namespaces: the attribute is matched by its literal
            // prefixed name, and under another prefix the type stays unset.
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

Result<GetObjectTaggingOutput> parse_tagging(std::string_view body) {
    auto document = load(body, "Tagging", "GetObjectTagging");
    if (!document) return std::unexpected(document.error());
    GetObjectTaggingOutput out;
    // Order and duplicates are kept; a tag without a Value gets an empty one.
    for (const auto& tag : document->document_element().child("TagSet").children("Tag"))
        out.tags.push_back({text(tag, "Key").value_or(""), text(tag, "Value").value_or("")});
    return out;
}

std::string tagging_body(const std::vector<Tag>& tags) {
    std::string out = "<Tagging xmlns=\"" + std::string(xml_namespace) + "\"><TagSet>";
    for (const auto& tag : tags)
        out += "<Tag><Key>" + escape(tag.key) + "</Key><Value>" + escape(tag.value) + "</Value></Tag>";
    return out + "</TagSet></Tagging>";
}

}  // namespace s3::xml
