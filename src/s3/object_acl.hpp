#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "s3/model.hpp"
#include "s3/request_error.hpp"

// Carrying an object's permissions and tags over to a copy of it.
namespace s3 {

// The value of the tagging header for a tag set, or nothing when it is empty.
[[nodiscard]] std::optional<std::string> encode_object_tags(const std::vector<Tag>& tags);

// ("unsupported" | "access_denied", message to show) for ACL failures worth explaining.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> classify_acl_error(std::string_view error_text);

// The grantee texts of a copy that keeps the source's ACL, one list per grant header.
struct AclGrantHeaders {
    std::vector<std::string> full_control;
    std::vector<std::string> read;
    std::vector<std::string> read_acp;
    std::vector<std::string> write_acp;
};
// The grant settings of a request: each non-empty list joined by ", ".
[[nodiscard]] Grants to_grants(const AclGrantHeaders& headers);

// "{code}: {message}" of a service's error answer, else the failure's one-line description.
[[nodiscard]] std::string s3_error_message(const Error& error);

// The ACL of an object as grant headers; refuses what a copy could not carry faithfully.
[[nodiscard]] AppResult<AclGrantHeaders> copy_acl_headers(const AccessControlPolicy& acl);

}  // namespace s3
