#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Absolute URLs read the way browsers read them, on libcurl's URL parser:
// scheme and host lower-cased, and a lone "?" or "#" still counted as a
// query or fragment.
namespace util::url {

struct Url {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;
    // Only a port that was written and is not the scheme's default.
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // An "@" in the authority, even with nothing before it ("http://@host").
    bool userinfo = false;
    // The whole URL as the parser writes it back (scheme and host lower-cased, default port dropped).
    std::string text;

    [[nodiscard]] bool has_credentials() const { return userinfo || !user.empty() || !password.empty(); }
};

// Nothing when the text is not an absolute URL with an authority.
[[nodiscard]] std::optional<Url> parse(std::string_view text);

// A reference (such as a redirect's Location) resolved against an absolute base URL.
[[nodiscard]] std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// The port a scheme uses when none is written (443, 80), or nothing.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether the text starts with a Unicode white-space character; length
// receives that character's size in bytes.
[[nodiscard]] bool starts_with_unicode_space(std::string_view text, std::size_t& length);
// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] bool contains_unicode_space(std::string_view text);

}  // namespace util::url
