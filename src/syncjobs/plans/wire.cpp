/*
 * Builds the error for a name outside a value set, quoting the given text and listing the allowed
 * names in table order.
 */
#include "syncjobs/plans/wire.hpp"

namespace syncjobs::wire {

json::Error unknown_variant(std::string_view given, const std::string_view* names, std::size_t count) {
    std::string message = "unknown variant `" + std::string(given) + "`, expected one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) message += ", ";
        message += "`" + std::string(names[i]) + "`";
    }
    return json::Error{std::move(message)};
}

}  // namespace syncjobs::wire
