/*
 * Checks how public links are built and when they are refused. The table test calls build directly
 * on profiles made by hand, while the command tests go through the app, where a profile must first
 * be added and made active. Both turn success and failure into plain text, so a link and an error
 * message can be compared the same way.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"
#include "transfer/public_url.hpp"
#include "transfer/web.hpp"

using credentials::manager::Profile;
using transfer::public_url::build;

namespace {

// With no region given, links fall back to us-east-1, as the table below shows.
Profile manual_profile(std::optional<std::string> region = std::nullopt) {
    Profile profile;
    profile.id = "p";
    profile.credential_type = credentials::manager::Manual{"AK", "S"};
    profile.region = std::move(region);
    return profile;
}

// `region` is the bucket's own region and wins over the one in the profile; nullopt leaves the
// choice to the profile.
std::string link(const Profile& profile, std::string_view bucket, const std::optional<std::string>& region,
                 std::string_view key) {
    auto built = build(profile, bucket, region, key);
    return built ? *built : built.error().display();
}

TEST(PublicLinks, BuildTable) {
    const Profile plain = manual_profile("eu-west-1");
    // Slashes stay as separators, while the blank, +, # and ? are percent-encoded. é is two bytes
    // in UTF-8, hence %C3%A9.
    EXPECT_EQ(link(plain, "b", std::nullopt, "a/b c+d#e?f/é"), "https://s3.eu-west-1.amazonaws.com/b/a/b%20c%2Bd%23e%3Ff/%C3%A9");
    // The passed region replaces eu-west-1, and a cn- region also changes the host's ending to
    // amazonaws.com.cn.
    EXPECT_EQ(link(plain, "b", "cn-north-1", "k"), "https://s3.cn-north-1.amazonaws.com.cn/b/k");
    // The empty segment in a//k must survive, since S3 treats a//k and a/k as different keys.
    EXPECT_EQ(link(manual_profile(), "b", std::nullopt, "a//k"), "https://s3.us-east-1.amazonaws.com/b/a//k");
    // An empty region is not the same as none: it is refused and does not fall back to the
    // profile's eu-west-1.
    for (const std::optional<std::string> region : {std::optional<std::string>(""), std::optional<std::string>("eu_west")})
        EXPECT_EQ(link(plain, "b", region, "k"), "Configuration error: Configure a public base URL for this region.");
    for (const char* key : {"", "dir/"})
        EXPECT_EQ(link(plain, "b", std::nullopt, key), "Configuration error: Choose files, not folders, to copy public URLs.");
    EXPECT_EQ(link(plain, "a/b", std::nullopt, "k"), "Configuration error: Choose files, not folders, to copy public URLs.");
    // URL clients resolve dot segments, so a link for a/../b would fetch b, another object.
    for (const char* key : {"a/../b", "..", "./k", "a/."})
        EXPECT_EQ(link(plain, "b", std::nullopt, key),
                  "Configuration error: Keys containing dot-only path segments cannot safely form public URLs.");

    Profile custom = manual_profile();
    // Outer blanks and trailing slashes are dropped, and an endpoint without a scheme gets https.
    custom.credential_type = credentials::manager::CustomEndpoint{"  minio.local:9000/// ", "AK", "S"};
    EXPECT_EQ(link(custom, "b", std::nullopt, "k"), "https://minio.local:9000/b/k");

    // The copy keeps its custom endpoint, so the next links show that base_url takes precedence
    // over it.
    Profile settings = custom;
    settings.public_urls.base_url = "https://cdn.example.com/files///";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "https://cdn.example.com/files/k");
    settings.public_urls.include_bucket = true;
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "https://cdn.example.com/files/b/k");
    // The override for b replaces the base URL entirely. include_bucket is still on, yet no /b/
    // appears in the path.
    settings.public_urls.bucket_overrides["b"] = "https://b.example.com";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "https://b.example.com/k");

    // A bad override is an error even though base_url is still valid; there is no falling back to
    // it.
    settings.public_urls.bucket_overrides["b"] = "https://b.example.com/?x";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "Configuration error: Public base URLs cannot contain a query or fragment.");
    settings.public_urls.bucket_overrides["b"] = "https://b.example.com/#";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "Configuration error: Public base URLs cannot contain a query or fragment.");
    settings.public_urls.bucket_overrides["b"] = "ftp://b.example.com/";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "Configuration error: Use HTTP or HTTPS without embedded credentials.");
    // The nameless entry does not concern bucket b, but it still stops the link: the overrides are
    // checked as a whole.
    settings.public_urls.bucket_overrides = {{"", "https://x.example.com"}};
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "Configuration error: Enter a bucket name for each override.");
    settings.public_urls.bucket_overrides.clear();
    // b0 to b100 make 101 entries, one too many. Erasing b0 leaves exactly 100, which is accepted,
    // and as none of them is named just "b" the base URL applies again.
    for (int i = 0; i < 101; ++i) settings.public_urls.bucket_overrides["b" + std::to_string(i)] = "https://x.example.com";
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "Configuration error: At most 100 bucket URL overrides are allowed.");
    settings.public_urls.bucket_overrides.erase("b0");
    EXPECT_EQ(link(settings, "b", std::nullopt, "k"), "https://cdn.example.com/files/b/k");
}

struct Fixture : test::AppFixture {
    std::string profile_id;
    Fixture() {
        // The profile state has to be in place before the first call, since add_profile and
        // set_active_profile work on it.
        app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(dir.path(), false, std::make_shared<test::FakeSecretBackend>())
                .value());
        auto added = call("add_profile", R"({"profile":{"name":"Lab","credential_type":{"type":"CustomEndpoint",
            "endpoint_url":"http://127.0.0.1:9","access_key_id":"AK","secret_access_key":"S"},"is_default":false}})");
        // The id is not part of the request, so it has to be taken from the answer.
        profile_id = added.value()["id"].get<std::string>();
        EXPECT_TRUE(call("set_active_profile", R"({"id":")" + profile_id + "\"}"));
    }
    // `extra` holds raw JSON members without a leading comma. The result is the dumped list of
    // links, or the error text.
    std::string urls(const std::string& extra) {
        auto answer = call("get_public_urls", R"({"bucket":"b","expectedProfileId":")" + profile_id + "\"," + extra + "}");
        return answer ? answer->dump() : answer.error().get<std::string>();
    }
};

TEST(PublicLinks, GetPublicUrlsCommand) {
    Fixture f;
    EXPECT_EQ(f.urls(R"("keys":["a b","x/y"])"), R"(["http://127.0.0.1:9/b/a%20b","http://127.0.0.1:9/b/x/y"])");
    // An override is the file's full link: it is used as given, trailing slash included, and no
    // key is added.
    EXPECT_EQ(f.urls(R"("keys":["a"],"overrides":{"a":"https://cdn.example.com/file/"})"), R"(["https://cdn.example.com/file/"])");
    // An empty override counts as none, so the link is built from the profile.
    EXPECT_EQ(f.urls(R"("keys":["a"],"overrides":{"a":""})"), R"(["http://127.0.0.1:9/b/a"])");
    EXPECT_EQ(f.urls(R"("keys":["a"],"overrides":{"b":"https://x.example.com"})"),
              "Configuration error: URL overrides must match selected files.");
    EXPECT_EQ(f.urls(R"("keys":[])"), "Configuration error: Select between 1 and 10,000 files.");
    EXPECT_EQ(f.urls(R"("keys":["dir/"])"), "Configuration error: Select between 1 and 10,000 files.");
    std::string many = R"("keys":[)";
    // k0 to k10000 are 10,001 keys, one above the limit.
    for (int i = 0; i < 10'001; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
    EXPECT_EQ(f.urls(many + "]"), "Configuration error: Select between 1 and 10,000 files.");
    // The expected id differs from the active profile's, so the command refuses instead of
    // building links from another profile than the caller meant.
    auto other = f.call("get_public_urls", R"({"bucket":"b","keys":["a"],"expectedProfileId":"other"})");
    EXPECT_EQ(other.error(), json::Ordered("Configuration error: The active profile changed. Copy or select the items again."));
}

TEST(PublicLinks, CheckPublicUrlRefusesLocalAddressesWithoutTheTestSeam) {
    Fixture f;
    // The profile's endpoint is a loopback address. Building a link to it works above, but
    // checking access to it is refused.
    auto checked = f.call("check_public_url", R"({"bucket":"b","key":"k","expectedProfileId":")" + f.profile_id + "\"}");
    EXPECT_EQ(checked.error(), json::Ordered("Configuration error: URL imports and access checks require a public "
                                             "internet address; private/local networks are blocked."));
    // An override gets no exemption: a private address given by hand ends in the same error.
    auto override_checked = f.call("check_public_url", R"({"bucket":"b","key":"k","urlOverride":"http://192.168.1.1/x",
        "expectedProfileId":")" + f.profile_id + "\"}");
    EXPECT_EQ(override_checked.error(), checked.error());
}

}  // namespace
