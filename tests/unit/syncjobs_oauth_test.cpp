#include <gtest/gtest.h>

#include "fake_secret_backend.hpp"
#include "syncjobs/sign_in/oauth.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/rclone/sign_in.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace {

namespace oauth = syncjobs::oauth;
using oauth::Provider;

TEST(CloudSignIn, AuthorizeBlobs) {
    struct Row {
        Provider provider;
        bool read_only;
        const char* blob;
        const char* json;
    };
    const Row rows[] = {
        {Provider::google_drive, false, "eyJzY29wZSI6ImRyaXZlIn0", R"({"scope":"drive"})"},
        {Provider::google_drive, true, "eyJzY29wZSI6ImRyaXZlLnJlYWRvbmx5In0", R"({"scope":"drive.readonly"})"},
        {Provider::onedrive, true,
         "eyJhY2Nlc3Nfc2NvcGVzIjoiRmlsZXMuUmVhZCBGaWxlcy5SZWFkLkFsbCBTaXRlcy5SZWFkLkFsbCBvZmZsaW5lX2FjY2VzcyJ9",
         R"({"access_scopes":"Files.Read Files.Read.All Sites.Read.All offline_access"})"},
        {Provider::onedrive, false,
         "eyJhY2Nlc3Nfc2NvcGVzIjoiRmlsZXMuUmVhZCBGaWxlcy5SZWFkV3JpdGUgRmlsZXMuUmVhZC5BbGwgRmlsZXMuUmVhZFdyaXRlLkFsbCBT"
         "aXRlcy5SZWFkLkFsbCBvZmZsaW5lX2FjY2VzcyJ9",
         R"({"access_scopes":"Files.Read Files.ReadWrite Files.Read.All Files.ReadWrite.All Sites.Read.All offline_access"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const std::string blob = oauth::blob(row.provider, row.read_only);
        EXPECT_EQ(blob, row.blob);
        EXPECT_EQ(util::decode_base64_any(blob), std::optional<std::string>(row.json));
    }
}

TEST(CloudSignIn, TokenFromAuthorizeOutput) {
    const std::string record = R"({"access_token":"at?>","expiry":"x"})";
    // The same wrapper {"token":"<record>"}, URL-safe unpadded, URL-safe padded and standard padded.
    const std::string wrapped = "eyJ0b2tlbiI6IntcImFjY2Vzc190b2tlblwiOlwiYXQ_PlwiLFwiZXhwaXJ5XCI6XCJ4XCJ9In0";
    struct Row {
        const char* name;
        std::string output;
        std::optional<std::string> token;
    };
    const Row rows[] = {
        {"rclone's paste block", "Paste the following into your remote machine --->\n" + wrapped + "\n<---End paste\n",
         record},
        {"padded URL-safe", "--->" + wrapped + "=<---", record},
        {"standard alphabet", "---> eyJ0b2tlbiI6IntcImFjY2Vzc190b2tlblwiOlwiYXQ/PlwiLFwiZXhwaXJ5XCI6XCJ4XCJ9In0= <---",
         record},
        {"record between markers", "log line\n--->  " + record + "\n<---End paste\nmore", record},
        {"bare record, no markers", "  " + record + "\n", record},
        {"nested object written compactly", "--->eyJ0b2tlbiI6eyJhY2Nlc3NfdG9rZW4iOiJhIiwieiI6MX19<---",
         R"({"access_token":"a","z":1})"},
        {"record without access_token", R"(--->{"refresh_token":"r"}<---)", std::nullopt},
        {"token text not a record", "--->eyJ0b2tlbiI6ICJub3BlIn0=<---", std::nullopt},
        {"end marker before start", "<--- " + record + " --->", std::nullopt},
        {"not base64", "---> not*base64 <---", std::nullopt},
        {"nothing printed", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(oauth::parse_authorize_output(row.output), row.token);
    }
}

TEST(CloudSignIn, AccessTokenAndTexts) {
    EXPECT_EQ(oauth::access_token(R"({"access_token":"abc","token_type":"Bearer"})"), "abc");
    for (const char* bad : {"", "not json", "[1]", R"({"token":"abc"})", R"({"access_token":5})"}) {
        SCOPED_TRACE(bad);
        const auto token = oauth::access_token(bad);
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().display(), "The sign-in did not return an access token.");
    }

    const auto reply = json::Value::parse(R"({"owner":{"user":{"email":"a@b.c","id":7}},"value":[{"name":"Docs"}]})");
    EXPECT_EQ(oauth::text(reply, "/owner/user/email"), "a@b.c");
    EXPECT_EQ(oauth::text(reply, "/value/0/name"), "Docs");
    for (const char* nothing : {"/owner/user/id", "/owner/user", "/missing", "/value/9/name", "/value/x", "no slash"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(oauth::text(reply, nothing), "");
    }
}

TEST(CloudSignIn, ProviderReading) {
    struct Row {
        const char* json;
        std::optional<Provider> provider;
        const char* error;
    };
    const Row rows[] = {
        {R"("onedrive")", Provider::onedrive, ""},
        {R"("google_drive")", Provider::google_drive, ""},
        {R"({"onedrive":null})", Provider::onedrive, ""},
        {R"("drive")", std::nullopt, "unknown variant `drive`, expected one of `onedrive`, `google_drive`"},
        {R"({"dropbox":null})", std::nullopt, "unknown variant `dropbox`, expected one of `onedrive`, `google_drive`"},
        {R"({"onedrive":null,"google_drive":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({"onedrive":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {"5", std::nullopt, "invalid type: integer `5`, expected a provider name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const auto read = json::decode<Provider>(json::Value::parse(row.json));
        if (row.provider) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *row.provider);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, row.error);
        }
    }
}

TEST(CloudSignIn, OnlyRcloneLoopbackLinksAreOpened) {
    EXPECT_EQ(syncjobs::sign_in_link("Please go to the following link: http://127.0.0.1:53682/auth?state=Ab_9\n"),
              "http://127.0.0.1:53682/auth?state=Ab_9");
    EXPECT_EQ(syncjobs::sign_in_link("If your browser doesn't open automatically go to the following link: "
                                     "http://127.0.0.1:53682/auth?state=x"),
              "http://127.0.0.1:53682/auth?state=x");
    for (const char* other : {"Make sure your Redirect URL is set to \"http://localhost:53682/\" in your custom config.",
                              "Log in and authorize rclone for access\n",
                              "Please go to the following link: https://evil.example/auth"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(syncjobs::sign_in_link(other), std::nullopt);
    }
}

TEST(CloudSignIn, LoopbackOnlyStandsInForTheServices) {
    {
        test::ScopedEnv graph("KEL_GRAPH_API_URL", "http://127.0.0.1:8123");
        test::ScopedEnv drive("KEL_DRIVE_API_URL", "https://attacker.example");
        const auto hosts = oauth::ApiHosts::configured();
        EXPECT_EQ(hosts.graph, "http://127.0.0.1:8123");
        EXPECT_EQ(hosts.drive, "https://www.googleapis.com");
    }
    test::ScopedEnv graph("KEL_GRAPH_API_URL", "http://127.0.0.1:8123@evil.example");
    EXPECT_EQ(oauth::ApiHosts::configured().graph, "https://graph.microsoft.com");
}

TEST(CloudSignIn, PendingSignInsAndTheSlot) {
    test::TempDir dir;
    auto service = syncjobs::SyncService::open(dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    service->keep_sign_in("a", {"me@example.com", R"({"access_token":"t"})", Provider::onedrive, true});
    EXPECT_TRUE(service->find_sign_in("a"));
    const auto taken = service->take_sign_in("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->token, R"({"access_token":"t"})");
    EXPECT_FALSE(service->take_sign_in("a"));

    service->sign_in_lifetime = std::chrono::seconds(0);
    service->keep_sign_in("b", {"x", "{}", Provider::google_drive, false});
    EXPECT_FALSE(service->take_sign_in("b"));

    // A finishing earlier sign-in leaves the newer one's flag for the cancel command.
    const syncjobs::rclone::Cancel first, second;
    EXPECT_FALSE(service->take_sign_in_slot({first, {}}));
    const auto earlier = service->take_sign_in_slot({second, {}});
    ASSERT_TRUE(earlier);
    EXPECT_TRUE(earlier->cancel == first);
    service->release_sign_in_slot(first);
    service->cancel_sign_in();
    EXPECT_TRUE(second.is_cancelled());
}

}  // namespace
