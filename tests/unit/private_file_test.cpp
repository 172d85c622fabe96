#include <gtest/gtest.h>

#include <sys/stat.h>

#include "credentials/private_file.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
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
    EXPECT_EQ(credentials::write_private_file("plain.json", "x").error().display(), "IO error: Missing storage directory");
}
