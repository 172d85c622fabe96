/*
 * Checks and lower-cases UTF-8 text, leaving white space to the URL helpers and case mapping to
 * ICU, while bounded joins trim, char_count and has_control into one length rule.
 */
#include "syncjobs/plans/text_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/url.hpp"

namespace syncjobs::text {

std::string_view trim(std::string_view text) { return util::url::trim_unicode(text); }

bool has_white_space(std::string_view text) { return util::url::contains_unicode_space(text); }

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size()) {
            // U+0085 is C2 85 and counts; the no-break space U+00A0 is C2 A0 and does not.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// The letter é is two bytes, so with max 1 it passes in characters but not in bytes.
bool bounded(std::string_view text, std::size_t max, bool in_chars) {
    // A tab at either end is trimmed away and accepted, while one inside is refused.
    const auto trimmed = trim(text);
    const auto length = in_chars ? char_count(trimmed) : trimmed.size();
    return length >= 1 && length <= max && !has_control(trimmed);
}

std::string lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale: the same mapping on every computer, whatever its language.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace syncjobs::text
