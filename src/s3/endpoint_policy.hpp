#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace credentials::manager {
struct Profile;
}

// Which storage profiles this build may use, and how endpoint addresses are
// checked and written. This build connects only with an access key and an
// S3 endpoint address.
namespace s3::endpoint_policy {

// The maker's own storage service.
inline constexpr std::string_view kel_endpoint = "https://storage.kel.cloud";

struct EndpointPolicy {
    std::vector<std::string> kel_endpoints;
    std::string default_endpoint;
    bool custom_endpoints;
    bool aws_profiles;

    [[nodiscard]] json::Ordered to_json() const;
};

[[nodiscard]] EndpointPolicy policy();

// The endpoint rules; nothing when any of them fails.
[[nodiscard]] std::optional<util::url::Url> parse_endpoint(std::string_view text);
// The address handed to storage clients; does not validate.
[[nodiscard]] std::string normalize_endpoint(std::string_view text);
[[nodiscard]] std::optional<std::pair<std::string, std::uint16_t>> host_and_port(std::string_view text);
[[nodiscard]] bool is_kel_endpoint(std::string_view text);

// The access key ID, region and secret as text that can be signed and stored safely.
[[nodiscard]] AppResult<void> check_profile_text(const credentials::manager::Profile& profile);
[[nodiscard]] bool region_text_allowed(std::string_view region);
// The text checks, then the kinds of profile and endpoints this build accepts.
[[nodiscard]] AppResult<void> check_profile(const credentials::manager::Profile& profile);
[[nodiscard]] bool profile_allowed(const credentials::manager::Profile& profile);
[[nodiscard]] AppResult<std::string> endpoint_for(const credentials::manager::Profile& profile);

// The gate of the commands that use the AWS tools of this computer: the
// refusal text, or nothing when they may run.
[[nodiscard]] std::optional<std::string> aws_tools_enabled();

}  // namespace s3::endpoint_policy
