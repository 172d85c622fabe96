/*
 * Exercises the profile manager on a real temporary folder with a fake secret store, through the
 * functions that add, update, delete and activate profiles. Profile data goes to `profiles.json`
 * and the secret goes to the secret store under the profile's `secret_ref`, so one change touches
 * two stores that must not drift apart. When a save fails, both have to end up as they were; when
 * only the removal of an old secret fails, its reference is kept and tried again at the next
 * start. Some tests open another manager on the same folder to stand for that restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/profiles.hpp"
#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"
#include "test_support.hpp"

using namespace credentials::manager;
namespace cmd = commands::profiles;
using test::FakeSecretBackend;

namespace {

Profile custom(std::string name, std::string secret = "secret") {
    Profile profile;
    profile.name = std::move(name);
    profile.credential_type = CustomEndpoint{"https://s3.example.com", "AK", std::move(secret)};
    return profile;
}

// Builds one `"id":{...}` entry without outer braces, so callers can join several with commas. The
// id appears only as the key, not inside the entry, and the entry carries no secret.
std::string stored(std::string_view id, std::string_view name, bool is_default, std::string_view type = "Environment") {
    return "\"" + std::string(id) + "\":{\"name\":\"" + std::string(name) + "\",\"credential_type\":{\"type\":\"" +
           std::string(type) + "\"},\"is_default\":" + (is_default ? "true" : "false") + "}";
}

struct ProfileManagerTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<FakeSecretBackend> backend = std::make_shared<FakeSecretBackend>();

    // A new manager over the same folder and backend acts as a restart; `value()` throws if
    // opening fails, which fails the test.
    ProfileManager open() { return ProfileManager::create(dir.path(), false, backend).value(); }
    std::string profiles_file() { return test::read_file(dir / "profiles.json"); }
    std::size_t invalid_copies() {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("profiles.invalid-")) ++count;
        return count;
    }
};

}  // namespace

TEST_F(ProfileManagerTest, LoadingChoosesOneActiveProfile) {
    struct Case {
        std::string text;
        std::string active;
    };
    // With no active id and no default flag, the lowest id wins: "a", although "b" comes first in
    // the text. An active id that matches no profile gives way to the one flagged default. A valid
    // active id beats the flags, even when two other profiles both claim the default.
    const Case cases[] = {
        {"{\"profiles\":{" + stored("b", "B", false) + "," + stored("a", "A", false) + "}}", "a"},
        {"{\"profiles\":{" + stored("a", "A", false) + "," + stored("b", "B", true) + "},\"active_profile_id\":\"gone\"}",
         "b"},
        {"{\"profiles\":{" + stored("a", "A", true) + "," + stored("b", "B", true) + "," + stored("c", "C", false) +
             "},\"active_profile_id\":\"c\"}",
         "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(dir / "profiles.json", c.text);
        const auto manager = open();
        EXPECT_EQ(manager.data.active_profile_id, c.active);
        // Flags are rewritten to agree with the choice, so in the last case "a" and "b" lose
        // theirs and "c" gains one.
        for (const auto& [id, profile] : manager.data.profiles) EXPECT_EQ(profile.is_default, id == c.active) << id;
    }
}

TEST_F(ProfileManagerTest, MissingIdsComeFromKeysOrNewUuids) {
    // The map stands here without the `profiles` wrapper and still loads. Key "k" becomes that
    // profile's id; the empty key cannot, so "B" gets a new 36-character UUID.
    test::write_file(dir / "profiles.json", "{" + stored("k", "A", false) + "," + stored("", "B", false) + "}");
    const auto manager = open();
    ASSERT_EQ(manager.data.profiles.size(), 2u);
    EXPECT_EQ(manager.data.profiles.at("k").id, "k");
    for (const auto& [id, profile] : manager.data.profiles) {
        EXPECT_EQ(id, profile.id);
        if (profile.name == "B") EXPECT_EQ(id.size(), 36u);
    }
}

TEST_F(ProfileManagerTest, UnreadableFileIsCopiedAsideAndKeptUntilTheNextCommit) {
    // These are unreadable in different ways: not JSON at all, a profile without its credential
    // type, and a key given twice, which a lenient parser would accept by keeping one of the
    // values.
    for (const char* text : {"not json {", R"({"profiles":{"a":{"name":"A"}}})", R"({"a":1,"a":2})"}) {
        SCOPED_TRACE(text);
        std::filesystem::remove_all(dir.path());
        test::write_file(dir / "profiles.json", text);
        auto manager = open();
        EXPECT_TRUE(manager.data.profiles.empty());
        EXPECT_EQ(profiles_file(), text);
        ASSERT_EQ(invalid_copies(), 1u);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (!entry.path().filename().string().starts_with("profiles.invalid-")) continue;
            EXPECT_EQ(test::read_file(entry.path()), text);
            // The name is the fixed text plus the 36 characters of a UUID, which keeps copies from
            // overwriting each other.
            EXPECT_EQ(entry.path().filename().string().size(), std::string("profiles.invalid-.json").size() + 36);
            struct stat info {};
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
    // A second start keeps a second copy rather than replacing the first.
    (void)open();
    EXPECT_EQ(invalid_copies(), 2u);
}

TEST_F(ProfileManagerTest, ListSortsByteWiseAndLookupsHydrate) {
    auto manager = open();
    for (const char* name : {"beta", "Zulu", "alpha"}) ASSERT_TRUE(cmd::add_profile_to(manager, custom(name)));
    std::vector<std::string> names;
    for (const auto& profile : manager.list_profiles()) {
        names.push_back(profile.name);
        EXPECT_EQ(*secret_of(profile.credential_type), "secret");
    }
    // Byte order puts capitals first: "Z" is 0x5A and "a" is 0x61, so "Zulu" leads.
    EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "alpha", "beta"}));
    EXPECT_EQ(manager.get_profile("nope").error().display(), "Profile not found: nope");

    // Read back from the file, profiles carry no secret until hydrated.
    auto reopened = open();
    const auto listed = reopened.list_profiles();
    EXPECT_EQ(*secret_of(listed[0].credential_type), "");
    EXPECT_EQ(*secret_of(reopened.get_profile(listed[0].id)->credential_type), "secret");
    EXPECT_EQ(*secret_of(reopened.get_active_profile().value()->credential_type), "secret");
}

TEST_F(ProfileManagerTest, AddProfile) {
    auto manager = open();
    // Having no active profile is a success holding nothing, not an error.
    EXPECT_EQ(manager.get_active_profile(), std::nullopt);
    const auto first = cmd::add_profile_to(manager, custom("A")).value();
    EXPECT_EQ(first.id.size(), 36u);
    ASSERT_TRUE(first.secret_ref);
    EXPECT_EQ(first.secret_ref->size(), 36u);
    EXPECT_TRUE(first.is_default);
    EXPECT_EQ(first.created_at, first.updated_at);
    EXPECT_EQ(backend->items.at(FakeSecretBackend::current(*first.secret_ref)), "secret");
    // The closing quote in the search matters: it finds the value "secret" but not a key such as
    // `secret_ref`.
    EXPECT_EQ(profiles_file().find("secret\""), std::string::npos);

    const auto second = cmd::add_profile_to(manager, custom("B")).value();
    EXPECT_FALSE(second.is_default);
    EXPECT_EQ(manager.get_active_profile().value()->id, first.id);

    // The clashes are tried one at a time: a known name with a fresh id, then a fresh name with a
    // known id. The message quotes whichever value clashed.
    auto same_name = custom("A");
    same_name.id = "new-id";
    EXPECT_EQ(cmd::add_profile_to(manager, same_name).error().display(), "Profile already exists: A");
    auto same_id = custom("C");
    same_id.id = first.id;
    EXPECT_EQ(cmd::add_profile_to(manager, same_id).error().display(), "Profile already exists: " + first.id);
    EXPECT_EQ(cmd::add_profile_to(manager, custom("D", "")).error().display(),
              "Invalid credentials: Enter a secret access key; the stored secret could not be read.");
    auto overrides = custom("E");
    overrides.public_urls.bucket_overrides[""] = "https://cdn.example.com";
    EXPECT_EQ(cmd::add_profile_to(manager, overrides).error().display(),
              "Configuration error: Enter a bucket name for each override.");
    EXPECT_EQ(manager.data.profiles.size(), 2u);
}

TEST_F(ProfileManagerTest, FailedCommitRestoresTheStoreAndDropsTheNewSecret) {
    auto manager = open();
    ASSERT_TRUE(cmd::add_profile_to(manager, custom("A")));
    // Copies of both stores, taken with one profile saved, are what each failed change has to
    // return to.
    const auto before = manager.data;
    const auto items = backend->items;
    // A folder in place of profiles.json makes every save fail.
    std::filesystem::remove(dir / "profiles.json");
    std::filesystem::create_directories(dir / "profiles.json" / "blocked");

    EXPECT_TRUE(cmd::add_profile_to(manager, custom("B")).error().display().starts_with("IO error: "));
    EXPECT_EQ(manager.data, before);
    // The new secret is stored under a new reference before the save fails; equal items show that
    // it was taken out again.
    EXPECT_EQ(backend->items, items);

    const auto id = before.active_profile_id.value();
    EXPECT_FALSE(cmd::update_profile_in(manager, id, custom("A2")));
    EXPECT_EQ(manager.data, before);
    EXPECT_EQ(backend->items, items);
    EXPECT_FALSE(cmd::delete_profile_from(manager, id));
    EXPECT_EQ(manager.data, before);
    // A failed delete must leave the old secret too, because the profile that needs it is still
    // there.
    EXPECT_EQ(backend->items, items);
}

TEST_F(ProfileManagerTest, SecretStoreFailingHalfwayChangesNothing) {
    auto manager = open();
    ASSERT_TRUE(cmd::add_profile_to(manager, custom("A")));
    const auto before = manager.data;
    // Keychain refuses and the fallback file cannot be written either.
    backend->fail_writes = true;
    std::filesystem::remove(dir / "secrets.json");
    std::filesystem::create_directories(dir / "secrets.json" / "blocked");
    EXPECT_FALSE(cmd::add_profile_to(manager, custom("B")));
    EXPECT_FALSE(cmd::update_profile_in(manager, *before.active_profile_id, custom("A", "changed")));
    EXPECT_EQ(manager.data, before);
    // Compares with a fresh load, so the file on disk is shown to be unchanged too, not just the
    // memory.
    EXPECT_EQ(manager.data.to_json(), open().data.to_json());
}

TEST_F(ProfileManagerTest, UpdateProfile) {
    auto manager = open();
    const auto a = cmd::add_profile_to(manager, custom("A", "kept")).value();
    ASSERT_TRUE(cmd::add_profile_to(manager, custom("B")));

    // The id, creation time and default flag set here must all be ignored in favour of the stored
    // profile's. The empty secret asks for the old one to be kept.
    auto edit = custom("A", "");
    edit.id = "other-id";
    edit.created_at = Timestamp{};
    edit.is_default = false;
    const auto updated = cmd::update_profile_in(manager, a.id, edit).value();
    EXPECT_EQ(updated.id, a.id);
    EXPECT_EQ(updated.created_at, a.created_at);
    EXPECT_NE(updated.updated_at, a.updated_at);
    EXPECT_NE(updated.cache_identity(), a.cache_identity());
    EXPECT_TRUE(updated.is_default);
    // An update gives the secret a new reference even when its value is unchanged: "kept" is
    // stored under the new one, and the item under the old one is removed.
    EXPECT_NE(updated.secret_ref, a.secret_ref);
    EXPECT_EQ(backend->items.at(FakeSecretBackend::current(*updated.secret_ref)), "kept");
    EXPECT_FALSE(backend->items.contains(FakeSecretBackend::current(*a.secret_ref)));
    EXPECT_TRUE(manager.data.pending_secret_deletions.empty());
    EXPECT_FALSE(manager.data.profiles.contains("other-id"));

    EXPECT_EQ(cmd::update_profile_in(manager, a.id, custom("B")).error().display(), "Profile already exists: B");
    EXPECT_EQ(cmd::update_profile_in(manager, "missing", custom("Z")).error().display(), "Profile not found: missing");

    // From a kind without a secret, an empty secret cannot be kept.
    test::write_file(dir / "profiles.json", "{" + stored("env", "Env", true) + "}");
    auto legacy = open();
    EXPECT_EQ(cmd::update_profile_in(legacy, "env", custom("Env", "")).error().display(),
              "Invalid credentials: Enter a secret access key; the stored secret could not be read.");
}

TEST_F(ProfileManagerTest, DeleteAndPendingSecretDeletions) {
    auto manager = open();
    const auto a = cmd::add_profile_to(manager, custom("A")).value();
    const auto b = cmd::add_profile_to(manager, custom("B")).value();
    ASSERT_TRUE(cmd::delete_profile_from(manager, a.id));
    // Deleting the active profile passes the role on to a remaining one; once the last is gone,
    // there is no active id.
    EXPECT_EQ(manager.data.active_profile_id, b.id);
    EXPECT_TRUE(manager.data.profiles.at(b.id).is_default);
    EXPECT_FALSE(backend->items.contains(FakeSecretBackend::current(*a.secret_ref)));
    EXPECT_EQ(cmd::delete_profile_from(manager, a.id).error().display(), "Profile not found: " + a.id);

    // A deletion the keychain refuses stays pending across restarts.
    backend->fail_removes = true;
    // The delete succeeds all the same; the reference is noted in the data so that the secret is
    // not forgotten.
    ASSERT_TRUE(cmd::delete_profile_from(manager, b.id));
    EXPECT_FALSE(manager.data.active_profile_id);
    EXPECT_EQ(manager.data.pending_secret_deletions, std::vector{*b.secret_ref});
    // Opening tries the noted deletions again. This one still fails, so the entry stays; once
    // `fail_removes` is cleared, the next start removes the item and empties the list.
    EXPECT_EQ(open().data.pending_secret_deletions, std::vector{*b.secret_ref});
    backend->fail_removes = false;
    EXPECT_TRUE(open().data.pending_secret_deletions.empty());
    EXPECT_TRUE(open().data.pending_secret_deletions.empty());
    EXPECT_TRUE(backend->items.empty());
}

TEST_F(ProfileManagerTest, LockedProfilesCannotBecomeActive) {
    test::write_file(dir / "profiles.json",
                     "{\"profiles\":{" + stored("aws", "Old AWS", true, "SharedConfig") +
                         ",\"ok\":{\"name\":\"Ok\",\"credential_type\":{\"type\":\"CustomEndpoint\",\"endpoint_url\":"
                         "\"s3.example.com\",\"access_key_id\":\"AK\"},\"is_default\":false}},"
                         "\"active_profile_id\":\"ok\"}");
    auto manager = open();
    // The type alone locks "aws". The endpoint without a scheme and the missing secret in "ok" do
    // not lock that profile.
    EXPECT_EQ(cmd::locked_profile_ids(manager), std::vector<std::string>{"aws"});
    const auto before = manager.data;
    EXPECT_EQ(cmd::set_active_profile_in(manager, "aws").error().display(),
              "Configuration error: Profile \"Old AWS\" uses AWS credentials from this computer, which this app does "
              "not support. Edit the profile to enter an access key and the storage endpoint, or delete it.");
    EXPECT_EQ(manager.data, before);
    EXPECT_EQ(cmd::set_active_profile_in(manager, "x").error().display(), "Profile not found: x");
    ASSERT_TRUE(cmd::set_active_profile_in(manager, "ok"));
}

TEST_F(ProfileManagerTest, StartDropsOnlyOrphanProfileSecrets) {
    // Without a secure store every secret lives in the fallback file.
    backend->fail_writes = true;
    backend->fail_removes = true;
    auto manager = open();
    const auto kept = cmd::add_profile_to(manager, custom("A")).value();
    const std::string orphan = util::uuid_v4();     // stored, then killed before the profiles file was saved
    const std::string pending = util::uuid_v4();    // an old item whose keychain deletion is pending
    const std::string other = "sync-connection-1";  // a secret of another purpose
    auto text = profiles_file();
    // 30 is the length of `"pending_secret_deletions": []`, so the whole empty list is swapped
    // out. The search depends on the spacing the manager writes; with other spacing `find` would
    // find nothing and `replace` would throw.
    text.replace(text.find("\"pending_secret_deletions\": []"), 30, "\"pending_secret_deletions\": [\"" + pending + "\"]");
    test::write_file(dir / "profiles.json", text);
    // Only the first of these four secrets belongs to a profile. The orphan and the other one are
    // both unreferenced, but profile secrets have UUID names and "sync-connection-1" is not one,
    // so it must stay.
    test::write_file(dir / "secrets.json", R"({"secrets":{")" + *kept.secret_ref + R"(":"s",")" + orphan + R"(":"x",")" +
                                              pending + R"(":"y",")" + other + R"(":"z"}})");
    (void)open();
    const auto secrets = test::read_file(dir / "secrets.json");
    EXPECT_NE(secrets.find(*kept.secret_ref), std::string::npos);
    EXPECT_EQ(secrets.find(orphan), std::string::npos);
    EXPECT_EQ(secrets.find(pending), std::string::npos);  // removed from the file at once; the keychain's stays pending
    EXPECT_NE(secrets.find(other), std::string::npos);

    // A profiles file that cannot be read keeps every secret: the user may still recover it.
    test::write_file(dir / "profiles.json", "not json {");
    test::write_file(dir / "secrets.json", R"({"secrets":{")" + orphan + R"(":"x"}})");
    (void)open();
    EXPECT_NE(test::read_file(dir / "secrets.json").find(orphan), std::string::npos);
}

TEST_F(ProfileManagerTest, ProfilesFileThatCannotBeReadIsAnError) {
    std::filesystem::create_directories(dir / "profiles.json");
    // Text that fails to parse opens as an empty manager, but a file that cannot be read at all
    // stops the opening, since its contents are unknown and could not be copied aside.
    const auto opened = ProfileManager::create(dir.path(), false, backend);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppError::Kind::IoError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "profiles.json"));
}
