// The URL reader and the endpoint rules of storage profiles: any text is an
// endpoint or refused, never a crash, and an accepted endpoint stays accepted
// once written the way it is handed to storage clients.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/profile.hpp"
#include "s3/endpoint_policy.hpp"
#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace policy = s3::endpoint_policy;

    if (const auto url = util::url::parse(text)) (void)util::url::default_port(url->scheme);
    (void)util::url::trim_unicode(text);
    (void)util::url::contains_unicode_space(text);

    const auto endpoint = policy::parse_endpoint(text);
    const auto normalized = policy::normalize_endpoint(text);
    if (endpoint && !policy::parse_endpoint(normalized)) std::abort();
    (void)policy::host_and_port(text);
    (void)policy::is_kel_endpoint(text);

    credentials::manager::Profile profile;
    profile.name = "fuzz";
    profile.credential_type = credentials::manager::CustomEndpoint{std::string(text), "AKIDEXAMPLE", "secret"};
    const auto checked = policy::endpoint_for(profile);
    if (checked.has_value() != endpoint.has_value()) std::abort();
    return 0;
}
