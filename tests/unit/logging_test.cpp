/*
 * Sets up the logger in a temporary folder, writes through it and reads the resulting file back.
 * One test checks the line format, the level filter and the restart of a full file; the other
 * checks the file's mode and that a child process does not inherit its descriptor. Both write
 * enough to pass the size limit, so the reopened file is tested as well as the first one.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "test_support.hpp"

TEST(Logging, LineFormatLevelsAndRotation) {
    test::TempDir dir;
    ASSERT_TRUE(logging::setup({dir.path(), false}));
    const auto file = dir / "K-EL Secure Data.log";

    logging::debug("kel_data_lib::tray", "hidden {}", 1);
    logging::info("kel_data_lib::tray", "shown {}", 2);
    logging::warn("kel_data_lib", "careful");
    // Read without a flush: lines must already be in the file when the logging call returns.
    const auto text = test::read_file(file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[kel_data_lib::tray\]\[INFO\] shown 2\n)")))
        << text;
    EXPECT_NE(text.find("[kel_data_lib][WARN] careful\n"), std::string::npos);

    // Past 40,000 bytes the file is begun anew; nothing older is kept.
    const std::string line(99, 'x');
    // Each line is over 100 bytes, so 500 of them exceed 50,000 and force at least one restart.
    for (int i = 0; i < 500; ++i) logging::info("kel_data_lib", "{} {}", i, line);
    logging::flush();
    const auto size = std::filesystem::file_size(file);
    EXPECT_LE(size, logging::max_file_bytes);
    EXPECT_EQ(test::read_file(file).find("shown 2"), std::string::npos);
    EXPECT_NE(test::read_file(file).find(" 499 "), std::string::npos);
    std::size_t files = 0;
    // Counts every entry, so a rotated copy under another name would fail the test.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(Logging, TheFileIsPrivateAndStaysOutOfChildProcesses) {
    for (const bool older_file : {false, true}) {
        SCOPED_TRACE(older_file ? "left 0644 by an earlier version" : "new");
        test::TempDir dir;
        const auto file = dir / logging::log_file_name();
        if (older_file) {
            test::write_file(file, "older\n");
            ::chmod(file.c_str(), 0644);
        }
        ASSERT_TRUE(logging::setup({dir.path(), false}));
        // Past the size limit the file is opened again.
        for (int i = 0; i < 500; ++i) logging::info("kel_data_lib", "{} {}", i, std::string(99, 'x'));
        logging::flush();
        // The mode must be exactly 0600, even where the file existed before with 0644.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        process::Command child;
        child.program = "/bin/sh";
        // The shell expands $$ to its own process id. The listing shows where each of its
        // descriptors points, so an inherited log file would appear by path.
        child.args = {"-c", "ls -l /proc/$$/fd"};
        const auto ran = process::run(child, {});
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->out.find(file.string()), std::string::npos) << ran->out;
    }
}
