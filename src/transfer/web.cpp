#include "transfer/web.hpp"

#include "util/text.hpp"

namespace transfer::web {

AppResult<util::url::Url> parse_url(std::string_view text) {
    if (text.size() > 16'384 || util::has_c0_c1_controls(text) || util::url::trim_unicode(text) != text)
        return std::unexpected(AppError::config("URL is too long or contains whitespace/control characters."));
    auto url = util::url::parse(text);
    if (!url) return std::unexpected(AppError::config("Enter an absolute HTTP or HTTPS URL."));
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->has_credentials())
        return std::unexpected(AppError::config("Use HTTP or HTTPS without embedded credentials."));
    return std::move(*url);
}

}  // namespace transfer::web
