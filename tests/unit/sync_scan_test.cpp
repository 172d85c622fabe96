/*
 * Tests the local side of a sync on real temporary folders. Scanning walks a folder, refuses links
 * and special files, and returns one record per regular file with its key, size and digests;
 * opening and hashing then work on a single file through descriptors. Errors are compared by their
 * full text. The tests use Linux file types, raw byte names and error numbers, so they depend on
 * the file system beneath the temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support.hpp"
#include "transfer/sync.hpp"

namespace fs = std::filesystem;
using transfer::sync::scan;

namespace {

std::string scan_error(const fs::path& folder, std::string_view prefix = "") {
    auto result = scan(folder.string(), prefix);
    return result ? "ok" : result.error().display();
}

TEST(SyncScan, ListsFilesSortedWithDigestsAndHiddenFiles) {
    test::TempDir dir;
    test::write_file(dir / "b.txt", "hello");
    // Keys are sorted as byte strings: the dot of a.b comes before the slash of a/b. Ordering by
    // path component would put a/b first.
    test::write_file(dir / "a/b", "");
    test::write_file(dir / "a.b", "x");
    test::write_file(dir / ".hidden/.env", "secret");
    // Folders without files leave no key behind.
    fs::create_directories(dir / "empty/deeper");

    auto files = scan(dir.path().string(), "p/");
    ASSERT_TRUE(files) << files.error().display();
    std::vector<std::string> keys;
    for (const auto& file : *files) keys.push_back(file.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"p/.hidden/.env", "p/a.b", "p/a/b", "p/b.txt"}));
    const auto& hello = files->back();
    EXPECT_EQ(hello.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(hello.md5, "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(hello.size, 5u);
    EXPECT_EQ(hello.relative, fs::path("b.txt"));
    // The temporary folder may itself be reached through a link, so the root is compared in
    // canonical form.
    EXPECT_EQ(hello.root, fs::canonical(dir.path()));
    EXPECT_TRUE(hello.previewed);
    EXPECT_FALSE(hello.expected_etag);

    auto bare = scan(dir.path().string(), "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->front().key, ".hidden/.env");
}

TEST(SyncScan, RefusesLinksOtherFilesAndBadFolders) {
    test::TempDir outside;
    test::write_file(outside / "secret", "s");

    test::TempDir inner_link;
    test::write_file(inner_link / "a", "a");
    // Even a link to a file in the same folder is refused, not just one leading out.
    fs::create_symlink("a", inner_link / "b");
    EXPECT_EQ(scan_error(inner_link.path()),
              "IO error: The folder contains a symbolic link. Select a folder without links.");

    test::TempDir escaping;
    fs::create_directories(escaping / "sub");
    fs::create_directory_symlink(outside.path(), escaping / "sub/out");
    EXPECT_EQ(scan_error(escaping.path()),
              "IO error: The folder contains a symbolic link. Select a folder without links.");

    fs::create_directory_symlink(outside.path(), escaping / "linked-root");
    EXPECT_EQ(scan_error(escaping / "linked-root"), "IO error: Choose an absolute folder path, not a symbolic link");
    EXPECT_EQ(scan("relative/folder", "").error().display(),
              "IO error: Choose an absolute folder path, not a symbolic link");
    EXPECT_EQ(scan("", "").error().display(), "IO error: Choose an absolute folder path, not a symbolic link");
    // ".." in the chosen folder is resolved once; the root is the real folder.
    auto through_dots = scan((outside.path() / ".." / outside.path().filename()).string(), "");
    ASSERT_TRUE(through_dots);
    EXPECT_EQ(through_dots->front().root, fs::canonical(outside.path()));

    test::TempDir with_fifo;
    // Opening a pipe for reading can block until a writer comes, so a scan must not treat it like
    // a file.
    ASSERT_EQ(mkfifo((with_fifo / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(scan_error(with_fifo.path()), "IO error: The folder contains a non-regular file");

    test::TempDir bad_name;
    // The lone byte E9 is not valid UTF-8, so no key can be made from this name.
    test::write_file(bad_name / "caf\xE9", "x");
    EXPECT_EQ(scan_error(bad_name.path()), "IO error: Sync filenames must be valid Unicode");
    EXPECT_EQ(scan_error(bad_name / "missing"), "IO error: No such file or directory (os error 2)");
}

TEST(SyncScan, KeyAndFileCountLimits) {
    test::TempDir dir;
    // The limit applies to prefix and name together, and the prefix is joined without a slash: 824
    // + 200 is 1,024, and one more byte is refused.
    test::write_file(dir / std::string(200, 'n'), "x");
    EXPECT_EQ(scan_error(dir.path(), std::string(824, 'p')), "ok");
    EXPECT_EQ(scan_error(dir.path(), std::string(825, 'p')), "IO error: A destination key exceeds S3's 1,024-byte limit");

    test::TempDir many;
    for (int i = 0; i < 10'000; ++i) {
        const int fd = open((many.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Closing at once keeps 10,000 files from using up the descriptors of the process.
        close(fd);
    }
    EXPECT_EQ(scan_error(many.path()), "ok");
    test::write_file(many / "one-more", "");
    EXPECT_EQ(scan_error(many.path()), "IO error: Sync is limited to 10,000 files. Choose a smaller folder.");
}

TEST(SyncScan, OpenRelativeStaysBeneathTheRoot) {
    test::TempDir outside;
    test::write_file(outside / "secret", "s");
    test::TempDir dir;
    test::write_file(dir / "a/file", "f");
    fs::create_directory_symlink(outside.path(), dir / "a/out");
    fs::create_symlink("file", dir / "a/link");
    util::UniqueFd root(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    const auto error_of = [&](const fs::path& relative) {
        auto opened = transfer::sync::open_relative(root.get(), relative);
        return opened ? std::string("ok") : opened.error().display();
    };
    EXPECT_EQ(error_of("a/file"), "ok");
    // Dots are refused as components even where the path would end up inside, as a/../a/file does.
    for (const auto* refused : {"", "../x", "a/../a/file", "./a/file", "/etc/passwd"})
        EXPECT_EQ(error_of(refused), "IO error: Invalid relative sync path") << refused;
    // The explicit length 7 keeps the zero byte and the text behind it; a plain literal would stop
    // at a/fi.
    EXPECT_EQ(error_of(std::string("a/fi\0le", 7)), "IO error: Invalid relative sync path");
    EXPECT_EQ(error_of("a/link"), "IO error: Sync accepts regular files only");
    EXPECT_EQ(error_of("a"), "IO error: Sync accepts regular files only");
    // The link to the outside folder is refused by the kernel's walk, not followed.
    EXPECT_EQ(error_of("a/out/secret"), "IO error: Invalid cross-device link (os error 18)");
}

TEST(SyncScan, HashFileCopiesAndHonoursItsDeadline) {
    test::TempDir dir;
    // Seven bytes beyond 3 MiB end on no round block boundary, so a dropped tail would show in the
    // size and the copy.
    test::write_file(dir / "f", std::string(3 * 1'048'576 + 7, 'z'));
    test::write_file(dir / "copy", "");
    util::UniqueFd source(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    util::UniqueFd target(open((dir / "copy").c_str(), O_WRONLY | O_CLOEXEC));
    // The source descriptor is handed over and cannot be used again, hence the new one below; the
    // target stays owned by the test.
    auto hashes = transfer::sync::hash_file(std::move(source), target.get(),
                                            std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(hashes);
    EXPECT_EQ(hashes->size, 3u * 1'048'576 + 7);
    EXPECT_EQ(test::read_file(dir / "copy"), test::read_file(dir / "f"));

    util::UniqueFd again(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // A deadline of now has passed by the time it is checked.
    auto late = transfer::sync::hash_file(std::move(again), std::nullopt, std::chrono::steady_clock::now());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "IO error: Local sync scan timed out. Choose a smaller folder.");
}

}  // namespace
