/*
 * Tests the choice between English and Vietnamese and checks the translation table against the
 * program's own sources. The table test scans the source tree for texts handed to i18n::tr and
 * i18n::trf, then compares both sets in each direction. The language is one process-wide flag, so
 * the tests that need a known language set it themselves, and the translation tests put it back to
 * English at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "test_support.hpp"

TEST(I18n, LanguageOfLocale) {
    // The language is what precedes the first separator ('_', '-', '.' or '@'), trimmed and
    // without regard to case. It has to be exactly "vi", so "vie" and "v" fall back to English, as
    // do an empty and an absent locale.
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {"vi_VN", "vi"}, {"VI-vn", "vi"},    {"vi", "vi"},     {" vi.UTF-8 ", "vi"}, {"vi@latin", "vi"},
        {"vie", "en"},   {"v", "en"},        {"", "en"},       {std::nullopt, "en"}, {"en_US.UTF-8", "en"},
        {"C", "en"},     {"vi_", "vi"},      {"fr_FR", "en"},
    };
    for (const auto& [locale, language] : cases) {
        SCOPED_TRACE(locale.value_or("<none>"));
        EXPECT_EQ(i18n::language_of_locale(locale), language);
    }
}

TEST(I18n, TableAndPlaceholders) {
    run::flags::vietnamese.set(false);
    EXPECT_EQ(i18n::tr("Help"), "Help");
    EXPECT_EQ(i18n::trf("{done} finished, {failed} failed. Open the app to retry.", {{"done", "2"}, {"failed", "1"}}),
              "2 finished, 1 failed. Open the app to retry.");

    run::flags::vietnamese.set(true);
    EXPECT_EQ(i18n::tr("Help"), "Trợ giúp");
    // The look-up is exact: with a trailing space the key is not in the table, and the text comes
    // back unchanged.
    EXPECT_EQ(i18n::tr("Help "), "Help ");
    EXPECT_EQ(i18n::trf("{done} finished, {failed} failed. Open the app to retry.", {{"done", "2"}, {"failed", "1"}}),
              "Xong 2, lỗi 1. Mở ứng dụng để thử lại.");
    // Unknown placeholders stay; values without a placeholder change nothing.
    EXPECT_EQ(i18n::trf("{a} and {b}", {{"a", "1"}, {"c", "3"}}), "1 and {b}");
    run::flags::vietnamese.set(false);
}

namespace {

// The text of one C++ string literal's body: the escapes the back end's texts use.
std::string unescaped(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A backslash that is the last character has nothing to escape and is kept as it is.
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        const char next = body[++i];
        // The index stands on the 'u', so i + 4 must still lie inside the body for four hex digits
        // to follow.
        if (next == 'u' && i + 4 < body.size()) {
            const auto code = static_cast<unsigned>(std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16));
            i += 4;
            // Encodes the code point as UTF-8 in one, two or three bytes. For example 2026 hex,
            // the ellipsis, takes the last branch and gives E2 80 A6. Four hex digits never need a
            // fourth byte.
            if (code < 0x80) out += static_cast<char>(code);
            else if (code < 0x800) out += {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
            else out += {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                         static_cast<char>(0x80 | (code & 0x3F))};
        } else {
            // Apart from \n, the escaped character stands for itself, which is right for an
            // escaped quote or backslash.
            out += next == 'n' ? '\n' : next;
        }
    }
    return out;
}

// Every text the back end's sources hand to i18n::tr or i18n::trf: each literal of the first argument,
// with literals that only white space parts joined into one, each branch of a choice its own text.
std::map<std::string, std::string> shown_texts(const std::filesystem::path& sources) {
    std::map<std::string, std::string> out;  // text -> the file that shows it
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
        const std::string code = test::read_file(entry.path());
        // The search text is 8 characters long and matches tr as well as trf; the next step tells
        // real calls from longer names.
        for (std::size_t at = code.find("i18n::tr"); at != std::string::npos; at = code.find("i18n::tr", at + 1)) {
            // Skips the 'f' of trf. If what follows is not an opening parenthesis, this is another
            // identifier or a mere mention, and it is passed over.
            std::size_t i = code.find_first_not_of("f", at + 8);
            if (i == std::string::npos || code[i] != '(') continue;
            int depth = 0;
            std::string text;
            bool joining = false;
            // Starts behind the call's own parenthesis, so a comma or closing parenthesis met at
            // depth 0 ends the first argument.
            for (++i; i < code.size(); ++i) {
                const char c = code[i];
                // A literal is consumed whole, so commas and parentheses inside a text do not
                // count as code.
                if (c == '"') {
                    const std::size_t start = ++i;
                    while (code[i] != '"') i += code[i] == '\\' ? 2 : 1;
                    // If only white space has come since the last literal, this one continues it,
                    // as the compiler would join them; otherwise a new text starts.
                    text = (joining ? text : std::string()) + unescaped(std::string_view(code).substr(start, i - start));
                    joining = true;
                    continue;
                }
                if (std::isspace(static_cast<unsigned char>(c))) continue;
                // The first character that is neither space nor quote completes a text. In (many ?
                // "A" : "B") the colon stores A and the closing parenthesis stores B. emplace
                // keeps the first file found for a text used in several places.
                if (joining) out.emplace(text, entry.path().filename().string());
                joining = false;
                if (c == '(') ++depth;
                else if ((c == ')' || c == ',') && depth-- == 0) break;
            }
        }
    }
    return out;
}

// Returns a set, so a translation may reorder or repeat its placeholders but may not lose, add or
// rename one.
std::set<std::string> placeholders(std::string_view text) {
    static const std::regex name(R"(\{([A-Za-z_]+)\})");
    std::set<std::string> out;
    // The regex iterators point into a std::string that has to outlive the loop, and a string_view
    // cannot supply those iterators.
    const std::string copy(text);
    for (auto it = std::sregex_iterator(copy.begin(), copy.end(), name); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

}  // namespace

// Every text the back end shows has its Vietnamese form, with the same placeholders; no entry is left over.
TEST(I18n, EveryShownTextHasItsVietnameseForm) {
    const auto shown = shown_texts(std::filesystem::path(KEL_SOURCE_DIR) / "src");
    ASSERT_TRUE(shown.contains("Restore finished"));
    ASSERT_TRUE(shown.contains("{count} transfers finished."));  // the second branch of a choice
    ASSERT_TRUE(shown.contains("Choose destination\u2026"));

    std::map<std::string_view, std::string_view> table;
    for (const auto& [english, vietnamese] : i18n::texts()) {
        SCOPED_TRACE(std::string(english));
        // emplace() reports false when the English text is already present, which exposes a
        // duplicate entry.
        EXPECT_TRUE(table.emplace(english, vietnamese).second) << "twice in the table";
        EXPECT_FALSE(vietnamese.empty());
        EXPECT_EQ(placeholders(vietnamese), placeholders(english));
        EXPECT_TRUE(shown.contains(std::string(english))) << "in the table, but nothing shows it";
    }
    run::flags::vietnamese.set(true);
    for (const auto& [text, file] : shown) {
        SCOPED_TRACE(file + ": " + text);
        EXPECT_TRUE(table.contains(text)) << "shown, but not in the table";
        // Guarded by contains() because table[text] would insert an empty entry for a missing
        // text.
        if (table.contains(text)) EXPECT_EQ(i18n::tr(text), table[text]);
    }
    run::flags::vietnamese.set(false);
}

TEST(I18n, LoadAndSetLanguage) {
    test::TempDir dir, other;
    // The system language is made Vietnamese, so an English result below can only come from the
    // saved file.
    test::ScopedEnv all("LC_ALL", "vi_VN.UTF-8");
    // The newline after "en" must be tolerated.
    test::write_file(dir / "ui-language", "en\n");
    i18n::load(dir.path());
    EXPECT_FALSE(run::flags::vietnamese.get());
    // Each load reads the folder it is given, whichever came first.
    test::write_file(other / "ui-language", "en");
    i18n::load(other.path());
    EXPECT_FALSE(run::flags::vietnamese.get());
    // "fr" is not a language the app offers, so loading ignores it and falls back to the locale.
    test::write_file(other / "ui-language", "fr");
    i18n::load(other.path());
    EXPECT_TRUE(run::flags::vietnamese.get());  // the system language

    // The choice is saved in the first folder ever loaded.
    const auto saved = *i18n::config_dir() / "ui-language";
    // The first folder loaded in this process may belong to an earlier test and be gone by now, so
    // it is made again before the file is placed.
    std::filesystem::create_directories(saved.parent_path());
    // An invalid value serves as a marker: if it is still there later, nothing was written.
    test::write_file(saved, "fr");
    // Language codes are matched exactly, so upper case is refused and the current language stays.
    EXPECT_EQ(i18n::set_ui_language("EN").error(), "Unknown language: EN");
    EXPECT_TRUE(run::flags::vietnamese.get());
    // Already Vietnamese: nothing is written.
    EXPECT_EQ(i18n::set_ui_language("vi"), false);
    EXPECT_EQ(test::read_file(saved), "fr");
    EXPECT_EQ(i18n::set_ui_language("en"), true);
    EXPECT_EQ(test::read_file(saved), "en");
    EXPECT_FALSE(run::flags::vietnamese.get());
}
