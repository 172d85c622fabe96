/*
 * Builds the public link of an object from a profile's settings and converts those settings to and
 * from JSON. A link starts from one base address, picked by precedence, which link_base checks and
 * trims before the encoded bucket and key are appended. Reading settings from JSON checks only
 * their shape; build calls validate each time, so bad addresses surface when a link is made.
 */
#include "transfer/public_url.hpp"

#include <cctype>

#include <variant>

#include "credentials/profile.hpp"
#include "s3/endpoint_policy.hpp"
#include "transfer/web.hpp"
#include "util/percent.hpp"

namespace transfer::public_url {

AppResult<util::url::Url> base_url(std::string_view text) {
    auto url = web::parse_url(text);
    if (!url) return url;
    // The bucket and key are appended to this text as further path, so a query or fragment would
    // swallow them.
    if (url->query || url->fragment)
        return std::unexpected(AppError::config("Public base URLs cannot contain a query or fragment."));
    return url;
}

AppResult<void> PublicUrls::validate() const {
    if (!base_url.empty()) {
        // The qualified name is needed because the member base_url hides the function of the same
        // name here.
        if (auto checked = public_url::base_url(base_url); !checked) return std::unexpected(checked.error());
    }
    if (bucket_overrides.size() > 100)
        return std::unexpected(AppError::config("At most 100 bucket URL overrides are allowed."));
    // Every override is checked, whichever bucket is being linked, so one bad entry stops all
    // links of the profile.
    for (const auto& [bucket, address] : bucket_overrides) {
        if (bucket.empty() || bucket.find('/') != std::string::npos)
            return std::unexpected(AppError::config("Enter a bucket name for each override."));
        if (auto checked = public_url::base_url(address); !checked) return std::unexpected(checked.error());
    }
    return {};
}

namespace {

// The region becomes part of a host name, so only letters, digits and hyphens pass; a dot or slash
// would change which host the link names.
bool plain_region(std::string_view region) {
    if (region.empty()) return false;
    for (const char c : region)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

// Each "/"-separated segment percent-encoded, the slashes kept.
std::string encode_key(std::string_view key) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        // When no slash is left, find gives npos and min turns it into the key's length, which
        // ends the loop. Empty segments survive: "a b//c" becomes "a%20b//c".
        const auto end = std::min(key.find('/', start), key.size());
        out += util::percent_encode(key.substr(start, end - start));
        if (end == key.size()) return out;
        out += '/';
        start = end + 1;
    }
}

bool has_dot_segment(std::string_view key) {
    std::size_t start = 0;
    while (true) {
        const auto end = std::min(key.find('/', start), key.size());
        const auto segment = key.substr(start, end - start);
        // Only whole segments count: "a/../b" matches, "a/..b" does not.
        if (segment == "." || segment == "..") return true;
        if (end == key.size()) return false;
        start = end + 1;
    }
}

}  // namespace

AppResult<std::string> link_base(std::string_view text) {
    auto url = base_url(text);
    if (!url) return std::unexpected(url.error());
    std::string out = url->text;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

AppResult<std::string> build(const credentials::manager::Profile& profile, std::string_view bucket,
                             const std::optional<std::string>& region, std::string_view key) {
    if (bucket.empty() || bucket.find('/') != std::string_view::npos || key.empty() || key.ends_with('/'))
        return std::unexpected(AppError::config("Choose files, not folders, to copy public URLs."));
    // URL parsers resolve "." and ".." segments, and percent-encoding leaves dots as they are, so
    // such a link would lead to a different key.
    if (has_dot_segment(key))
        return std::unexpected(AppError::config("Keys containing dot-only path segments cannot safely form public URLs."));
    const PublicUrls& settings = profile.public_urls;
    if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());

    std::string base;
    bool insert_bucket = true;
    if (auto found = settings.bucket_overrides.find(std::string(bucket)); found != settings.bucket_overrides.end()) {
        base = found->second;
        // An override address already stands for its bucket, so the bucket name is not added,
        // whatever include_bucket says.
        insert_bucket = false;
    } else if (!settings.base_url.empty()) {
        base = settings.base_url;
        insert_bucket = settings.include_bucket;
    } else if (const auto* custom = std::get_if<credentials::manager::CustomEndpoint>(&profile.credential_type)) {
        base = s3::endpoint_policy::normalize_endpoint(custom->endpoint_url);
    } else {
        // The region passed in wins over the profile's own, and us-east-1 is the last resort.
        const std::string chosen = region ? *region : profile.region.value_or("us-east-1");
        if (!plain_region(chosen)) return std::unexpected(AppError::config("Configure a public base URL for this region."));
        base = "https://s3." + chosen + (chosen.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com");
    }
    auto start = link_base(base);
    if (!start) return std::unexpected(start.error());
    const std::string bucket_part = insert_bucket ? util::percent_encode(bucket) + "/" : "";
    return *start + "/" + bucket_part + encode_key(key);
}

json::Ordered PublicUrls::to_json() const {
    json::Ordered out;
    out["base_url"] = base_url;
    out["include_bucket"] = include_bucket;
    // Set first so that a profile without overrides still stores an empty object.
    out["bucket_overrides"] = json::Ordered::object();
    for (const auto& [bucket, address] : bucket_overrides) out["bucket_overrides"][bucket] = address;
    return out;
}

json::Result<PublicUrls> PublicUrls::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct PublicUrls");
    if (!fields) return std::unexpected(fields.error());
    PublicUrls out;
    // Each field has a default, so settings stored without one of them still load.
    auto base = fields->or_default<std::string>("base_url", "");
    if (!base) return std::unexpected(base.error());
    auto include = fields->or_default<bool>("include_bucket", false);
    if (!include) return std::unexpected(include.error());
    auto overrides = fields->or_default<std::map<std::string, std::string>>("bucket_overrides", {});
    if (!overrides) return std::unexpected(overrides.error());
    out.base_url = std::move(*base);
    out.include_bucket = *include;
    out.bucket_overrides = std::move(*overrides);
    return out;
}

}  // namespace transfer::public_url
