/*
 * Pins the values derived from a user key and the key file that carries it. Known keys must give
 * fixed fingerprints and passwords, so a change in derivation shows up as a failed comparison.
 * Files are built by KeyFile::create, turned into text and read back by KeyFile::parse. For the
 * reading checks, a valid file is altered through a JSON edit and parse must either accept it or
 * return the exact message expected.
 */
#include <gtest/gtest.h>

#include <functional>

#include "syncjobs/plans/keys.hpp"
#include "util/json.hpp"

using namespace syncjobs::keys;

namespace {

constexpr std::string_view zero_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view letters_key = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

constexpr std::string_view not_key_file = "This is not an K-EL Secure Data key file.";
constexpr std::string_view newer = "This key file was made by a newer version of K-EL Secure Data. Update the app.";
constexpr std::string_view damaged = "The key file is damaged: its key does not match its fingerprint.";
constexpr std::string_view no_bucket = "The key file does not name a bucket.";

KeyFileRepository bucket_folder() { return KeyFileRepository{.endpoint = "https://s3.example", .bucket = "b", .prefix = "p/"}; }

// A valid storage key file as JSON, changed by edit.
std::string key_file_with(const std::function<void(json::Value&)>& edit) {
    // The text is parsed, edited and dumped again, so an edit touches only the keys it names.
    // Changing "key" alone therefore leaves the old fingerprint in place, and the two no longer
    // match.
    auto value = json::parse_strict(KeyFile::create("Backup", bucket_folder(), std::string(letters_key)).to_text()).value();
    edit(value);
    return json::dump_compact(value);
}

}  // namespace

TEST(BackupKeys, FingerprintAndPasswordOfKnownKeys) {
    // Worked out independently: SHA-256 and HMAC-SHA-256 over the label, a zero byte and the key.
    EXPECT_EQ(fingerprint(zero_key), "A232-A332-F83D");
    EXPECT_EQ(fingerprint(letters_key), "B730-4975-FAEB");
    EXPECT_EQ(repository_password(zero_key), "NWjuuCCJn6SD-k4nLDLAhHr1iFS0evrg02yygNsvuJ2");
    EXPECT_EQ(repository_password(letters_key), "XyAaMd7REtFP0uEg4P70shdHACx_cEGCz0pkb9fYjrQ");
    // Surrounding white space is stripped before hashing, so a key pasted with a line break gives
    // the same fingerprint and password.
    EXPECT_EQ(fingerprint(" \n" + std::string(letters_key) + "\r\n"), fingerprint(letters_key));
    EXPECT_EQ(repository_password("\t" + std::string(letters_key) + " "), repository_password(letters_key));
    // Only the first byte is 1; the other 31 are zero-initialised. The password must depend on
    // this argument as well as on the user key.
    const std::array<unsigned char, 32> other{1};
    EXPECT_NE(repository_password_with(other, letters_key), repository_password(letters_key));

    auto key = new_user_key();
    ASSERT_TRUE(key);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(key->size(), 43u);
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(*key, *new_user_key());
    // A generated key has to pass the same form checks that parse applies to any key file.
    EXPECT_TRUE(KeyFile::parse(KeyFile::create("n", bucket_folder(), *key).to_text()));
}

TEST(BackupKeys, WrittenFormLeavesOutEmptyPlaceKeys) {
    auto file = KeyFile::create("Backup", bucket_folder(), std::string(letters_key));
    file.created_at = "2025-01-02T03:04:05Z";
    const auto text = file.to_text();
    EXPECT_TRUE(text.starts_with("{\n  \"format\": \"kel-data-backup-key\",\n  \"version\": 1,\n  \"name\": \"Backup\",\n"
                                 "  \"repository\": {\n    \"endpoint\": \"https://s3.example\",\n    \"bucket\": \"b\",\n"
                                 "    \"prefix\": \"p/\"\n  },\n"));
    EXPECT_TRUE(text.ends_with("\"\n}\n"));
    EXPECT_EQ(KeyFile::parse(text), file);

    const auto local = KeyFile::create("Disk", KeyFileRepository{.kind = "local", .path = "/mnt/backup"}, std::string(zero_key));
    const auto value = json::parse_strict(local.to_text()).value();
    // Compared after a parse, so the keys stand in alphabetical order here, while the storage text
    // above has endpoint before bucket. A local place does write its empty bucket, endpoint and
    // prefix.
    EXPECT_EQ(json::dump_compact(value.at("repository")),
              R"({"bucket":"","endpoint":"","kind":"local","path":"/mnt/backup","prefix":""})");
    EXPECT_EQ(local.to_text().find("server"), std::string::npos);
    // create fills in the time itself; 20 is the length of a form such as 2025-01-02T03:04:05Z.
    EXPECT_EQ(local.created_at.size(), 20u);
    EXPECT_EQ(local.note.size(), 281u);
}

TEST(BackupKeys, ReadingChecksInOrder) {
    struct Case {
        std::string label;
        std::string text;
        std::string_view error;  // empty: accepted
    };
    const auto set = [](std::string key, json::Value value) {
        return key_file_with([=](json::Value& file) { file[key] = value; });
    };
    // Works one level deeper than set, inside "repository"; a key not yet there, such as "kind",
    // is added.
    const auto place = [](std::string key, json::Value value) {
        return key_file_with([=](json::Value& file) { file["repository"][key] = value; });
    };
    // The fingerprint is recomputed for the new key, so the length, padding and trailing-bit cases
    // test the form of the key, not a mismatch.
    const auto with_key = [](std::string key) {
        return key_file_with([=](json::Value& file) {
            file["key"] = key;
            file["fingerprint"] = fingerprint(key);
        });
    };
    // Versions that are not whole and non-negative mean a foreign file; 0 and 2 are whole but not
    // 1, so they ask for an update. For key length, 42 characters hold 252 bits, or 31 full bytes,
    // and 44 hold 33. With 43 there are 258 bits, 2 more than needed, which must be zero: a final
    // B (000001) sets one. The "key twice" case inserts a second "name" just after the opening
    // brace.
    const std::vector<Case> cases{
        {"as written", key_file_with([](json::Value&) {}), ""},
        {"byte order mark and unknown keys", "\xEF\xBB\xBF" + set("extra", 1), ""},
        {"no note", key_file_with([](json::Value& f) { f.erase("note"); }), ""},
        {"storage kind written out", place("kind", "storage"), ""},
        {"server without bucket", key_file_with([](json::Value& f) { f["repository"] = {{"kind", "server"}, {"path", "/b"}}; }), ""},
        {"key with white space around", key_file_with([](json::Value& f) { f["key"] = " " + f["key"].get<std::string>() + "\n"; }), ""},
        {"not JSON", "key: value", not_key_file},
        {"no created_at", key_file_with([](json::Value& f) { f.erase("created_at"); }), not_key_file},
        {"other format", set("format", "kel-data-other"), not_key_file},
        {"negative version", set("version", -1), not_key_file},
        {"fractional version", set("version", 1.5), not_key_file},
        {"key twice", key_file_with([](json::Value&) {}).insert(1, R"("name":"x",)"), not_key_file},
        {"version 2", set("version", 2), newer},
        {"version 0", set("version", 0), newer},
        {"one character changed", set("key", "bbcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"), damaged},
        {"fingerprint in lower case", set("fingerprint", "b730-4975-faeb"), damaged},
        {"31 bytes", with_key(std::string(42, 'A')), damaged},
        {"33 bytes", with_key(std::string(44, 'A')), damaged},
        {"padding", with_key(std::string(zero_key) + "="), damaged},
        {"stray trailing bits", with_key(std::string(42, 'A') + "B"), damaged},
        {"storage without bucket", place("bucket", ""), no_bucket},
        {"storage bucket missing", key_file_with([](json::Value& f) { f["repository"].erase("bucket"); }), no_bucket},
        {"unknown kind", place("kind", "ftp"), newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = KeyFile::parse(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(parsed) << parsed.error().display();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), AppError::Kind::Sync);
            EXPECT_EQ(parsed.error().display(), c.error);
        }
    }
}
