/*
 * Turns a failed request's body into its code, message and request id, using pugixml directly so
 * that unparsable text yields nothing, not another error.
 */
#include "s3/xml.hpp"

#include "s3/xml_nodes.hpp"

namespace s3::xml {

std::optional<ErrorBody> parse_error(std::string_view body) {
    pugi::xml_document document;
    if (body.empty() || !document.load_buffer(body.data(), body.size(), parse_flags)) return std::nullopt;
    const pugi::xml_node root = document.document_element();
    if (std::string_view(root.name()) != "Error") return std::nullopt;
    // A missing field becomes an empty string.
    return ErrorBody{text(root, "Code").value_or(""), text(root, "Message").value_or(""),
                     text(root, "RequestId").value_or("")};
}

}  // namespace s3::xml
