#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace credentials::manager {
struct Profile;
}

namespace transfer::public_url {

// How public links to the objects of one profile are built.
struct PublicUrls {
    std::string base_url;
    bool include_bucket = false;
    std::map<std::string, std::string> bucket_overrides;

    [[nodiscard]] AppResult<void> validate() const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<PublicUrls> from_json(const json::Value& value);

    friend bool operator==(const PublicUrls&, const PublicUrls&) = default;
};

// A public base address: an http or https URL without query or fragment.
[[nodiscard]] AppResult<util::url::Url> base_url(std::string_view text);

// The public link of one object: the bucket's override, the profile's base
// address, its custom endpoint, or the storage service's regional address.
[[nodiscard]] AppResult<std::string> build(const credentials::manager::Profile& profile, std::string_view bucket,
                                           const std::optional<std::string>& region, std::string_view key);

// A base address as links start with it: normalized, without trailing slashes.
[[nodiscard]] AppResult<std::string> link_base(std::string_view text);

}  // namespace transfer::public_url
