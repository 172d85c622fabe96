/*
 * Checks four rules for turning user choices into object keys and local paths: which keys a folder
 * download accepts as relative paths, which queued paths are refused, where a copied key lands
 * below a destination prefix, and which keys a folder upload produces. The first three call
 * functions that need nothing but strings, from tables or single calls. The upload tests build
 * real files in a temporary directory, because links and odd spellings of a folder have to be
 * resolved on disk.
 */
#include <gtest/gtest.h>

#include "commands/cross_copy.hpp"
#include "commands/transfer.hpp"
#include "test_support.hpp"

namespace {

using commands::cross_copy::CopyItem;

TEST(FolderDownloadPath, UnsafeKeysAreRefusedAndPlainOnesKeptInOrder) {
    // An empty second value means the key must be refused. The last row gives its length of 3
    // explicitly, because a plain literal would end at the NUL byte and test "a" instead.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a.txt", "a.txt"},       {"q1/a.txt", "q1/a.txt"}, {"c-x", "c-x"},   {"..", ""},   {"../x", ""},
        {"a//b", ""},             {"a/", ""},               {"/abs", ""},     {"./a", ""},  {"a\\b", ""},
        {"C:x", ""},              {"z:/y", ""},             {"", ""},         {std::string("a\0b", 3), ""},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        auto path = commands::transfer::safe_relative_download_path(key);
        if (expected.empty()) {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().display(), "IO error: Invalid object key for folder download: '" + key + "'");
        } else {
            ASSERT_TRUE(path);
            EXPECT_EQ(path->string(), expected);
        }
    }
}

TEST(QueuePath, ParentReferencesAndNulBytesAreRefused) {
    EXPECT_TRUE(commands::transfer::validate_path("/Users/a/./b"));
    EXPECT_TRUE(commands::transfer::validate_path(""));
    EXPECT_EQ(commands::transfer::validate_path("/Users/a/../b").error().text(),
              "Invalid path: contains parent directory reference");
    // The length 17 is 6 bytes of "/tmp/a", the NUL and the 10 bytes after it. Without it the
    // string would stop at the NUL and pass as a plain path.
    EXPECT_FALSE(commands::transfer::validate_path(std::string("/tmp/a\0/../../etc", 17)));
}

TEST(CopyDestinationKey, FilesAndFoldersLandBelowThePrefix) {
    struct Case {
        CopyItem item;
        std::string source;
        std::string expected;  // or the error's text
    };
    // A folder keeps its own name but loses its parents: for "docs/2024/" the key
    // "docs/2024/q1/a.txt" drops "docs/" and becomes "backup/2024/q1/a.txt". The last row is 7
    // bytes of "backup/" plus 1,020, so 1,027 and over the limit, although the source key itself
    // fits.
    const std::vector<Case> cases{
        {{"p", "b", "r", "docs/2024/report.pdf", false}, "docs/2024/report.pdf", "backup/report.pdf"},
        {{"p", "b", "r", "docs/2024/", true}, "docs/2024/q1/a.txt", "backup/2024/q1/a.txt"},
        {{"p", "b", "r", "docs/2024/", true}, "docs/2024/", "backup/2024/"},
        {{"p", "b", "r", "", false}, "", "Select files or named folders, not a bucket root."},
        {{"p", "b", "r", "docs", true}, "docs/x", "Select files or named folders, not a bucket root."},
        {{"p", "b", "r", "a//", true}, "a//x", "Invalid source name"},
        {{"p", "b", "r", "docs/", true}, "other/x", "Source listing returned an unrelated key."},
        {{"p", "b", "r", "a.txt", false}, "b.txt", "Source key mismatch"},
        {{"p", "b", "r", std::string(1'020, 'k'), false}, std::string(1'020, 'k'), "Destination key exceeds 1,024 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto key = commands::cross_copy::destination_key(c.item, c.source, "backup/");
        // Key and error text share one expected column, so a refusal with the wrong reason fails
        // too.
        EXPECT_EQ(key ? *key : key.error().text(), c.expected);
    }
}

TEST(FolderUpload, KeysBeginWithTheFolderNameAndLinksAreRefused) {
    test::TempDir dir;
    test::write_file(dir / "trip/a.jpg", "a");
    test::write_file(dir / "trip/sub/b.jpg", "bb");
    auto entries = commands::transfer::collect_upload_files(dir / "trip", "photos/");
    ASSERT_TRUE(entries);
    std::vector<std::string> keys;
    for (const auto& entry : *entries) keys.push_back(entry.key + ":" + std::to_string(entry.size));
    // Sorted first, so the test does not depend on the order in which the directory is walked.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"photos/trip/a.jpg:1", "photos/trip/sub/b.jpg:2"}));

    // One link makes the whole collection fail rather than being skipped, even though the two
    // regular files are still there.
    std::filesystem::create_symlink("/etc", dir / "trip/link");
    auto refused = commands::transfer::collect_upload_files(dir / "trip", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Folder upload contains a symbolic link: " + (dir / "trip/link").string() +
                                          ". Select its target explicitly instead.");
    // The root has no folder name for the keys to begin with.
    EXPECT_EQ(commands::transfer::collect_upload_files("/", "").error().text(), "Choose a folder");
}

TEST(FolderUpload, ATrailingSlashKeepsTheFolderName) {
    test::TempDir dir;
    test::write_file(dir / "slash/trip/x.jpg", "x");
    for (const std::string chosen : {"slash/trip", "slash/trip/", "slash/trip//", "slash/trip/.", "slash/./trip/"}) {
        SCOPED_TRACE(chosen);
        auto entries = commands::transfer::collect_upload_files(dir.path().string() + "/" + chosen, "up/");
        ASSERT_TRUE(entries) << entries.error().display();
        ASSERT_EQ(entries->size(), 1U);
        EXPECT_EQ(entries->front().key, "up/trip/x.jpg");
        // Path comparison goes element by element, so a "." left over from the chosen spelling
        // would make this fail.
        EXPECT_EQ(entries->front().path, dir / "slash/trip/x.jpg");
    }
}

}  // namespace
