/*
 * Pins down how a profile and the whole profiles file are read from JSON and written back. Text
 * passes through json::parse_strict, then Profile::from_json or read_profiles_file, and returns
 * through to_json and a dump, so key order and null handling show up in the compared text. A
 * secret may come in through JSON, but the written forms checked here must not contain it.
 */
#include <gtest/gtest.h>

#include "credentials/profile.hpp"

using namespace credentials::manager;

namespace {

// Calling value() on the parse means the text must already be valid JSON; what comes back as an
// error is from Profile::from_json.
json::Result<Profile> read(std::string_view text) { return Profile::from_json(json::parse_strict(text).value()); }

constexpr std::string_view custom_type =
    R"({"type":"CustomEndpoint","endpoint_url":"https://s3.example.com","access_key_id":"AK"})";

// `extra` is pasted just before the closing brace, so it has to bring its own leading comma, as in
// `,"id":"a"`. Left empty, it gives a profile with the required keys alone.
std::string minimal(std::string_view extra = "") {
    return std::string(R"({"name":"A","credential_type":)") + std::string(custom_type) + R"(,"is_default":false)" +
           std::string(extra) + "}";
}

}  // namespace

TEST(Profile, RequiredAndOptionalKeys) {
    const auto profile = read(minimal());
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(profile->id, "");
    EXPECT_FALSE(profile->secret_ref);
    EXPECT_FALSE(profile->region);
    EXPECT_FALSE(profile->path_style);
    EXPECT_EQ(profile->public_urls, transfer::public_url::PublicUrls{});
    // custom_type has no secret_access_key, and that reads as an empty secret instead of an error.
    EXPECT_EQ(std::get<CustomEndpoint>(profile->credential_type).secret_access_key, "");

    // For these two keys null means the same as leaving the key out.
    EXPECT_TRUE(read(minimal(R"(,"region":null,"secret_ref":null)")));
    EXPECT_EQ(read(R"({"credential_type":{"type":"Environment"},"is_default":false})").error().message,
              "missing field `name`");
    EXPECT_EQ(read(R"({"name":"A","is_default":false})").error().message, "missing field `credential_type`");
    EXPECT_EQ(read(R"({"name":"A","credential_type":{"type":"Environment"}})").error().message,
              "missing field `is_default`");
    // Leaving public_urls out gives the defaults, but an explicit null is refused, unlike region
    // and secret_ref.
    EXPECT_FALSE(read(minimal(R"(,"public_urls":null)")));
    // The tag is case-sensitive: "Manual" is read further down, "manual" is not. An object with no
    // tag is refused as well.
    EXPECT_FALSE(read(R"({"name":"A","credential_type":{"type":"manual","access_key_id":"x"},"is_default":false})"));
    EXPECT_FALSE(read(R"({"name":"A","credential_type":{"access_key_id":"x"},"is_default":false})"));
    EXPECT_FALSE(read(minimal(R"(,"created_at":"yesterday")")));
    // A repeated key already fails in the parser, so this calls it directly; read() would take
    // value() of that failure.
    EXPECT_FALSE(json::parse_strict(minimal(R"(,"name":"B")")));
}

TEST(Profile, WrittenFormNeverCarriesTheSecret) {
    // False and the empty string are set values, not absent ones, so both must come out again in
    // the text below.
    auto profile = read(minimal(R"(,"path_style":false,"region":"")")).value();
    *secret_of(profile.credential_type) = "hidden";
    const auto text = json::dump_compact(profile.to_json());
    EXPECT_EQ(text.find("secret_access_key"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    // The text is compared whole, so a new or reordered key changes this expectation. Unset
    // secret_ref and timestamps appear as null.
    EXPECT_EQ(text,
              R"({"public_urls":{"base_url":"","include_bucket":false,"bucket_overrides":{}},"id":"","secret_ref":null,)"
              R"("name":"A","credential_type":{"type":"CustomEndpoint","endpoint_url":"https://s3.example.com",)"
              R"("access_key_id":"AK"},"region":"","path_style":false,"is_default":false,"created_at":null,"updated_at":null})");

    // Once unset, path_style loses its key altogether; it is not written as null.
    profile.path_style.reset();
    EXPECT_EQ(json::dump_compact(profile.to_json()).find("path_style"), std::string::npos);

    profile.credential_type = credential_type_from_json(json::parse_strict(R"({"type":"SharedConfig"})").value()).value();
    EXPECT_EQ(json::dump_compact(profile.to_json()["credential_type"]), R"({"type":"SharedConfig","profile_name":null})");
    // The tag stands last here, so reading must not rely on it coming first. Writing puts it first
    // and leaves the secret out.
    profile.credential_type =
        credential_type_from_json(json::parse_strict(R"({"access_key_id":"K","secret_access_key":"s","type":"Manual"})").value())
            .value();
    EXPECT_EQ(json::dump_compact(profile.to_json()["credential_type"]), R"({"type":"Manual","access_key_id":"K"})");
}

TEST(Profile, TimestampsAndCacheIdentity) {
    // 12:20:30.5 at +02:00 is 10:20:30.500 in UTC. The cache identity ends that instant in +00:00
    // and the JSON form in Z, so the two texts are not interchangeable.
    auto profile = read(minimal(R"(,"id":"a","updated_at":"2024-05-01T12:20:30.5+02:00")")).value();
    EXPECT_EQ(profile.cache_identity(), "a:2024-05-01T10:20:30.500+00:00");
    EXPECT_EQ(profile.to_json()["updated_at"], "2024-05-01T10:20:30.500Z");
    // Without a timestamp the colon stays, so the identity is still the id plus a separator.
    profile.updated_at.reset();
    EXPECT_EQ(profile.cache_identity(), "a:");

    // Fractions are written in groups of three digits: six and nine digits come back unchanged,
    // while .1234 is padded to .123400. A whole second gets no fraction.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30.123456Z", "2024-05-01T10:20:30.123456Z"},
        {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123456789Z"},
        {"2024-05-01T10:20:30.1234Z", "2024-05-01T10:20:30.123400Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto parsed = parse_timestamp(c.in);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(format_timestamp(*parsed), c.out);
    }
}

TEST(ProfilesFile, AcceptedShapes) {
    // `one` and `two` share the id p1 on purpose, so the cases below show whether a shape is keyed
    // by id or by its own map key.
    const auto one = minimal(R"(,"id":"p1")");
    const auto two = std::string(R"({"id":"p1","name":"B","credential_type":{"type":"Environment"},"is_default":true})");
    struct Case {
        std::string text;
        std::size_t profiles;
        std::optional<std::string> active;
    };
    // Three shapes are read: an object with "profiles", a plain list, and a bare map of profiles.
    // The list is keyed by id, so two elements with p1 leave one profile; the bare map keeps k1
    // and k2 and gives two.
    const Case cases[] = {
        {"{}", 0, std::nullopt},
        {"[]", 0, std::nullopt},
        {R"({"profiles":{}})", 0, std::nullopt},
        {R"({"profiles":{"p1":)" + one + R"(},"active_profile_id":"p1","pending_secret_deletions":["x"]})", 1, "p1"},
        {"[" + one + "," + two + "]", 1, std::nullopt},
        {R"({"k1":)" + one + R"(,"k2":)" + two + "}", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto data = read_profiles_file(json::parse_strict(c.text).value());
        ASSERT_TRUE(data) << data.error().message;
        EXPECT_EQ(data->profiles.size(), c.profiles);
        EXPECT_EQ(data->active_profile_id, c.active);
    }
    // A later element with the same id replaces the earlier one.
    EXPECT_EQ(read_profiles_file(json::parse_strict("[" + one + "," + two + "]").value())->profiles.at("p1").name, "B");

    // "profiles" that is no map fails the first shape; the error shown is the last shape's.
    const auto wrong = read_profiles_file(json::parse_strict(R"({"profiles":5})").value());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected struct Profile");
    EXPECT_FALSE(read_profiles_file(json::parse_strict("5").value()));
}

TEST(ProfilesFile, HandEditedSecretIsReadButNotWritten) {
    const auto text = R"({"profiles":{"p":{"name":"A","credential_type":{"type":"Manual","access_key_id":"K","secret_access_key":"typed"},"is_default":true}}})";
    // The profile has no id of its own here; it is found under its map key "p".
    const auto data = read_profiles_file(json::parse_strict(text).value()).value();
    EXPECT_EQ(*secret_of(data.profiles.at("p").credential_type), "typed");
    EXPECT_EQ(json::dump_pretty(data.to_json()).find("typed"), std::string::npos);
}
