/*
 * Checks what a dying process leaves behind after a panic, an uncaught exception or a fatal
 * signal. Each `EXPECT_EXIT` body runs in a child process, so the installed hook and the death
 * stay there. The log it wrote remains on disk, and the parent reads it afterwards.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "core/panic.hpp"
#include "test_support.hpp"

TEST(PanicDeathTest, WritesPanicLogWithMessageAndBacktrace) {
    test::TempDir dir;
    const auto log = dir / "panic.log";
    // Old text put here first shows that a panic replaces the log instead of adding to it.
    test::write_file(log, "an earlier panic");
    EXPECT_EXIT(
        {
            run::install_panic_hook(dir.path());
            run::panic("Failed to setup app: IO error: Not a directory");
        },
        testing::ExitedWithCode(101), "");
    const auto text = test::read_file(log);
    EXPECT_TRUE(text.starts_with("Panic at ")) << text;
    EXPECT_NE(text.find(": Failed to setup app: IO error: Not a directory\nBacktrace:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("an earlier panic"), std::string::npos);

    EXPECT_EXIT(
        {
            run::install_panic_hook(dir.path());
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                // Terminating inside the handler keeps the exception current, which lets its
                // message be read.
                std::terminate();
            }
        },
        testing::ExitedWithCode(101), "");
    EXPECT_NE(test::read_file(log).find("uncaught exception: boom"), std::string::npos);
}

TEST(PanicDeathTest, PanicTextAlsoReachesStandardErrorAndMakesTheFolder) {
    test::TempDir dir;
    const auto folder = dir / "not-yet";
    EXPECT_EXIT(
        {
            run::install_panic_hook(folder);
            run::panic("Failed to setup app: no home folder");
        },
        testing::ExitedWithCode(101), "Panic at .*: Failed to setup app: no home folder");
    EXPECT_TRUE(std::filesystem::exists(folder / "panic.log"));

    // The signal handler can only open a file, so the folder exists once the hook is in.
    const auto crashing = dir / "crash";
    // Death by the signal itself, not exit code 101, shows that the handler logs and still lets
    // the signal end the process.
    EXPECT_EXIT(
        {
            run::install_panic_hook(crashing);
            std::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "fatal signal SEGV");
    EXPECT_NE(test::read_file(crashing / "panic.log").find("fatal signal SEGV"), std::string::npos);
}
