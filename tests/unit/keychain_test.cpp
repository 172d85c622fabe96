/*
 * Tests where KeychainStorage keeps secrets: in the system keychain, or in a plain secrets.json in
 * the data folder when the keychain is switched off or refuses. A fake backend plays the keychain,
 * and the tests look at its items and at the file's exact text. Reading goes to the file first,
 * then to the current keychain service, then to the earlier one. A secret must therefore not
 * linger in the file once the keychain has a newer one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "credentials/keychain.hpp"
#include "fake_secret_backend.hpp"
#include "test_support.hpp"

using credentials::keychain::KeychainStorage;
using test::FakeSecretBackend;

namespace {

// Gives each test a fresh folder, an empty backend and a store that may use the keychain. The
// member order matters: store is built from dir and backend, so they have to be declared before
// it.
struct KeychainTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<FakeSecretBackend> backend = std::make_shared<FakeSecretBackend>();
    KeychainStorage store{"kel-data", dir.path(), false, backend};

    std::string secrets_file() { return test::read_file(dir / "secrets.json"); }
};

}  // namespace

TEST_F(KeychainTest, PortableModeUsesOnlyTheFile) {
    KeychainStorage portable("kel-data", dir.path(), true, backend);
    ASSERT_TRUE(portable.store("item", "s3cret"));
    EXPECT_EQ(portable.get("item").value(), "s3cret");
    EXPECT_NE(secrets_file().find("\"item\": \"s3cret\""), std::string::npos);
    ASSERT_TRUE(portable.remove("item"));
    EXPECT_EQ(portable.get("item").error().display(), "Keychain error: Secret not found in fallback storage");
    EXPECT_TRUE(backend->items.empty());
    // In portable mode the keychain is not even read, so the system has no reason to prompt the
    // user.
    EXPECT_EQ(backend->reads, 0);
}

TEST_F(KeychainTest, StoreReachesTheKeychainAndClearsTheFile) {
    test::write_file(dir / "secrets.json", R"({"secrets":{"item":"old","other":"kept"}})");
    ASSERT_TRUE(store.store("item", "new"));
    EXPECT_EQ(backend->items.at(FakeSecretBackend::current("item")), "new");
    // The old copy of the item must leave the file, because get() reads the file first and would
    // go on answering "old". Unrelated entries stay.
    EXPECT_EQ(secrets_file(), "{\n  \"secrets\": {\n    \"other\": \"kept\"\n  }\n}");
    EXPECT_EQ(store.get("item").value(), "new");

    std::filesystem::remove(dir / "secrets.json");
    ASSERT_TRUE(store.store("fresh", "x"));
    // A store that reaches the keychain writes the file even when there was none and nothing had
    // to be dropped.
    EXPECT_EQ(secrets_file(), "{\n  \"secrets\": {}\n}");
}

TEST_F(KeychainTest, FileIsConsultedBeforeTheKeychain) {
    backend->items[FakeSecretBackend::current("item")] = "from-keychain";
    test::write_file(dir / "secrets.json", R"({"secrets":{"item":"from-file"}})");
    EXPECT_EQ(store.get("item").value(), "from-file");
    EXPECT_EQ(backend->reads, 0);
}

TEST_F(KeychainTest, RefusedWriteFallsBackToTheFile) {
    backend->fail_writes = true;
    ASSERT_TRUE(store.store("item", "s"));
    EXPECT_NE(secrets_file().find("\"item\": \"s\""), std::string::npos);
    // Reads are made to fail as well, which shows that the secret comes from the file and not from
    // the keychain.
    backend->fail_reads = true;
    EXPECT_EQ(store.get("item").value(), "s");
}

TEST_F(KeychainTest, TellsWhereANewSecretIsKept) {
    using credentials::keychain::Kept;
    struct Case {
        const char* store;
        bool file_only, fail_reads, fail_writes;
        Kept kept;
    };
    // A look-up of a missing item answers "not found" in a keyring that cannot take one.
    for (const auto& c : {Case{"working", false, false, false, Kept::keychain},
                          Case{"portable", true, false, false, Kept::file},
                          Case{"answers look-ups, takes no item", false, false, true, Kept::file},
                          Case{"answers nothing", false, true, true, Kept::file}}) {
        SCOPED_TRACE(c.store);
        // The backend is shared by the rounds, so both flags are set anew each time.
        backend->fail_reads = c.fail_reads;
        backend->fail_writes = c.fail_writes;
        KeychainStorage keychain("kel-data", dir.path(), c.file_only, backend);
        // The forecast and the actual store have to agree, since the first tells the user
        // beforehand where a secret will end up.
        EXPECT_EQ(keychain.keeps_secrets_in_file(), c.kept == Kept::file);
        EXPECT_EQ(keychain.store("item", "s").value(), c.kept);
    }
    EXPECT_EQ(store.fallback_path(), dir / "secrets.json");
}

TEST_F(KeychainTest, EarlierItemMovesToTheCurrentService) {
    backend->items[FakeSecretBackend::legacy("item")] = "old";
    EXPECT_EQ(store.get("item").value(), "old");
    EXPECT_EQ(backend->items.at(FakeSecretBackend::current("item")), "old");
    EXPECT_FALSE(backend->items.contains(FakeSecretBackend::legacy("item")));
    // After the move a single keychain read is enough; a second one would mean that the earlier
    // service is still being asked.
    backend->reads = 0;
    EXPECT_EQ(store.get("item").value(), "old");
    EXPECT_EQ(backend->reads, 1);
}

TEST_F(KeychainTest, MigrationRefusedByTheKeychainGoesToTheFile) {
    backend->items[FakeSecretBackend::legacy("item")] = "old";
    backend->fail_writes = true;
    EXPECT_EQ(store.get("item").value(), "old");
    // When the keychain takes no new item, the earlier one is left in place and a copy goes to the
    // file, so the secret is never without a home.
    EXPECT_TRUE(backend->items.contains(FakeSecretBackend::legacy("item")));
    EXPECT_NE(secrets_file().find("\"item\": \"old\""), std::string::npos);
}

TEST_F(KeychainTest, DamagedFileFailsEveryOperationThatReachesIt) {
    // Three kinds of damage: text that is no JSON, a duplicate key, and "secrets" holding an array
    // instead of an object.
    for (const char* text : {"not json", R"({"secrets":{"a":"1","a":"2"}})", R"({"secrets":[]})"}) {
        SCOPED_TRACE(text);
        // Put back on each round, because the remove() below deletes the keychain item before it
        // fails on the file.
        backend->items[FakeSecretBackend::current("item")] = "s";
        test::write_file(dir / "secrets.json", text);
        const auto got = store.get("item");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().display().starts_with("Serialization error: Failed to parse fallback secrets store: "));
        EXPECT_FALSE(store.exists("item"));
        EXPECT_FALSE(store.remove("item"));
        // Damaged content is left exactly as it was, so nothing that could still be recovered by
        // hand is overwritten.
        EXPECT_EQ(secrets_file(), text);
    }
    // The keychain item went before the file was reached.
    EXPECT_FALSE(backend->items.contains(FakeSecretBackend::current("item")));
    backend->items[FakeSecretBackend::current("item")] = "s";
    test::write_file(dir / "secrets.json", " \n\n ");
    // A blank file does not hide an item that the keychain can supply; the complaint comes only
    // when the secret is found nowhere.
    EXPECT_EQ(store.get("item").value(), "s");
    // No written file is blank: a secret asked of one was lost with it, which is no missing item.
    EXPECT_EQ(store.get("other").error().display(),
              "Serialization error: Failed to parse fallback secrets store: the file is empty");
    ASSERT_TRUE(store.remove("other")) << "a blank file holds nothing that a write could lose";
    // The remove() above has written a proper empty store, so a missing item is again reported as
    // plainly not found.
    EXPECT_EQ(store.get("other").error().display(), "Keychain error: Secret not found in fallback storage");
}

TEST_F(KeychainTest, DamagedFileErrorShowsNoPartOfASecret) {
    // The text breaks off inside the secret after 33 characters, hence column 34. The message may
    // give the position and the reason but must not quote what was read.
    test::write_file(dir / "secrets.json", R"({"secrets":{"item":"wJalrXUtnFEMI)");
    const auto got = store.get("item");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "Serialization error: Failed to parse fallback secrets store: parse error at line 1, column 34: syntax "
              "error while parsing value - invalid string: missing closing quote");
}

TEST_F(KeychainTest, DeleteRules) {
    // A name that exists nowhere: success, and the file is written.
    ASSERT_TRUE(store.remove("missing"));
    EXPECT_EQ(secrets_file(), "{\n  \"secrets\": {}\n}");

    backend->items[FakeSecretBackend::current("item")] = "s";
    backend->items[FakeSecretBackend::legacy("item")] = "old";
    // Deleting has to clear both services; if the earlier item stayed, the next get() would bring
    // the secret back.
    ASSERT_TRUE(store.remove("item"));
    EXPECT_TRUE(backend->items.empty());

    // Any other keychain failure is answered, but the file's copy is gone already:
    // without a secure store, a deleted profile's secret must not stay on disk.
    test::write_file(dir / "secrets.json", R"({"secrets":{"item":"s","other":"kept"}})");
    backend->fail_removes = true;
    EXPECT_EQ(store.remove("item").error().display(), "Keychain error: delete refused");
    EXPECT_EQ(secrets_file(), "{\n  \"secrets\": {\n    \"other\": \"kept\"\n  }\n}");
}

TEST_F(KeychainTest, SecretWithNulIsRefused) {
    // Checked in both modes, since the refusal must come before either place is touched: no
    // keychain item and no file may result.
    for (bool file_only : {false, true}) {
        KeychainStorage target("kel-data", dir.path(), file_only, backend);
        EXPECT_EQ(target.store("item", std::string("ab\0cd", 5)).error().display(),
                  "Keychain error: A secret must not contain a NUL character.");
    }
    EXPECT_TRUE(backend->items.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));
}

TEST_F(KeychainTest, PruneDropsOnlyWhatItIsAskedTo) {
    test::write_file(dir / "secrets.json", R"({"secrets":{"a":"1","b":"2","c":"3"}})");
    // The predicate answers true for names to drop. Of a, b and c only b is spared, so the count
    // returned is 2.
    EXPECT_EQ(store.prune_fallback([](std::string_view name) { return name != "b"; }).value(), 2u);
    EXPECT_EQ(secrets_file(), "{\n  \"secrets\": {\n    \"b\": \"2\"\n  }\n}");
    EXPECT_EQ(store.prune_fallback([](std::string_view) { return false; }).value(), 0u);
}

TEST_F(KeychainTest, ConcurrentFileChangesAreNotLost) {
    // Two stores on one data directory, as the profile manager and the backup
    // plans have; every change must survive.
    KeychainStorage first("kel-data", dir.path(), true, backend);
    KeychainStorage second("kel-data", dir.path(), true, backend);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Threads 0 and 2 share one store, 1 and 3 the other, so the changes compete both
            // within one object and between two objects on the same file.
            auto& store = t % 2 == 0 ? first : second;
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.store("item-" + std::to_string(t) + "-" + std::to_string(i), "s"));
        });
    }
    for (auto& writer : writers) writer.join();
    // All 40 names are looked up through the first store, so it must also see what was written
    // through the second. An unguarded read, change and write of the file would drop some of them.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(first.exists("item-" + std::to_string(t) + "-" + std::to_string(i)));
}
