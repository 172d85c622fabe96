#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "s3/xml.hpp"
#include "util/text.hpp"

// The node readers and writers every S3 document shares.
namespace s3::xml {

// White-space-only text is kept: a key can be " ".
inline constexpr unsigned parse_flags = pugi::parse_default | pugi::parse_ws_pcdata;
inline constexpr std::string_view xml_namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

[[nodiscard]] Error unreadable(std::string_view what);
// Parses a document and checks its root element's name.
[[nodiscard]] Result<pugi::xml_document> load(std::string_view body, const char* root, std::string_view what);

[[nodiscard]] std::optional<std::string_view> view(const pugi::xml_node& node, const char* name);
[[nodiscard]] std::optional<std::string> text(const pugi::xml_node& node, const char* name);
[[nodiscard]] std::optional<bool> boolean(const pugi::xml_node& node, const char* name);
[[nodiscard]] std::optional<Timestamp> time(const pugi::xml_node& node, const char* name);
[[nodiscard]] std::optional<Owner> owner(const pugi::xml_node& node);
[[nodiscard]] std::vector<std::string> common_prefixes(const pugi::xml_node& root);

template <class T>
std::optional<T> number_in(std::string_view value) {
    T parsed{};
    const auto trimmed = util::trim(value);
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    if (error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    return parsed;
}

template <class T>
std::optional<T> number(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return number_in<T>(*value);
}

// Text for an element's content or an attribute in quotes.
[[nodiscard]] std::string escape(std::string_view value);

}  // namespace s3::xml
