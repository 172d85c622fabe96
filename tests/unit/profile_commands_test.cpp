/*
 * Drives the profile commands by name with JSON arguments and compares the JSON answers or
 * rejection texts. Behind the calls stands a profile manager on a temporary folder with a fake
 * secret store, which a test has to open before the commands can use it. The tests hold the
 * commands to answers without secrets, to exact refusal texts, and to a connection test that
 * reports trouble inside its answer. How a bucket listing turns into such an answer is checked as
 * a plain function, without a network.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/profiles.hpp"
#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"
#include "app/registry.hpp"
#include "core/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "app_fixture.hpp"

namespace {

// Opening the manager is a separate step, so a test can also call commands with none in place. The
// backend is shared with the manager and has to be set before `open_profiles` runs.
struct Fixture : test::AppFixture {
    std::shared_ptr<test::FakeSecretBackend> backend = std::make_shared<test::FakeSecretBackend>();

    void open_profiles(bool file_only = false) {
        app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(dir.path(), file_only, backend).value());
    }
};

// Both arguments go into the text unescaped: `type_fields` must be the inside of a JSON object,
// without its braces, and `name` must need no escaping.
std::string profile_json(std::string_view name, std::string_view type_fields) {
    return "{\"name\":\"" + std::string(name) + "\",\"credential_type\":{" + std::string(type_fields) +
           "},\"is_default\":false}";
}

constexpr std::string_view endpoint_fields =
    R"("type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9000","access_key_id":"AK","secret_access_key":"TOPSECRET")";

}  // namespace

TEST(ProfileCommands, UnregisteredManagerRejectsTheCall) {
    Fixture f;
    EXPECT_EQ(f.call("list_profiles", "{}").error(),
              json::Ordered("state `profileState` is not registered for command `list_profiles`"));
    EXPECT_EQ(f.call("delete_profile", R"({"id":"x"})").error(),
              json::Ordered("state `profileState` is not registered for command `delete_profile`"));
}

TEST(ProfileCommands, NoAnswerCarriesTheSecret) {
    Fixture f;
    f.open_profiles();
    const auto added = f.call("add_profile", "{\"profile\":" + profile_json("Lab", endpoint_fields) + "}");
    ASSERT_TRUE(added) << added.error();
    const std::string id = (*added)["id"];

    // Order matters: the first three calls see the profile as it was added, then the update
    // changes its key id. The empty secret in the update means that the stored one is kept.
    const std::string calls[][2] = {
        {"list_profiles", "{}"},
        {"get_profile", R"({"id":")" + id + R"("})"},
        {"get_active_profile", "{}"},
        {"update_profile", R"({"id":")" + id + R"(","profile":)" +
                               profile_json("Lab", R"("type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9000","access_key_id":"AK2","secret_access_key":"")") +
                               "}"},
        {"list_locked_profiles", "{}"},
    };
    // The answer to `add_profile` goes first, which puts the answer of calls[n] at n + 1; the
    // update, calls[3], is therefore answers[4] below.
    std::vector<std::string> answers{json::dump_compact(*added)};
    for (const auto& [name, args] : calls) {
        const auto outcome = f.call(name, args);
        ASSERT_TRUE(outcome) << name << ": " << outcome.error();
        answers.push_back(json::dump_compact(*outcome));
    }
    for (const auto& answer : answers) {
        // Even the field name must be absent, so an empty or masked secret in an answer would fail
        // as well.
        EXPECT_EQ(answer.find("secret_access_key"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos) << answer;
    }
    // Guards the loop above against passing on an update that did nothing.
    EXPECT_NE(answers[4].find(R"("access_key_id":"AK2")"), std::string::npos);
    EXPECT_EQ(answers.back(), "[]");
}

TEST(ProfileCommands, ASecretsFileThatCannotBeReadIsWhatTheCommandsSay) {
    struct Case {
        const char* text;
        bool file_only;
        std::string said;
    };
    // With `file_only` false the file is a fallback beside the fake store, yet damage to it is
    // still reported. Column 2 is where "not json" stops looking like `null`.
    const Case cases[] = {
        {"not json", false,
         "Serialization error: Failed to parse fallback secrets store: parse error at line 1, column 2: syntax error "
         "while parsing value - invalid literal"},
        // Where the file is the only store, a blank one lost every secret.
        {"", true, "Serialization error: Failed to parse fallback secrets store: the file is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Fixture f;
        f.open_profiles(c.file_only);
        const auto added = f.call("add_profile", "{\"profile\":" + profile_json("Lab", endpoint_fields) + "}");
        ASSERT_TRUE(added) << added.error();
        const std::string id = (*added)["id"];
        // Spoiled only after the add, so the profile exists and what fails is the reading of its
        // secret.
        test::write_file(f.dir / "secrets.json", c.text);
        const std::string& said = c.said;
        const std::string object_args = R"({"bucketName":"b","expectedProfileId":")" + id + R"("})";
        // The empty secret forces a lookup of the stored one. The text ends in the brace that
        // closes the outer object; the update call below cuts it off with `substr` to append the
        // id, so `{"profile":{...}}` becomes `{"profile":{...},"id":"..."}`.
        const std::string edited = "{\"profile\":" +
                                   profile_json("Lab", R"("type":"CustomEndpoint","endpoint_url":"http://127.0.0.1:9","access_key_id":"AK","secret_access_key":"")") +
                                   "}";
        const std::string calls[][2] = {
            {"list_buckets", "{}"},
            {"list_buckets_with_regions", "{}"},
            {"get_bucket_region", R"({"bucketName":"b"})"},
            {"list_objects", object_args},
            {"get_profile", R"({"id":")" + id + R"("})"},
            {"update_profile", edited.substr(0, edited.size() - 1) + R"(,"id":")" + id + R"("})"},
        };
        for (const auto& [name, args] : calls) {
            SCOPED_TRACE(name);
            const auto outcome = f.call(name, args);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), json::Ordered(said));
        }
        // `test_connection` takes the id inside the profile, where `update_profile` takes it
        // beside the profile. With the id the stored secret can be looked up, and the failure
        // comes back as a message in a successful answer, not as a rejection.
        auto tested = json::parse_strict(edited).value();
        tested["profile"]["id"] = id;
        const auto connection = f.call("test_connection", json::dump_compact(tested));
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_EQ((*connection)["message"], said);
        // The profile itself is still shown: its answer never needs the secret.
        const auto active = f.call("get_active_profile", "{}");
        ASSERT_TRUE(active) << active.error();
        EXPECT_EQ((*active)["id"], id);
    }
}

TEST(ProfileCommands, PolicyRefusalsComeBeforeAnyOtherCheck) {
    Fixture f;
    f.open_profiles();
    // A name that would also clash: the policy's text wins.
    ASSERT_TRUE(f.call("add_profile", "{\"profile\":" + profile_json("Work", endpoint_fields) + "}"));
    const auto refused = f.call(
        "add_profile", "{\"profile\":" + profile_json("Work", R"("type":"Manual","access_key_id":"AK")") + "}");
    EXPECT_EQ(refused.error(),
              json::Ordered("Configuration error: Profile \"Work\" uses AWS credentials from this computer, which this "
                            "app does not support. Edit the profile to enter an access key and the storage endpoint, "
                            "or delete it."));
    for (const char* name : {"check_aws_environment", "discover_local_profiles"}) {
        EXPECT_EQ(f.call(name, "{}").error(),
                  json::Ordered("This build connects with an access key and an endpoint; AWS credentials from this "
                                "computer are not supported."));
    }
    EXPECT_EQ(f.call("login_sso", R"({"profileName":"dev"})").error(),
              json::Ordered("This build connects with an access key and an endpoint; AWS credentials from this "
                            "computer are not supported."));
    EXPECT_EQ(f.call("get_profile", R"({"id":"nope"})").error(), json::Ordered("Profile not found: nope"));
    // Neither the refused add nor the failed lookup moved the active profile.
    EXPECT_EQ(f.call("get_active_profile", "{}").value()["name"], "Work");
}

TEST(ConnectionTest, OutcomesOfTheBucketListing) {
    using commands::profiles::TestConnectionResult;
    using s3::Error;
    credentials::manager::Profile regional;
    regional.region = "eu-central-1";
    // Without a region, a successful answer falls back to `us-east-1`.
    const credentials::manager::Profile no_region;
    const std::string unreachable =
        "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., "
        "https://s3.example.com) and that your network can reach it.";
    const std::string note =
        "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter bucket "
        "names manually or use a direct link.)";
    struct Case {
        std::string name;
        s3::Result<s3::ListBucketsOutput> listed;
        const credentials::manager::Profile* profile;
        TestConnectionResult expected;
    };
    // Three rows share status 403, so the error code has to decide. `AccessDenied` and a bare
    // `403` mean the keys were accepted and count as connected with 0 buckets, while
    // `InvalidAccessKeyId` is a failure. An empty code and message become "Unknown" and "No
    // message"; a time-out or an unreadable answer gets the same words, its own text being
    // dropped.
    const std::vector<Case> cases{
        {"two buckets", s3::ListBucketsOutput{{{"a", {}}, {"b", {}}}, {}}, &regional,
         {true, "Connected successfully! Found 2 bucket(s)", "eu-central-1", 2}},
        {"no buckets, no region", s3::ListBucketsOutput{}, &no_region,
         {true, "Connected successfully! Found 0 bucket(s)", "us-east-1", 0}},
        {"unreachable", std::unexpected(Error(Error::Kind::Dispatch, "Connection refused")), &regional,
         {false, unreachable, {}, {}}},
        {"access denied", std::unexpected(Error::service(403, "AccessDenied", "Access Denied")), &no_region,
         {true, note, "us-east-1", 0}},
        {"bare 403 code", std::unexpected(Error::service(403, "403", "")), &regional, {true, note, "eu-central-1", 0}},
        {"wrong key", std::unexpected(Error::service(403, "InvalidAccessKeyId", "The key does not exist.")), &regional,
         {false, "Connection failed: InvalidAccessKeyId: The key does not exist.", {}, {}}},
        {"service said nothing", std::unexpected(Error::service(400, "", "")), &regional,
         {false, "Connection failed: Unknown: No message", {}, {}}},
        {"time-out", std::unexpected(Error(Error::Kind::Timeout, "slow")), &regional,
         {false, "Connection failed: Unknown: No message", {}, {}}},
        {"unreadable answer", std::unexpected(Error(Error::Kind::Response, "bad XML")), &regional,
         {false, "Connection failed: Unknown: No message", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::profiles::connection_result(c.listed, *c.profile), c.expected);
    }
    // cases[2] is the unreachable endpoint. Its empty region and count have to appear as null, not
    // be left out of the object.
    EXPECT_EQ(json::dump_compact(cases[2].expected.to_json()),
              R"({"success":false,"message":")" + unreachable + R"(","region":null,"bucket_count":null})");
}

TEST(ConnectionTest, ProfilesThePolicyRefusesAreAnsweredWithoutARequest) {
    Fixture f;
    f.open_profiles();
    const std::vector<std::pair<std::string, std::string>> cases{
        {profile_json("Work", R"("type":"Manual","access_key_id":"AK","secret_access_key":"S")"),
         "Configuration error: Profile \"Work\" uses AWS credentials from this computer, which this app does not "
         "support. Edit the profile to enter an access key and the storage endpoint, or delete it."},
        {profile_json("Lab", R"("type":"CustomEndpoint","endpoint_url":"ftp://host","access_key_id":"AK","secret_access_key":"S")"),
         "Configuration error: Profile \"Lab\" has an invalid endpoint \"ftp://host\". Enter the service address, for "
         "example https://s3.example.com or https://s3.example.com:9000."},
    };
    // A profile that parses but is refused still gets an answer: the call succeeds and carries
    // `success` false with the policy's text.
    for (const auto& [profile, message] : cases) {
        const auto answer = f.call("test_connection", "{\"profile\":" + profile + "}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, (commands::profiles::TestConnectionResult{false, message, {}, {}}.to_json()));
    }
    // Without a credential type there is no profile to test, so here the call itself is rejected.
    EXPECT_EQ(f.call("test_connection", R"({"profile":{"name":"x"}})").error(),
              json::Ordered("invalid args `profile` for command `test_connection`: missing field `credential_type`"));
    // Nothing was stored.
    EXPECT_EQ(f.call("list_profiles", "{}").value(), json::Ordered::array());
}
