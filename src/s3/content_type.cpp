/*
 * Guesses a media type from a file name's extension, and checks a media type typed by hand. The
 * guess is a table lookup that falls back to a general binary type, so it cannot fail. The check
 * trims the text, parses it with a small cursor and returns a normalized form, or an error to show
 * to the user.
 */
#include "s3/content_type.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "s3/content_type_table.hpp"
#include "util/text.hpp"

namespace s3::content_type {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

std::optional<std::string_view> extension_of(std::string_view name) {
    // Only the last path component counts, so "v1.2/readme" has no extension and "a.tar.gz" gives
    // "gz". A name ending in a dot gives an empty extension, which infer_content_type treats as
    // none.
    const auto slash = name.find_last_of('/');
    const auto component = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = component.find_last_of('.');
    // No dot, or only a leading one (".env"), means no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return component.substr(dot + 1);
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over the typed value; each reader consumes what it accepts.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    void skip_space() {
        while (!done() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    bool take(char c) {
        if (done() || text[at] != c) return false;
        ++at;
        return true;
    }
    // Returns an empty view, without moving, when the next character is not a token character;
    // callers test for that.
    std::string_view token() {
        const auto start = at;
        while (!done() && is_token_char(text[at])) ++at;
        return text.substr(start, at - start);
    }
    // A quoted string including its quotes, or nothing when it is not closed.
    std::optional<std::string_view> quoted() {
        const auto start = at;
        if (!take('"')) return std::nullopt;
        while (!done() && text[at] != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. After a final backslash the cursor can pass the end, which done() allows
            // for.
            if (text[at] == '\\') ++at;
            ++at;
        }
        if (!take('"')) return std::nullopt;
        return text.substr(start, at - start);
    }
};

// Returns the normalized type, or nothing unless the whole text parses. Type, subtype, parameter
// names and the charset value are lowered; other values keep their case, which may matter, as in a
// boundary. Text/HTML;Charset=UTF-8 becomes "text/html; charset=utf-8".
std::optional<std::string> parse_media_type(std::string_view text) {
    Reader in{text};
    const auto type = in.token();
    if (type.empty() || !in.take('/')) return std::nullopt;
    const auto subtype = in.token();
    if (subtype.empty()) return std::nullopt;
    std::string out = util::to_ascii_lower(type) + "/" + util::to_ascii_lower(subtype);
    in.skip_space();
    while (!in.done()) {
        if (!in.take(';')) return std::nullopt;
        in.skip_space();
        const auto name = in.token();
        // A semicolon must be followed by a parameter, so "text/html;" is refused, and no space is
        // accepted around the equals sign.
        if (name.empty() || !in.take('=')) return std::nullopt;
        std::optional<std::string_view> value;
        if (!in.done() && in.text[in.at] == '"') value = in.quoted();
        else if (auto plain = in.token(); !plain.empty()) value = plain;
        if (!value) return std::nullopt;
        const auto lower_name = util::to_ascii_lower(name);
        out += "; " + lower_name + "=" + (lower_name == "charset" ? util::to_ascii_lower(*value) : std::string(*value));
        in.skip_space();
    }
    return out;
}

}  // namespace

std::string infer_content_type(std::string_view name) {
    const auto extension = extension_of(name);
    if (!extension || extension->empty()) return std::string(octet_stream);
    const auto key = util::to_ascii_lower(*extension);
    // The binary search needs extension_types sorted by extension, in lower case; a row out of
    // order may not be found.
    const auto it = std::lower_bound(extension_types.begin(), extension_types.end(), key,
                                     [](const ExtensionType& row, const std::string& k) { return row.extension < k; });
    // lower_bound gives the first row not below the key, which may be a different extension, so
    // equality is checked too.
    if (it == extension_types.end() || it->extension != key) return std::string(octet_stream);
    return std::string(it->media_type);
}

AppResult<std::string> validate_content_type(std::string_view text) {
    const auto value = util::trim(text);
    if (value.empty()) return std::unexpected(AppError::config("Content-Type cannot be empty"));
    if (value.size() >= 256) return std::unexpected(AppError::config("Content-Type cannot exceed 255 characters"));
    auto parsed = parse_media_type(value);
    if (!parsed)
        return std::unexpected(AppError::config("Invalid Content-Type '" + std::string(value) +
                                                "'. Use a media type such as text/html or application/json."));
    const auto slash = parsed->find('/');
    const auto end = parsed->find(';');
    const auto type = std::string_view(*parsed).substr(0, slash);
    // For "text/html; charset=utf-8" slash is 4 and end is 9, so 4 characters are taken: "html".
    // Without parameters npos takes the rest.
    const auto subtype = std::string_view(*parsed).substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
    if (type == "*" || subtype == "*") return std::unexpected(AppError::config("Content-Type cannot contain a wildcard"));
    return std::move(*parsed);
}

}  // namespace s3::content_type
