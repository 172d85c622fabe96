/*
 * Checks three start-up rules: whether the window starts hidden, which command-line arguments
 * survive as text, and when a window close is turned into a hide. The last test drives window
 * events through an application built on a headless shell, which records the window calls as
 * strings so that their order can be compared.
 */
#include <gtest/gtest.h>

#include "core/flags.hpp"
#include "app/run.hpp"
#include "core/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "test_support.hpp"

TEST(StartUp, StartHiddenRule) {
    struct Case {
        std::optional<bool> restart;
        std::vector<std::string> args;
        bool destination;
        bool hidden;
    };
    // A restart value decides before the arguments: false beats --hidden and true hides without
    // it. With none, only the exact word --hidden counts, or --upload together with a destination.
    const Case cases[] = {
        {std::nullopt, {"kel-data"}, false, false},
        {std::nullopt, {"kel-data", "--hidden"}, false, true},
        {std::nullopt, {"kel-data", "--hidden=1"}, false, false},
        {false, {"kel-data", "--hidden"}, false, false},
        {true, {"kel-data"}, false, true},
        {std::nullopt, {"kel-data", "--upload", "/tmp/a"}, false, false},
        {std::nullopt, {"kel-data", "--upload", "/tmp/a", "--dest", "d1"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run::start_hidden(c.restart, c.args, c.destination), c.hidden);
    }
}

TEST(StartUp, TextArgumentsSkipInvalidUtf8) {
    std::string program = "kel-data", bad = "\xff\xfe", good = "Sao l\xc6\xb0u";
    char* argv[] = {program.data(), bad.data(), good.data()};
    EXPECT_EQ(run::text_arguments(3, argv), (std::vector<std::string>{"kel-data", "Sao l\xc6\xb0u"}));
}

TEST(StartUp, WindowCloseIsKeptOnlyForMainWithTrayWhileNotQuitting) {
    test::TempDir dir;
    runtime::Runtime runtime(1, 1);
    shell::HeadlessShell shell(dir.path(), dir / "logs");
    run::App app(runtime, shell);
    auto close = [&](std::string_view label) {
        shell::WindowEvent event{shell::WindowEvent::Kind::CloseRequested};
        run::on_window_event(app, label, event);
        return event.close_prevented;
    };
    EXPECT_FALSE(close("main"));  // no tray: closing ends the application
    run::flags::tray_ready.set(true);
    EXPECT_TRUE(close("main"));
    EXPECT_FALSE(close("about"));
    run::flags::quitting.set(true);
    EXPECT_FALSE(close("main"));
    // The flags live outside the application object, so they are put back before later tests read
    // them.
    run::flags::quitting.set(false);
    run::flags::tray_ready.set(false);
    // Of the four closes only the second was prevented, hence a single hide.
    EXPECT_EQ(shell.window_calls(), std::vector<std::string>{"hide"});

    run::on_second_instance(app, {"kel-data", "file.txt"}, "/tmp");
    EXPECT_EQ(shell.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));
}
