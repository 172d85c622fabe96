/*
 * Tests the strict JSON reader and the typed decoding on top of it. parse_strict turns text into a
 * value but refuses duplicate keys and deep nesting; decode and Fields then take typed values out
 * and say what is wrong when they cannot. Error messages are compared word for word.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
    // Equal keys are fine as long as they belong to different objects, whether nested or side by
    // side in an array.
    EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})"));
    const auto top = json::parse_strict(R"({"a":1,"a":2})");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message, "duplicate key `a`");
    EXPECT_FALSE(json::parse_strict(R"({"x":[{"k":1,"k":1}]})"));
    EXPECT_FALSE(json::parse_strict(R"({"x":{"y":{},"y":{}}})"));
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
    // Builds well-formed text of the given depth, so that the accepted cases differ from the
    // refused ones in depth alone.
    const auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const auto objects = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "{\"a\":";
        return text + "null" + std::string(levels, '}');
    };
    EXPECT_TRUE(json::parse_strict(arrays(json::max_depth)));
    EXPECT_TRUE(json::parse_strict(objects(json::max_depth)));
    // One level too many is refused, and so are a million, which must stop at the limit instead of
    // using up the stack. The last text never closes its brackets, yet the depth error comes
    // first.
    for (const auto& text : {arrays(json::max_depth + 1), objects(json::max_depth + 1), arrays(1'000'000),
                             std::string(1'000'000, '[')}) {
        const auto parsed = json::parse_strict(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "arrays and objects nest deeper than 128 levels");
        EXPECT_EQ(parsed.error().message, json::too_deep);
    }
}

TEST(StrictJson, IntegerWidths) {
    struct Case {
        const char* text;
        bool fits_u16;
        bool fits_i32;
        bool fits_u64;
    };
    // The numbers sit at the edges: 65535 is the largest u16, 2147483648 is one above the largest
    // i32, -2147483649 is one below the smallest, and 18446744073709551615 is the largest u64.
    // Fractions and quoted digits are not converted to integers.
    const Case cases[] = {
        {"0", true, true, true},          {"65535", true, true, true},
        {"65536", false, true, true},     {"-1", false, true, false},
        {"2147483648", false, false, true}, {"-2147483649", false, false, false},
        {"18446744073709551615", false, false, true}, {"1.5", false, false, false},
        {"\"7\"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = json::parse_strict(c.text).value();
        EXPECT_EQ(json::decode<std::uint16_t>(value).has_value(), c.fits_u16);
        EXPECT_EQ(json::decode<std::int32_t>(value).has_value(), c.fits_i32);
        EXPECT_EQ(json::decode<std::uint64_t>(value).has_value(), c.fits_u64);
    }
    EXPECT_EQ(json::decode<std::uint16_t>(json::Value(70000)).error().message,
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(json::decode<std::string>(json::Value(5)).error().message, "invalid type: integer `5`, expected a string");
}

TEST(StrictJson, RecordFieldsNameTheProblem) {
    const auto value = json::parse_strict(R"({"name":"a","size":"big","note":null})").value();
    const auto fields = json::Fields::of(value).value();
    EXPECT_EQ(fields.required<std::string>("name").value(), "a");
    EXPECT_EQ(fields.required<std::string>("id").error().message, "missing field `id`");
    // Fields adds the field name to the plain decode message, so the reader knows where the wrong
    // value stood.
    EXPECT_EQ(fields.required<std::uint64_t>("size").error().message,
              "invalid type: string \"big\", expected u64 for field `size`");
    // An explicit null counts as absent for an optional field and is no type error.
    EXPECT_FALSE(fields.optional<std::string>("note").value().has_value());
    EXPECT_EQ(fields.or_default<bool>("flag", true).value(), true);
    // A record can only be read from an object; an array is refused before any field is asked for.
    EXPECT_FALSE(json::Fields::of(json::Value::array()));
}
