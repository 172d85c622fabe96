/*
 * Runs the download path against a real temporary folder. A DownloadDestination comes either from
 * an opened root plus a relative name or from one full path. Its begin() hands out a pending file,
 * which then takes write, finish and commit in that order. The tests check both the returned error
 * texts and what is left on disk, because a refused or abandoned download must leave no temporary
 * file behind. The bool given to create and from_path says whether an existing target may be
 * replaced.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transfer/download.hpp"

namespace fs = std::filesystem;
using transfer::download::DownloadDestination;

TEST(Download, WritesThroughHiddenTemporaryFileIntoNewFolders) {
    test::TempDir dir;
    auto root = DownloadDestination::open_root(dir.path()).value();
    auto destination = DownloadDestination::create(root, "photos/2026/a.jpg", false).value();
    auto pending = destination.begin().value();
    EXPECT_TRUE(pending.temporary_name().starts_with(".kel-data-"));
    EXPECT_TRUE(pending.temporary_name().ends_with(".part"));
    ASSERT_TRUE(pending.write("hello "));
    ASSERT_TRUE(pending.write(std::string(300 * 1024, 'x')));
    ASSERT_TRUE(pending.finish());
    // finish() closes the pending file, so a late write is answered with an error and adds
    // nothing.
    EXPECT_EQ(pending.write("late").error().display(), "IO error: Download is closed");
    // commit() is called on an rvalue: it uses the pending download up, so nothing may be written
    // or committed through it afterwards.
    ASSERT_TRUE(std::move(pending).commit());
    // The listing holds the final name alone, which shows that the .part file was renamed rather
    // than copied and that both missing folders were made on the way.
    EXPECT_EQ(test::names_in(dir / "photos/2026"), std::vector<std::string>{"a.jpg"});
    // 6 bytes of "hello " plus 300 * 1024 = 307200 make 307206; had the refused "late" been
    // appended, the size would be 307210.
    EXPECT_EQ(fs::file_size(dir / "photos/2026/a.jpg"), 6u + 300 * 1024);
}

TEST(Download, NeverReplacesAnExistingFileUnlessAsked) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "mine");
    EXPECT_EQ(DownloadDestination::from_path(dir / "a.txt", false).value().begin().error().display(),
              "IO error: The download destination already exists");

    // The target appears while the download runs: the rename refuses it.
    auto pending = DownloadDestination::from_path(dir / "b.txt", false).value().begin().value();
    ASSERT_TRUE(pending.write("theirs"));
    ASSERT_TRUE(pending.finish());
    // Written after begin() and finish(), so the early existence check cannot have seen it and the
    // refusal has to come from commit().
    test::write_file(dir / "b.txt", "mine");
    EXPECT_EQ(std::move(pending).commit().error().display(), "IO error: File exists (os error 17)");
    EXPECT_EQ(test::read_file(dir / "b.txt"), "mine");
    // The pending object is still in scope here, so the failed commit itself must already have
    // removed the temporary file.
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));

    // With the replace flag set, begin() accepts the existing a.txt and commit() swaps the new
    // content in.
    auto replacing = DownloadDestination::from_path(dir / "a.txt", true).value().begin().value();
    ASSERT_TRUE(replacing.write("new"));
    ASSERT_TRUE(replacing.finish());
    ASSERT_TRUE(std::move(replacing).commit());
    EXPECT_EQ(test::read_file(dir / "a.txt"), "new");
}

TEST(Download, UnfinishedOrDroppedDownloadLeavesNothing) {
    test::TempDir dir;
    {
        // The inner block ends before the folder is inspected, so the destructor has run and has
        // to have deleted the partial file without any commit.
        auto dropped = DownloadDestination::from_path(dir / "cut.bin", false).value().begin().value();
        ASSERT_TRUE(dropped.write("partial"));
    }
    auto unfinished = DownloadDestination::from_path(dir / "open.bin", false).value().begin().value();
    // Without finish() the commit is refused, and the folder must be empty while the object still
    // exists, so the refusal cleans up too.
    EXPECT_EQ(std::move(unfinished).commit().error().display(), "IO error: Download has not finished writing");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Download, RefusesPathsThatLeaveTheFolder) {
    test::TempDir dir;
    auto root = DownloadDestination::open_root(dir.path()).value();
    // "./a" and "a/./b" would stay inside the folder but are refused as well: a dot component is
    // invalid wherever it stands, and so are an empty name and an absolute path.
    for (const char* path : {"", "/etc/passwd", "../x", "a/../../x", "./a", "a/./b"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DownloadDestination::create(root, path, false).error().display(), "IO error: Invalid download destination");
    }
    // Doubled and trailing slashes give no empty components: "a//b/" becomes "a" and "b".
    EXPECT_EQ(DownloadDestination::create(root, "a//b/", false).value().components(),
              (std::vector<std::string>{"a", "b"}));
    // from_path needs both a folder and a name, which a bare name or slashes alone do not give.
    for (const char* path : {"name-only", "/", "//"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DownloadDestination::from_path(path, false).error().display(), "IO error: Choose a download directory");
    }
    EXPECT_EQ(DownloadDestination::open_root(dir / "missing").error().display(),
              "IO error: No such file or directory (os error 2)");
}

TEST(Download, TargetChecksBeforeAnythingIsFetched) {
    test::TempDir dir;
    // A NUL would end the path early and send the file into another folder.
    EXPECT_EQ(DownloadDestination::from_path((dir / "sub").string() + std::string("\0/x", 3), false).error().display(),
              "IO error: The download path must not contain a NUL character");
    auto root = DownloadDestination::open_root(dir.path()).value();
    // The explicit length 3 keeps the NUL in the string; built from the literal alone it would be
    // just "a", an acceptable name.
    EXPECT_FALSE(DownloadDestination::create(root, std::string("a\0b", 3), false));

    // A link to nothing still takes the name: the final rename would refuse it after the whole body.
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    const auto dangling = DownloadDestination::from_path(dir / "dangling.txt", false).value();
    EXPECT_EQ(dangling.check().error().display(), "IO error: The download destination already exists");
    EXPECT_EQ(dangling.begin().error().display(), "IO error: The download destination already exists");
    // When replacing is allowed, the same dangling link is no obstacle to the check.
    EXPECT_TRUE(DownloadDestination::from_path(dir / "dangling.txt", true).value().check());

    // Folders that do not exist yet are not made by the check.
    EXPECT_TRUE(DownloadDestination::create(root, "new/folder/a.txt", false).value().check());
    EXPECT_FALSE(fs::exists(dir / "new"));
    // The refused begin() above must not have left a temporary file beside the link.
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"dangling.txt"});
}

TEST(Download, NeverWritesThroughALinkInsideTheChosenFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "photos");
    fs::create_directories(dir / "elsewhere");
    // The link points to a folder under the same root, so what is refused is the link itself, not
    // a target outside the chosen folder.
    fs::create_directory_symlink(dir / "elsewhere", dir / "photos/config");
    auto root = DownloadDestination::open_root(dir.path()).value();
    // create() succeeds here; the link is reported by check() and begin(), which both give the
    // same text.
    const auto destination = DownloadDestination::create(root, "photos/config/evil.txt", false).value();
    const std::string refused =
        "IO error: The download folder holds a symbolic link named 'config', and downloads never write through links.";
    const auto checked = destination.check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), refused);
    const auto begun = destination.begin();
    // Looked at before the ASSERT below, which would end the test early and hide a file written
    // through the link.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().display(), refused);
}
