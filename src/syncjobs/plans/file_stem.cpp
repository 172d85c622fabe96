/*
 * Makes a folder name from any text by replacing unwanted characters and then trimming dots: "..my
 * db/1.." becomes "my_db_1".
 */
#include "syncjobs/plans/file_stem.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace syncjobs::dumps {

std::string file_stem(std::string_view name) {
    std::string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // Moves past one whole character. Malformed UTF-8 gives a negative value, so it ends up as
        // "_".
        U8_NEXT(bytes, at, length, c);
        if (c == '-' || c == '_' || c == '.' || (c >= 0 && u_isalnum(c)))
            out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        else
            out.push_back('_');
    }
    const auto first = out.find_first_not_of('.');
    // Empty or all-dot names share this fallback.
    if (first == std::string::npos) return "database";
    out.erase(0, first);
    out.erase(out.find_last_not_of('.') + 1);
    return out;
}

}  // namespace syncjobs::dumps
