/*
 * Checks how syncjobs turns connections, folders and tokens into what rclone takes: remote paths,
 * environment variables and configuration text. Tests on the ConnectionRemotes fixture go through
 * build(), which needs the engine from SetUp() and names the remote dst. SMB, SFTP, FTPS and
 * WebDAV options come back in env, while the cloud drives come back as text in config. The last
 * test is apart from this and covers reading a restore request and its point in time.
 */
#include <gtest/gtest.h>

#include "syncjobs/plans/connection_input.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs_support.hpp"
#include "test_support.hpp"

namespace {

using namespace syncjobs;

// Keeps the stored order, so a comparison with a list checks the order of the options as well as
// their presence.
std::vector<std::string> keys(const remotes::RemoteConfig& config) {
    std::vector<std::string> out;
    for (const auto& [name, value] : config.env) out.push_back(name);
    return out;
}

std::string value(const remotes::RemoteConfig& config, std::string_view name) {
    for (const auto& [key, text] : config.env)
        if (key == name) return text;
    // A marker instead of an empty string keeps a missing option apart from one set to nothing.
    return "<unset>";
}

TEST(RemotePaths, PlacesAndJoins) {
    // A connection folder loses its leading slashes, since it is relative to the remote. A local
    // folder ignores the remote name and stays as given, trailing slash included.
    EXPECT_EQ(remotes::place_path("dst", model::Place{model::ConnectionFolder{"c", "///a/b"}}), "dst:a/b");
    EXPECT_EQ(remotes::place_path("dst", model::Place{model::ConnectionFolder{"c", ""}}), "dst:");
    EXPECT_EQ(remotes::place_path("src", model::Place{model::LocalFolder{"/home/a b/"}}), "/home/a b/");
    // The prefix is trimmed at both ends, and one that is just a slash adds nothing after the
    // bucket.
    EXPECT_EQ(remotes::storage_path("dst", {"p", "bucket", "/photos/"}), "dst:bucket/photos");
    EXPECT_EQ(remotes::storage_path("dst", {"p", "bucket", "/"}), "dst:bucket");
    // A slash goes in unless the base already ends in a colon or a slash. An empty base therefore
    // gives an absolute path.
    EXPECT_EQ(remotes::join("dst:", "x"), "dst:x");
    EXPECT_EQ(remotes::join("dst:a/", "x"), "dst:a/x");
    EXPECT_EQ(remotes::join("dst:a", "x"), "dst:a/x");
    EXPECT_EQ(remotes::join("", "x"), "/x");
}

// refreshed_token() looks up the token in the named section and returns it if it is JSON and
// differs from the old one. Space around the old token does not count as a change, and a missing
// section gives no token.
TEST(RemoteTokens, OnlyAChangedJsonTokenIsRefreshed) {
    const std::string config = "[dst]\ntype = onedrive\ntoken = {\"access_token\":\"b\"}\n";
    EXPECT_EQ(remotes::refreshed_token(config, "dst", "{\"access_token\":\"a\"}"), "{\"access_token\":\"b\"}");
    EXPECT_FALSE(remotes::refreshed_token(config, "dst", " {\"access_token\":\"b\"}\n"));
    EXPECT_FALSE(remotes::refreshed_token("[dst]\ntoken = plain\n", "dst", "{}"));
    EXPECT_FALSE(remotes::refreshed_token(config, "src", "{}"));
    remotes::RemoteConfig first;
    first.set("src", "type", "local");
    remotes::RemoteConfig second;
    second.config = "[dst]\ntype = drive";
    auto merged = remotes::RemoteConfig::merge(std::move(first), std::move(second));
    EXPECT_EQ(keys(merged), std::vector<std::string>{"RCLONE_CONFIG_SRC_TYPE"});
    // The merge ends the text with a line break, so that a section added later would start on its
    // own line. Two empty configurations stay empty.
    EXPECT_EQ(merged.config, "[dst]\ntype = drive\n");
    EXPECT_EQ(remotes::RemoteConfig::merge({}, {}).config, "");
}

class ConnectionRemotes : public ::testing::Test {
protected:
    void SetUp() override {
        auto found = rclone::Engine::available(dir / "data");
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests can
        // dereference engine without checking it.
        ASSERT_TRUE(found) << found.error().display();
        engine.emplace(*found);
    }
    // No secret and an empty secret are different inputs here, and both occur in the tests.
    AppResult<remotes::RemoteConfig> build(model::ConnectionKind kind, std::optional<std::string> secret) {
        model::Connection connection{.id = "c1", .name = "n", .kind = std::move(kind)};
        return remotes::connection_remote("dst", *engine, connection, secret);
    }
    // Declared before engine so that it is destroyed after it: the engine was set up on a path
    // inside this directory.
    test::TempDir dir;
    std::optional<rclone::Engine> engine;
};

TEST_F(ConnectionRemotes, OptionsPerKind) {
    struct Case {
        std::string name;
        model::ConnectionKind kind;
        std::optional<std::string> secret;
        std::vector<std::string> keys;
    };
    // Empty or blank optional fields must leave their option out instead of setting it to nothing:
    // the user "  " gives no USER. With an SFTP key file the secret becomes KEY_FILE_PASS, not
    // PASS. The FTPS flag picks between TLS and EXPLICIT_TLS. A password of one space is kept, as
    // it may be a real one.
    const std::vector<Case> cases{
        {"smb with a user, no domain", {model::Smb{" h ", 445, "u", ""}}, "pw",
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
          "RCLONE_CONFIG_DST_PASS"}},
        {"smb with blank user and no password", {model::Smb{"h", 445, "  ", ""}}, "",
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT"}},
        {"sftp with a key file, no pass phrase", {model::Sftp{"h", 22, "u", "/k", std::nullopt}}, std::nullopt,
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
          "RCLONE_CONFIG_DST_KEY_FILE", "RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE"}},
        {"sftp with a key file and pass phrase", {model::Sftp{"h", 22, "u", "/k", std::nullopt}}, "pp",
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
          "RCLONE_CONFIG_DST_KEY_FILE", "RCLONE_CONFIG_DST_KEY_FILE_PASS", "RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE"}},
        {"ftps explicit", {model::Ftps{"h", 21, "u", false}}, std::nullopt,
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
          "RCLONE_CONFIG_DST_EXPLICIT_TLS", "RCLONE_CONFIG_DST_DISABLE_TLS13"}},
        {"ftps implicit", {model::Ftps{"h", 990, "u", true}}, "pw",
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_HOST", "RCLONE_CONFIG_DST_PORT", "RCLONE_CONFIG_DST_USER",
          "RCLONE_CONFIG_DST_TLS", "RCLONE_CONFIG_DST_DISABLE_TLS13", "RCLONE_CONFIG_DST_PASS"}},
        {"webdav, a blank password counts", {model::WebDav{"https://h/dav", "other", ""}}, " ",
         {"RCLONE_CONFIG_DST_TYPE", "RCLONE_CONFIG_DST_URL", "RCLONE_CONFIG_DST_VENDOR", "RCLONE_CONFIG_DST_PASS"}},
    };
    for (const auto& c : cases) {
        auto built = build(c.kind, c.secret);
        ASSERT_TRUE(built) << c.name << ": " << built.error().display();
        EXPECT_EQ(keys(*built), c.keys) << c.name;
        EXPECT_TRUE(built->config.empty()) << c.name;
    }
    // The spaces around the host are dropped. The password must not appear as typed, because
    // rclone expects this option in its obscured form.
    auto smb = build({model::Smb{" h ", 445, "u", ""}}, "pw");
    EXPECT_EQ(value(*smb, "RCLONE_CONFIG_DST_HOST"), "h");
    EXPECT_NE(value(*smb, "RCLONE_CONFIG_DST_PASS"), "pw");
}

TEST_F(ConnectionRemotes, SftpKnownHostsAreTheSavedKeys) {
    const std::string saved = "[127.0.0.1]:2222 ssh-ed25519 AAAAkey\n";
    // Lives outside the block so that the path can still be checked once the configuration is
    // gone.
    std::filesystem::path file;
    {
        auto built = build({model::Sftp{"h", 22, "u", std::nullopt, saved}}, "pw");
        ASSERT_TRUE(built);
        file = value(*built, "RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE");
        EXPECT_EQ(test::read_file(file), saved);
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Saved keys made of blanks must read back as empty text, not as the two spaces and the
        // line break.
        auto none = build({model::Sftp{"h", 22, "u", std::nullopt, "  \n"}}, "pw");
        EXPECT_EQ(test::read_file(value(*none, "RCLONE_CONFIG_DST_KNOWN_HOSTS_FILE")), "");
    }
    // The file goes away with the configuration that names it, so built has to outlive any rclone
    // run that uses it.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Without a key file an empty password is an error, whereas the key file cases above also work
    // without a secret.
    EXPECT_EQ(build({model::Sftp{"h", 22, "u", std::nullopt, saved}}, "").error().display(),
              "The connection's password is missing. Edit the connection and enter it.");
}

TEST_F(ConnectionRemotes, CloudDrivesAreConfigurationText) {
    // Line breaks in the id and the token turn into spaces: "id\n1" becomes "id 1". A raw one
    // would end the value and let the rest be read as another line of the section.
    auto drive = build({model::OneDrive{"a", "id\n1", "business", "Docs", true}}, "{\"t\":\n1}");
    ASSERT_TRUE(drive);
    // rclone saves a renewed token in its configuration file, and refreshed_token() reads it from
    // text of this form.
    EXPECT_TRUE(drive->env.empty());
    EXPECT_EQ(drive->config,
              "[dst]\ntype = onedrive\ntoken = {\"t\": 1}\ndrive_id = id 1\ndrive_type = business\n"
              "access_scopes = Files.Read Files.Read.All Sites.Read.All offline_access\n");
    auto google = build({model::GoogleDrive{"a", std::string(), std::nullopt, false}}, "{}");
    EXPECT_EQ(google->config, "[dst]\ntype = drive\nscope = drive\ntoken = {}\n");
    // A missing secret and an empty one both ask for a new sign-in, in words that name the
    // service.
    EXPECT_EQ(build({model::OneDrive{}}, std::nullopt).error().display(),
              "Sign in to OneDrive again: the saved sign-in is missing.");
    EXPECT_EQ(build({model::GoogleDrive{}}, "").error().display(),
              "Sign in to Google Drive again: the saved sign-in is missing.");
}

}  // namespace

namespace {

TEST(RestoreRequests, ReadingAndMoments) {
    // The unknown field "extra" is ignored, a missing prefix becomes empty and a missing time
    // stays unset. The target has no default, so leaving it out is an error that names the field.
    auto request = test::read_json<syncjobs::RestoreRequest>(
        R"({"profile_id":"p","bucket":"b","target":{"kind":"local","path":"/r"},"extra":1})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->prefix, "");
    EXPECT_FALSE(request->at);
    EXPECT_EQ(test::read_json<syncjobs::RestoreRequest>(R"({"profile_id":"p","bucket":"b"})").error().message,
              "missing field `target`");
    // Moments are converted to UTC: 10:00 at +02:00 is 08:00Z. A space or a small t may separate
    // date and time, and the fraction .9 is cut off, not rounded up.
    EXPECT_EQ(syncjobs::restore_moment("2024-05-01 10:00:00+02:00"), "2024-05-01T08:00:00Z");
    EXPECT_EQ(syncjobs::restore_moment("2024-05-01t08:00:00.9Z"), "2024-05-01T08:00:00Z");
    EXPECT_FALSE(syncjobs::restore_moment("yesterday"));
    // Without an offset the text does not name one moment, so it is refused and not taken as UTC
    // or local time.
    EXPECT_FALSE(syncjobs::restore_moment("2024-05-01T08:00:00"));
}

}  // namespace
