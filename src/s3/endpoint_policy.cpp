/*
 * Decides whether a storage profile may be used and turns its typed endpoint into the address
 * given to clients. parse_endpoint holds the address rules; host_and_port builds on it to compare
 * addresses, and check_profile applies it after the text checks and the test for a supported
 * credential type. endpoint_for runs check_profile first and only then calls normalize_endpoint,
 * which validates nothing itself. The functions keep no state, and refusals come back as errors or
 * empty optionals.
 */
#include "s3/endpoint_policy.hpp"

#include "credentials/profile.hpp"
#include "util/text.hpp"

namespace s3::endpoint_policy {

json::Ordered EndpointPolicy::to_json() const {
    json::Ordered out;
    // The keys are spelled out apart from the field names, so renaming a field leaves the JSON
    // unchanged.
    out["kel_endpoints"] = kel_endpoints;
    out["default_endpoint"] = default_endpoint;
    out["custom_endpoints"] = custom_endpoints;
    out["aws_profiles"] = aws_profiles;
    return out;
}

EndpointPolicy policy() {
    return EndpointPolicy{
        .kel_endpoints = {std::string(kel_endpoint)},
        .default_endpoint = std::string(kel_endpoint),
        .custom_endpoints = true,
        .aws_profiles = false,
    };
}

std::optional<util::url::Url> parse_endpoint(std::string_view text) {
    const auto trimmed = util::url::trim_unicode(text);
    if (trimmed.empty() || util::url::contains_unicode_space(trimmed)) return std::nullopt;
    std::string address(trimmed);
    if (address.find("://") == std::string::npos) address = "https://" + address;
    auto url = util::url::parse(address);
    if (!url) return std::nullopt;
    if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
    if (url->host.empty()) return std::nullopt;
    if (url->has_credentials() || url->query || url->fragment) return std::nullopt;
    if (!url->path.empty() && url->path != "/") return std::nullopt;
    return url;
}

std::string normalize_endpoint(std::string_view text) {
    auto trimmed = util::url::trim_unicode(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const auto lowered = util::to_ascii_lower(trimmed.substr(0, 8));
    if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::string(trimmed);
    return "https://" + std::string(trimmed);
}

std::optional<std::pair<std::string, std::uint16_t>> host_and_port(std::string_view text) {
    const auto url = parse_endpoint(text);
    if (!url || url->scheme != "https") return std::nullopt;
    std::string host = url->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    return std::pair{util::to_ascii_lower(host), url->port.value_or(443)};
}

bool is_kel_endpoint(std::string_view text) {
    const auto given = host_and_port(text);
    const auto kel = host_and_port(kel_endpoint);
    // Both optionals are tested before they are read, since reading an empty one is undefined;
    // text that breaks the endpoint rules is simply no match.
    return given && kel && *given == *kel;
}

AppResult<void> check_profile_text(const credentials::manager::Profile& profile) {
    // These go into the signed Authorization header or the keychain call, where a control
    // character would add a header of its own or cut the value short.
    if (const auto* key = credentials::manager::access_key_of(profile.credential_type);
        key != nullptr && util::has_control_chars(*key))
        return std::unexpected(AppError::invalid_credentials(
            "The access key ID must not contain line breaks or other control characters."));
    if (profile.region && !region_text_allowed(*profile.region))
        return std::unexpected(AppError::config("The region must not contain line breaks or other control characters."));
    if (const auto* secret = credentials::manager::secret_of(profile.credential_type);
        secret != nullptr && secret->find('\0') != std::string::npos)
        return std::unexpected(AppError::invalid_credentials("The secret access key must not contain a NUL character."));
    return {};
}

bool region_text_allowed(std::string_view region) { return !util::has_control_chars(region); }

AppResult<void> check_profile(const credentials::manager::Profile& profile) {
    if (auto text = check_profile_text(profile); !text) return text;
    const auto* custom = std::get_if<credentials::manager::CustomEndpoint>(&profile.credential_type);
    if (custom == nullptr && !policy().aws_profiles) {
        return std::unexpected(AppError::config(
            "Profile \"" + profile.name +
            "\" uses AWS credentials from this computer, which this app does not support. Edit the profile to enter "
            "an access key and the storage endpoint, or delete it."));
    }
    if (custom != nullptr && !parse_endpoint(custom->endpoint_url)) {
        return std::unexpected(AppError::config(
            "Profile \"" + profile.name + "\" has an invalid endpoint \"" +
            std::string(util::url::trim_unicode(custom->endpoint_url)) +
            "\". Enter the service address, for example https://s3.example.com or https://s3.example.com:9000."));
    }
    return {};
}

bool profile_allowed(const credentials::manager::Profile& profile) { return check_profile(profile).has_value(); }

AppResult<std::string> endpoint_for(const credentials::manager::Profile& profile) {
    if (auto checked = check_profile(profile); !checked) return std::unexpected(checked.error());
    const auto* custom = std::get_if<credentials::manager::CustomEndpoint>(&profile.credential_type);
    // While policy() has aws_profiles false, check_profile has already refused this case. The test
    // keeps the dereference below valid if that setting is turned on.
    if (custom == nullptr)
        return std::unexpected(AppError::config("The sync engine needs a profile with an access key and an endpoint."));
    return normalize_endpoint(custom->endpoint_url);
}

// The refusal is fixed and not derived from policy(), so turning aws_profiles on there leaves this
// gate closed.
std::optional<std::string> aws_tools_enabled() {
    return "This build connects with an access key and an endpoint; AWS credentials from this computer are not "
           "supported.";
}

}  // namespace s3::endpoint_policy
