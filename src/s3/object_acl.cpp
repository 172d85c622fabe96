/*
 * Turns an object's ACL and tags into the text that request headers take, and sorts ACL failures
 * into cases a user can understand. For an ACL, copy_acl_headers puts quoted grantees into one
 * list per permission, and to_grants then joins each list into one header value. A grantee type or
 * permission that has no place there ends the conversion with an error instead of being dropped.
 */
#include "s3/object_acl.hpp"

#include "util/percent.hpp"
#include "util/text.hpp"

namespace s3 {

namespace {

// Plain, case-sensitive search, so the needles must be lower case to match the lowered text from
// classify_acl_error.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

std::string quoted_grantee(std::string_view name, std::string_view value) {
    // Backslashes go first; in the other order, those added in front of quotes would be doubled as
    // well. The name id with value a"b becomes id="a\"b".
    std::string escaped = util::replace_all(std::string(value), "\\", "\\\\");
    escaped = util::replace_all(std::move(escaped), "\"", "\\\"");
    return std::string(name) + "=\"" + escaped + "\"";
}

std::optional<std::string> joined(const std::vector<std::string>& items) {
    // Absent rather than empty, so that Grants shows no value for a permission nobody holds.
    if (items.empty()) return std::nullopt;
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

std::optional<std::string> encode_object_tags(const std::vector<Tag>& tags) {
    if (tags.empty()) return std::nullopt;
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += '&';
        // Key and value are encoded apart from each other, which leaves the "=" and "&" added here
        // as the separators: two tags give k1=v1&k2=v2.
        out += util::percent_encode(tag.key) + "=" + util::percent_encode(tag.value);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> classify_acl_error(std::string_view error_text) {
    const std::string text = util::to_ascii_lower(error_text);
    // Tested before the access cases because a refusal for disabled ACLs may also mention 403, and
    // the more specific reason should win.
    if (contains_any(text, {"accesscontrollistnotsupported", "acl is not supported", "acls are not supported",
                            "bucket does not allow acls", "the bucket does not allow acls", "notimplemented",
                            "not implemented", "methodnotallowed", "method not allowed", "xnotimplemented"}))
        return std::pair<std::string, std::string>{
            "unsupported",
            "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with "
            "ACLs disabled."};
    // The space in " 403" keeps the digits from matching inside a longer run such as a1403.
    if (contains_any(text, {"accessdenied", "access denied", "forbidden", "status code: 403", " 403"}))
        return std::pair<std::string, std::string>{
            "access_denied", "Your credentials do not allow viewing or changing ACL permissions for this object."};
    return std::nullopt;
}

Grants to_grants(const AclGrantHeaders& headers) {
    // Filled by position, so the order must follow the fields of Grants.
    return {joined(headers.full_control), joined(headers.read), joined(headers.read_acp), joined(headers.write_acp)};
}

std::string s3_error_message(const Error& error) { return error.service_text(); }

AppResult<AclGrantHeaders> copy_acl_headers(const AccessControlPolicy& acl) {
    AclGrantHeaders out;
    for (const auto& grant : acl.grants) {
        // A grant without a grantee or a permission is passed over, not treated as an error.
        if (!grant.grantee || !grant.permission) continue;
        const auto& grantee = *grant.grantee;
        // A missing type becomes empty text and ends in the unsupported branch below.
        const std::string type = grantee.type.value_or("");
        std::string_view name;
        // Points at the field picked by type. Each branch that continues has checked that the
        // field is filled, which the double dereference further down relies on.
        const std::optional<std::string>* value = nullptr;
        if (type == "AmazonCustomerByEmail") {
            if (!grantee.email_address)
                return std::unexpected(AppError::invalid_content("Object ACL email grantee is missing its address"));
            name = "emailAddress";
            value = &grantee.email_address;
        } else if (type == "CanonicalUser") {
            if (!grantee.id)
                return std::unexpected(AppError::invalid_content("Object ACL canonical user is missing its ID"));
            name = "id";
            value = &grantee.id;
        } else if (type == "Group") {
            if (!grantee.uri)
                return std::unexpected(AppError::invalid_content("Object ACL group grantee is missing its URI"));
            name = "uri";
            value = &grantee.uri;
        } else {
            return std::unexpected(
                AppError::invalid_content("Cannot safely preserve unsupported ACL grantee type '" + type + "'"));
        }
        // Quoting cannot make control characters fit for a header value; a line break would end
        // the header early.
        if (util::has_c0_c1_controls(**value))
            return std::unexpected(AppError::invalid_content("Object ACL contains an invalid control character"));
        std::string item = quoted_grantee(name, **value);
        const std::string& permission = *grant.permission;
        // Plain WRITE also reaches the error at the end, since Grants has no field for it.
        if (permission == "FULL_CONTROL") out.full_control.push_back(std::move(item));
        else if (permission == "READ") out.read.push_back(std::move(item));
        else if (permission == "READ_ACP") out.read_acp.push_back(std::move(item));
        else if (permission == "WRITE_ACP") out.write_acp.push_back(std::move(item));
        else
            return std::unexpected(AppError::invalid_content("Cannot safely preserve unsupported object ACL permission '" +
                                                             permission + "'"));
    }
    return out;
}

}  // namespace s3
