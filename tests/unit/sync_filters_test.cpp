/*
 * Pins down the filter language that picks files for a sync. The tests compile include and exclude
 * patterns through one helper, then either ask the compiled filters about a path or compare the
 * exact error text. Options read from JSON are checked last, where unknown and repeated keys are
 * refused at two different stages.
 */
#include <gtest/gtest.h>

#include "transfer/controls.hpp"

using transfer::controls::Filters;
using transfer::controls::SyncOptions;

namespace {

// Compiling is where patterns are validated, so a test must look at the result before it calls
// accepts.
AppResult<Filters> filters(std::vector<std::string> include, std::vector<std::string> exclude = {}) {
    return Filters::create(SyncOptions{std::move(include), std::move(exclude), false});
}

TEST(SyncFilters, PatternsMatchWholePathsAndSlashesOnlyBySlashes) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    const std::vector<Case> cases{
        {"*.txt", "a.txt", true},
        {"*.txt", "sub/a.txt", false},
        {"**/*.txt", "a.txt", true},
        {"**/*.txt", "x/y/a.txt", true},
        {"cache/**", "cache/a", true},
        {"cache/**", "cache/x/y", true},
        {"cache/**", "cached/a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"a*c", "a/c", false},
        {"?", "é", true},
        {"[0-9]x", "7x", true},
        {"[0-9]x", "ax", false},
        {"[!0-9]x", "ax", true},
        {"[]]", "]", true},
        {"[/]", "/", false},
        {"*.TXT", "a.txt", false},
        {".*", ".hidden", true},
        {"*", ".hidden", true},
        {"a b", "a b", true},
        {"a", "ab", false},
        {"*a*b", "xaayb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " ~ " + c.path);
        auto compiled = filters({c.pattern});
        if (c.pattern == "[/]") {
            // A set cannot hold the separator: the bracket is left open.
            EXPECT_FALSE(compiled);
            continue;
        }
        ASSERT_TRUE(compiled) << compiled.error().display();
        EXPECT_EQ(compiled->accepts(c.path), c.matches);
    }
}

TEST(SyncFilters, RefusedPatternsNameTheReasonAndPosition) {
    const std::string shape = "Configuration error: Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes.";
    struct Case {
        std::string pattern;
        std::string display;
    };
    // Positions count from zero: in `ab/[cd` the bracket is at 3, and in `[z-a]` the error points
    // at the hyphen, 2. The \xC2\x85 literal is a control character in UTF-8, split before b
    // because b would otherwise be read as another hex digit.
    const std::vector<Case> cases{
        {"", shape},
        {"/abs", shape},
        {"a\\b", shape},
        {"a\tb", shape},
        {"a\xC2\x85" "b", shape},
        {std::string(1'025, 'a'), shape},
        {"a**", "Configuration error: Invalid filter \"a**\": `**` must be a whole path component at position 1"},
        {"x/**b", "Configuration error: Invalid filter \"x/**b\": `**` must be a whole path component at position 2"},
        {"***", "Configuration error: Invalid filter \"***\": three or more stars in a row at position 0"},
        {"ab/[cd", "Configuration error: Invalid filter \"ab/[cd\": unclosed `[` at position 3"},
        {"[z-a]", "Configuration error: Invalid filter \"[z-a]\": invalid range in set at position 2"},
        {"say\"[", "Configuration error: Invalid filter \"say\\\"[\": unclosed `[` at position 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Passing the patterns as exclusions shows that this list is validated as well.
        auto compiled = filters({}, {c.pattern});
        ASSERT_FALSE(compiled);
        EXPECT_EQ(compiled.error().display(), c.display);
    }
    EXPECT_TRUE(filters({std::string(1'024, 'a')}));
}

TEST(SyncFilters, ExclusionsWinAndAtMostHundredPatterns) {
    auto both = filters({"**/*.txt"}, {"cache/**"});
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->accepts("a.txt"));
    EXPECT_FALSE(both->accepts("cache/a.txt"));
    EXPECT_FALSE(both->accepts("a.bin"));
    auto none = filters({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->accepts("any/thing"));

    // The limit covers both lists together: 60 + 40 is exactly 100, 60 + 41 is one over.
    EXPECT_TRUE(filters(std::vector<std::string>(60, "a"), std::vector<std::string>(40, "b")));
    auto too_many = filters(std::vector<std::string>(60, "a"), std::vector<std::string>(41, "b"));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().display(), "Configuration error: Use at most 100 filter patterns.");
}

TEST(SyncFilters, OptionsRefuseUnknownKeysAndTakeDefaults) {
    auto defaults = SyncOptions::from_json(json::Value(nullptr));
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->include.empty());
    EXPECT_FALSE(defaults->skip_existing);
    auto read = SyncOptions::from_json(json::parse_strict(R"({"exclude":["a"],"skip_existing":true})").value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exclude, std::vector<std::string>{"a"});
    EXPECT_TRUE(read->skip_existing);
    EXPECT_FALSE(SyncOptions::from_json(json::parse_strict(R"({"includes":[]})").value()));
    // A repeated key already fails in the strict parser, before the options are read.
    EXPECT_FALSE(json::parse_strict(R"({"include":[],"include":[]})"));
}

}  // namespace
