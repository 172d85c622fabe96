/*
 * Splits absolute URLs and resolves references with libcurl's URL API, and finds Unicode white
 * space in UTF-8 text. parse checks the raw text first, lets libcurl split it, then goes back to
 * the raw text for query, fragment and the "@" of the authority. parse and resolve each own one
 * CURLU handle through UrlHandle, so an early return frees it. The white-space functions share one
 * decoder, whose byte length tells the caller how far to step.
 */
#include "util/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "util/text.hpp"

namespace util::url {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    // libcurl allocated the string, so it goes back through curl_free once copied.
    curl_free(value);
    return out;
}

// Decodes the code point at the start of text; false for invalid UTF-8.
bool decode_utf8(std::string_view text, char32_t& code_point, std::size_t& length) {
    // The first byte is read unchecked, so callers must not pass empty text.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        code_point = lead;
        length = 1;
        return true;
    }
    // Continuation bytes and 0xC0, 0xC1 and 0xF5 upwards cannot start a character and end in
    // false. The mask keeps the payload bits: for E3 80 80 it leaves 3, and two shifts by six in
    // the loop make that 0x3000.
    if (lead >= 0xC2 && lead < 0xE0) length = 2, code_point = lead & 0x1F;
    else if (lead >= 0xE0 && lead < 0xF0) length = 3, code_point = lead & 0x0F;
    else if (lead >= 0xF0 && lead < 0xF5) length = 4, code_point = lead & 0x07;
    else return false;
    if (text.size() < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return false;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

bool starts_with_unicode_space(std::string_view text, std::size_t& length) {
    char32_t code_point = 0;
    // length means something to the caller only when the result is true.
    if (text.empty() || !decode_utf8(text, code_point, length)) return false;
    return is_unicode_space(code_point);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t length = 0;
    while (starts_with_unicode_space(text, length)) text.remove_prefix(length);
    // UTF-8 decodes forwards only, so find the end of the last non-space character.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (starts_with_unicode_space(text.substr(i), length)) {
            i += length;
            continue;
        }
        char32_t ignored = 0;
        std::size_t size = 1;
        // An invalid byte counts as one non-space character, so it is kept and the loop still
        // advances. The reset is needed because decoding may have set size to 3, say, before it
        // failed.
        if (!decode_utf8(text.substr(i), ignored, size)) size = 1;
        i += size;
        end = i;
    }
    return text.substr(0, end);
}

bool contains_unicode_space(std::string_view text) {
    std::size_t length = 0;
    // Stepping by single bytes finds no false match: inside a character the next byte is a
    // continuation byte, which the decoder refuses as a start.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (starts_with_unicode_space(text.substr(i), length)) return true;
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return std::nullopt;
}

std::optional<Url> parse(std::string_view text) {
    // libcurl reads a C string: a NUL byte would end the URL early. The "://"
    // must follow the scheme, else libcurl reads "https:/host/x://y" as https.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator))) return std::nullopt;

    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string owned(text);
    // Accepts schemes this libcurl cannot transfer, so callers that need http or https must check
    // the scheme themselves.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return std::nullopt;

    Url url;
    url.scheme = to_ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
    url.host = to_ascii_lower(part(handle.get(), CURLUPART_HOST).value_or(""));
    url.user = part(handle.get(), CURLUPART_USER).value_or("");
    url.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
    url.path = part(handle.get(), CURLUPART_PATH).value_or("");
    url.text = part(handle.get(), CURLUPART_URL).value_or("");
    if (const auto port = part(handle.get(), CURLUPART_PORT)) {
        std::uint16_t number = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        // A port above 65535 does not fit the type and refuses the whole URL.
        if (error != std::errc{} || end != port->data() + port->size()) return std::nullopt;
        // A scheme without a default gives an empty optional, which equals no number, so its port
        // is kept.
        if (number != default_port(url.scheme)) url.port = number;
    }

    // libcurl drops an empty query or fragment; a browser keeps it. Past the
    // scheme, the first "?" starts the query and the first "#" the fragment.
    const std::string_view rest = text.substr(separator + 3);
    const auto hash = rest.find('#');
    // A "?" after the "#" belongs to the fragment: "h/a#b?c" has no query.
    const auto question = rest.substr(0, hash).find('?');
    if (question != std::string_view::npos) {
        // For "h/p?#" the positions are 3 and 4, so the query has length 4 - 3 - 1 = 0: present
        // but empty.
        const auto end = hash == std::string_view::npos ? rest.size() : hash;
        url.query = std::string(rest.substr(question + 1, end - question - 1));
    }
    if (hash != std::string_view::npos) url.fragment = std::string(rest.substr(hash + 1));
    // Cut at the first "/", "?" or "#", so the "@" in "host/a@b" does not count.
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    url.userinfo = authority.find('@') != std::string_view::npos || !url.user.empty() || !url.password.empty();
    return url;
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string owned_base(base);
    const std::string owned_reference(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned_base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, owned_reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return part(handle.get(), CURLUPART_URL);
}

}  // namespace util::url
