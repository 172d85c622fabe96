/*
 * Works out the media type of a file from its path, and the policy hashes that let a page's inline
 * scripts run. inline_scripts cuts the script texts out of the HTML with the case-insensitive
 * search helpers, and script_hash_source turns one such text into a policy source. The browser
 * hashes the script's text itself, so a text changed in between, even by one space, would no
 * longer match.
 */
#include "shell/asset_rules.hpp"

#include <array>
#include <utility>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "util/text.hpp"

namespace shell::assets {

namespace {

// Keys are lower case and include the dot, as mime_type looks them up. The size is fixed at 24, so
// a new row needs a new count.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".pdf", "application/pdf"},
}};

// lower must already be lower case, or nothing matches. The length test comes first, so substr
// never starts past the end.
bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower) {
    if (at + lower.size() > text.size()) return false;
    return util::to_ascii_lower(text.substr(at, lower.size())) == lower;
}

std::size_t find_lower(std::string_view text, std::size_t from, std::string_view lower) {
    for (std::size_t at = from; at + lower.size() <= text.size(); ++at)
        if (starts_with_lower(text, at, lower)) return at;
    return std::string_view::npos;
}

// Whether the attributes of a start tag name a src attribute (quoted values skipped).
bool has_src_attribute(std::string_view attributes) {
    std::size_t at = 0;
    while (at < attributes.size()) {
        const char c = attributes[at];
        if (c == '"' || c == '\'') {
            const auto end = attributes.find(c, at + 1);
            if (end == std::string_view::npos) return false;
            at = end + 1;
            continue;
        }
        // src counts only as a whole name: data-src fails here because of the dash before it, and
        // srcset fails below because an s follows.
        const bool boundary = at == 0 || attributes[at - 1] == ' ' || attributes[at - 1] == '\t' ||
                              attributes[at - 1] == '\n' || attributes[at - 1] == '\r';
        if (boundary && starts_with_lower(attributes, at, "src")) {
            const auto next = at + 3;
            if (next == attributes.size() || attributes[next] == '=' || attributes[next] == ' ' ||
                attributes[next] == '\t' || attributes[next] == '\n' || attributes[next] == '/')
                return true;
        }
        ++at;
    }
    return false;
}

}  // namespace

std::string_view mime_type(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Looking only after the last slash keeps dots in folder names out: "/v1.2/readme" has no
    // extension, while "/app.min.JS" gives ".js".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const auto extension = util::to_ascii_lower(name.substr(dot));
    for (const auto& [known, type] : types)
        if (known == extension) return type;
    return "application/octet-stream";
}

// The views point into html, which must outlive them. For "<script>a()</script>" the body starts
// at 8 and the closing tag at 11, so the view is "a()" and the search resumes at 19.
std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while ((at = find_lower(html, at, "<script")) != std::string_view::npos) {
        const auto after_name = at + 7;
        if (after_name < html.size() && html[after_name] != '>' && html[after_name] != ' ' &&
            html[after_name] != '\t' && html[after_name] != '\n' && html[after_name] != '\r' &&
            html[after_name] != '/') {
            at = after_name;  // <scripts> or the like: not a script element
            continue;
        }
        const auto tag_end = html.find('>', after_name);
        if (tag_end == std::string_view::npos) break;
        const auto body_start = tag_end + 1;
        const auto close = find_lower(html, body_start, "</script");
        // An unclosed script ends the scan; those found before it are still returned.
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(after_name, tag_end - after_name)))
            scripts.push_back(html.substr(body_start, close - body_start));
        at = close + 8;
    }
    return scripts;
}

std::string script_hash_source(std::string_view script) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
    // A 32-byte digest gives 4 * 11 = 44 Base64 characters; the extra byte holds the NUL that
    // EVP_EncodeBlock writes but leaves out of the length it returns.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length)) + "'";
}

}  // namespace shell::assets
