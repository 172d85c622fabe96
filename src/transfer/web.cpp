#include "transfer/web.hpp"

namespace transfer::web {

namespace {

// Code points below U+0020 and U+007F to U+009F.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

AppResult<util::url::Url> parse_url(std::string_view text) {
    if (text.size() > 16'384 || has_control_character(text) || util::url::trim_unicode(text) != text)
        return std::unexpected(AppError::config("URL is too long or contains whitespace/control characters."));
    auto url = util::url::parse(text);
    if (!url) return std::unexpected(AppError::config("Enter an absolute HTTP or HTTPS URL."));
    if ((url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->has_credentials())
        return std::unexpected(AppError::config("Use HTTP or HTTPS without embedded credentials."));
    return std::move(*url);
}

}  // namespace transfer::web
