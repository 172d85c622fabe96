/*
 * Checks how a command is found by name, how bad arguments are refused and whether the command
 * table is consistent. Calls go either straight to run::dispatch or through the fixture, which
 * takes the arguments as JSON text and returns a value or an error.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/registry.hpp"
#include "app_fixture.hpp"

using Fixture = test::AppFixture;

TEST(Registry, MatchesOnlyExactNames) {
    Fixture f;
    // Near misses of a real name: trailing space, other case, a prefix, and the empty string.
    for (const char* name : {"get_system_language ", "Get_system_language", "get_system", ""}) {
        SCOPED_TRACE(name);
        bool answered = false;
        // A false return is the sole sign of an unknown name, because the callback must stay
        // uncalled.
        EXPECT_FALSE(run::dispatch(f.app, name, json::Value::object(), [&](run::Outcome) { answered = true; }));
        EXPECT_FALSE(answered);
        EXPECT_EQ(f.call(name, "{}").error(), json::Ordered("Command " + std::string(name) + " not found"));
    }
    EXPECT_TRUE(f.call("get_system_language", "{}").has_value());
}

TEST(Registry, RejectionTexts) {
    Fixture f;
    // The last case has a valid type and an extra key, so it fails on the value, without the
    // `invalid args` prefix.
    const std::pair<std::string, std::string> cases[] = {
        {"{}",
         "invalid args `language` for command `set_ui_language`: command set_ui_language missing required key language"},
        {R"({"language":5})",
         "invalid args `language` for command `set_ui_language`: invalid type: integer `5`, expected a string"},
        {R"({"language":null})",
         "invalid args `language` for command `set_ui_language`: invalid type: null, expected a string"},
        {R"({"language":"EN","expectedProfileId":"x"})", "Unknown language: EN"},
    };
    for (const auto& [args, rejection] : cases) {
        SCOPED_TRACE(args);
        const auto outcome = f.call("set_ui_language", args);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), json::Ordered(rejection));
    }
}

TEST(Registry, TableHasUniqueNamesAndPositions) {
    std::set<std::string_view> names;
    std::set<int> positions;
    for (const auto& command : run::commands()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        EXPECT_TRUE(positions.insert(command.position).second) << command.name;
        // Together these two checks tie the handler pointer that is set to the mode, and require
        // the other to be null.
        EXPECT_EQ(command.mode == run::Mode::Sync, command.sync != nullptr) << command.name;
        EXPECT_EQ(command.mode == run::Mode::Async, command.async != nullptr) << command.name;
    }
}
