/*
 * Reads typed values out of parsed S3 answers and escapes text for request bodies. load parses a
 * body and checks its root; text, boolean and time then look up one child by name through view,
 * whose result points into the document and dies with it. An absent child gives nullopt and an
 * empty one "", so callers can tell them apart.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

Error unreadable(std::string_view what) {
    return Error(Error::Kind::Response, "unreadable " + std::string(what) + " answer");
}

// Parses a document and checks its root element's name.
Result<pugi::xml_document> load(std::string_view body, const char* root, std::string_view what) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), parse_flags, pugi::encoding_utf8))
        return std::unexpected(unreadable(what));
    // Wrapping name() in a string_view makes this compare characters, not pointers.
    if (std::string_view(document.document_element().name()) != root) return std::unexpected(unreadable(what));
    return document;
}

std::optional<std::string_view> view(const pugi::xml_node& node, const char* name) {
    const pugi::xml_node child = node.child(name);
    if (!child) return std::nullopt;
    return std::string_view(child.text().get());
}

std::optional<std::string> text(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

std::optional<bool> boolean(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    // Anything but "true", in whatever case, is false: "1" and an empty element give false, and
    // only an absent one gives nullopt.
    return util::to_ascii_lower(util::trim(*value)) == "true";
}

std::optional<Timestamp> time(const pugi::xml_node& node, const char* name) {
    auto value = view(node, name);
    if (!value) return std::nullopt;
    return parse_iso8601(*value);
}

std::optional<Owner> owner(const pugi::xml_node& node) {
    const pugi::xml_node element = node.child("Owner");
    if (!element) return std::nullopt;
    return Owner{text(element, "ID"), text(element, "DisplayName")};
}

std::vector<std::string> common_prefixes(const pugi::xml_node& root) {
    std::vector<std::string> out;
    for (const auto& entry : root.children("CommonPrefixes")) out.push_back(text(entry, "Prefix").value_or(""));
    return out;
}

std::string escape(std::string_view value) {
    std::string out;
    // One pass over the input, so the ampersand of an inserted entity is not escaped again.
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A parser would turn a raw carriage return into a line feed, and a raw line feed in
            // an attribute into a space; character references survive both.
            case '\r': out += "&#13;"; break;
            case '\n': out += "&#10;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace s3::xml
