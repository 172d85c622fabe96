#include "transfer/public_url.hpp"

#include "transfer/web.hpp"

namespace transfer::public_url {

AppResult<util::url::Url> base_url(std::string_view text) {
    auto url = web::parse_url(text);
    if (!url) return url;
    if (url->query || url->fragment)
        return std::unexpected(AppError::config("Public base URLs cannot contain a query or fragment."));
    return url;
}

AppResult<void> PublicUrls::validate() const {
    if (!base_url.empty()) {
        if (auto checked = public_url::base_url(base_url); !checked) return std::unexpected(checked.error());
    }
    if (bucket_overrides.size() > 100)
        return std::unexpected(AppError::config("At most 100 bucket URL overrides are allowed."));
    for (const auto& [bucket, address] : bucket_overrides) {
        if (bucket.empty() || bucket.find('/') != std::string::npos)
            return std::unexpected(AppError::config("Enter a bucket name for each override."));
        if (auto checked = public_url::base_url(address); !checked) return std::unexpected(checked.error());
    }
    return {};
}

json::Ordered PublicUrls::to_json() const {
    json::Ordered out;
    out["base_url"] = base_url;
    out["include_bucket"] = include_bucket;
    out["bucket_overrides"] = json::Ordered::object();
    for (const auto& [bucket, address] : bucket_overrides) out["bucket_overrides"][bucket] = address;
    return out;
}

json::Result<PublicUrls> PublicUrls::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct PublicUrls");
    if (!fields) return std::unexpected(fields.error());
    PublicUrls out;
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
