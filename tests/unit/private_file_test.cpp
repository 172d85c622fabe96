/*
 * Exercises writing, reading and tidying of small state files in temporary folders. A write goes
 * to a temporary file first and is then renamed over the target, so the tests look at the names in
 * the folder as well as the contents. Reads must tell a failure from an empty file, and the
 * clean-up must take only leftovers of such writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials/private_file.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a failed `stat` yields mode 0, which cannot pass for 0600.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}


}  // namespace

TEST(WritePrivateFile, CreatesFolderAndLeavesOwnerOnlyFileOverWiderOne) {
    test::TempDir dir;
    const auto target = dir / "a/b/profiles.json";
    ASSERT_TRUE(credentials::write_private_file(target, "first"));
    EXPECT_EQ(test::read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // Widening the mode first shows that the second write sets 0600 itself instead of keeping the
    // mode of the file it replaces.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(credentials::write_private_file(target, "second"));
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(test::names_in(target.parent_path()), std::vector<std::string>{"profiles.json"});
}

TEST(WritePrivateFile, FailedRenameKeepsTargetAndRemovesTemporary) {
    test::TempDir dir;
    // A folder in the target's place cannot be replaced by a file.
    const auto target = dir / "state.json";
    fs::create_directories(target / "inside");
    const auto result = credentials::write_private_file(target, "data");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("IO error: "));
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WritePrivateFile, FolderThatCannotBeCreatedIsAnIoError) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    const auto result = credentials::write_private_file(dir / "file/x.json", "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "IO error: Not a directory (os error 20)");
}

TEST(WritePrivateFile, PathWithoutFolder) {
    // A bare file name has an empty parent path, so it is refused instead of landing in the
    // working directory.
    EXPECT_EQ(credentials::write_private_file("plain.json", "x").error().display(), "IO error: Missing storage directory");
}

TEST(ReadStateFile, FailedReadIsAnErrorNotAnEmptyFile) {
    test::TempDir dir;
    fs::create_directories(dir / "profiles.json");
    const auto folder = credentials::read_state_file(dir / "profiles.json");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), AppError::Kind::IoError);
    EXPECT_NE(folder.error().display().find("Is a directory (os error 21)"), std::string::npos);
    EXPECT_FALSE(credentials::read_state_file(dir / "missing.json"));
    // A FIFO in a state file's place is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "image-sets.journal").c_str(), 0600), 0);
    const auto fifo = credentials::read_state_file(dir / "image-sets.journal");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().display().find("image-sets.journal"), std::string::npos) << fifo.error().display();
    test::write_file(dir / "empty.json", "");
    // An empty file is a success holding an empty string, while the missing file above is an
    // error, so callers can tell the two apart.
    EXPECT_EQ(credentials::read_state_file(dir / "empty.json").value(), "");
}

TEST(WritePrivateFile, StaleTemporariesAreRemovedAndNothingElse) {
    test::TempDir dir;
    ASSERT_TRUE(credentials::write_private_file(dir / "secrets.json", "{}"));
    for (const char* name : {".tmpAb12Cd", ".tmp000000"}) test::write_file(dir / name, "a copy of secrets.json");
    // Near misses of the pattern, which is `.tmp` and exactly six letters or digits: five, seven,
    // a dash among six, and no leading dot.
    for (const char* name : {".tmpAb12C", ".tmpAb12Cde", ".tmp-b12Cd", "tmpAb12Cd"}) test::write_file(dir / name, "x");
    // This name and the link's both fit the pattern with six letters, so only being a folder or a
    // link spares them.
    fs::create_directories(dir / ".tmpFolder");
    fs::create_symlink(dir / "secrets.json", dir / ".tmpLinked");
    EXPECT_EQ(credentials::remove_stale_temporaries(dir.path()), 2u);
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{".tmp-b12Cd", ".tmpAb12C", ".tmpAb12Cde", ".tmpFolder",
                                                                    ".tmpLinked", "secrets.json", "tmpAb12Cd"}));
}
