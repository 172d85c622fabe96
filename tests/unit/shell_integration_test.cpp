/*
 * Checks the upload entries that the application adds to file managers, from label text to
 * installed files. Destinations become labels, labels become menu entries and file names, and
 * these become shell scripts and desktop entries. The texts are then run through /bin/sh and GLib
 * with a fake program that records its arguments, so quoting is judged by what arrives. The last
 * test installs into temporary folders and lists what is left.
 */
#include <chrono>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "desktop/desktop.hpp"
#include "core/flags.hpp"
#include "desktop/shell_integration.hpp"
#include "test_support.hpp"
#include "util/text.hpp"

namespace {

using shell_integration::Pin;
using shell_integration::MenuEntry;
namespace platform = shell_integration::platform;

// Holds characters with a meaning to the shell or to desktop entries: both quotes, a semicolon, a
// variable, backticks, a field code and a backslash. If quoting fails, the touch command can leave
// a file named pwned, which the test looks for.
const std::string hostile_id = "x'; touch pwned; echo '\"$HOME\" `id` %F \\ end";

// An executable under a hostile folder that writes its arguments, NUL-separated, to $KEL_ARGS_OUT.
std::filesystem::path fake_executable(const std::filesystem::path& root, std::string_view more = "") {
    const auto folder = root / ("it's \"$(touch pwned)\" `x` \\ ; & (y)" + std::string(more));
    std::filesystem::create_directories(folder);
    const auto exe = folder / "kel data";
    // The arguments go to a .part file that is then renamed, so a reader waiting for the final
    // name does not see half of them.
    test::write_file(exe, "#!/bin/sh\nfor a do printf '%s\\0' \"$a\"; done > \"$KEL_ARGS_OUT.part\"\n"
                          "mv \"$KEL_ARGS_OUT.part\" \"$KEL_ARGS_OUT\"\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return exe;
}

// Waits up to 5 seconds (100 times 50 ms) for the file, as a launched program may still be running
// when the launch call returns. The split relies on the NUL that the program prints after each
// argument, which also keeps empty arguments.
std::vector<std::string> recorded_args(const std::filesystem::path& out) {
    for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto text = test::read_file(out);
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Returns what follows Exec= up to the line end. The leading newline keeps TryExec= from matching,
// and 6 is the length of the newline and Exec= together.
std::string exec_line(const std::string& entry) {
    const auto start = entry.find("\nExec=") + 6;
    return entry.substr(start, entry.find('\n', start) - start);
}

TEST(ShellIntegration, LabelsJoinTheCleanedPartsOfADestination) {
    struct Case {
        std::string profile, bucket, prefix, label;
    };
    // Blanks around the profile are trimmed, empty parts are dropped (a//b/ gives a and b), and an
    // empty profile leaves no part. Replacement goes by character: six underscores in a row in the
    // last profile, but a single one for the two-byte U+0085.
    const Case cases[] = {
        {"  Work \t", "photos", "2024/trip/", "Work \u203a photos \u203a 2024 \u203a trip"},
        {"Lab", "b", "a//b/", "Lab \u203a b \u203a a \u203a b"},
        {"", "b:1", "what?/", "b_1 \u203a what_"},
        {"a\"*<>|\\b", "b", "x\ny\u0085z\x7f", "a______b \u203a b \u203a x_y_z_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(shell_integration::label_for(c.profile, Pin{"id", c.bucket, c.prefix}), c.label);
    }
}

TEST(ShellIntegration, EntriesEndWithTheChooserAndLeaveOutIdsNoCommandLineCanCarry) {
    const auto entries = shell_integration::entries({{"Lab", {"good", "b", ""}}, {"Lab", {"bad\nid", "c", ""}}});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (MenuEntry{"Lab \u203a b", "good"}));
    EXPECT_EQ(entries[1], (MenuEntry{"Choose destination\u2026", std::nullopt}));

    // The language flag outlives this test, so it is reset before the comparison; later tests
    // expect English names.
    run::flags::vietnamese.set(true);
    const auto names = platform::names(entries);
    run::flags::vietnamese.set(false);
    EXPECT_EQ(names, (std::vector<std::string>{"T\u1ea3i l\u00ean b\u1eb1ng K-EL Secure Data \u203a Lab \u203a b",
                                               "T\u1ea3i l\u00ean b\u1eb1ng K-EL Secure Data\u2026"}));
}

TEST(ShellIntegration, LongLabelsAreCutToDistinctFileNames) {
    std::string label;
    for (int i = 0; i < 150; ++i) label += "\u00e9";  // 300 bytes of two-byte characters
    // The two long labels differ only in their last word, beyond the point of the cut, so the cut
    // alone would make them equal.
    const auto names = platform::names({{label + " one", "1"}, {label + " two", "2"}, {"short", "3"}});
    ASSERT_EQ(names.size(), 3u);
    EXPECT_NE(names[0], names[1]);
    for (const auto& name : names) {
        // File names on Linux commonly hold at most 255 bytes, not characters; with 8 for .desktop
        // the name may use 247. A cut by bytes could split a two-byte character, hence the check
        // below.
        EXPECT_LE(name.size() + std::string(".desktop").size(), 255u) << name;
        EXPECT_TRUE(util::is_valid_utf8(name)) << name;
    }
    EXPECT_TRUE(names[0].ends_with("\u2026"));
    EXPECT_EQ(names[2], "Upload with K-EL Secure Data \u203a short");
}

TEST(ShellIntegration, HostileNamesReachTheApplicationIntactThroughBothFileManagers) {
    test::TempDir dir;
    const auto exe = fake_executable(dir.path());
    const auto out = dir / "args";
    test::ScopedEnv args_out("KEL_ARGS_OUT", out.c_str());
    const MenuEntry to_pin{"x", hostile_id};
    const MenuEntry chooser{"Choose", std::nullopt};

    // GNOME Files runs the script in the selection's folder with the names relative to it.
    const auto cwd = dir / "files";
    std::filesystem::create_directories(cwd);
    const auto script = dir / "script";
    for (const auto& [entry, head] :
         {std::pair{to_pin, std::vector<std::string>{"--upload", "--dest", hostile_id}},
          std::pair{chooser, std::vector<std::string>{"--upload"}}}) {
        test::write_file(script, platform::script_text(exe.string(), entry));
        // recorded_args waits for the file to appear, so the one of the previous round has to go
        // first.
        std::filesystem::remove(out);
        const std::string command = "cd '" + cwd.string() + "' && /bin/sh '" + script.string() +
                                    "' --dest 'a b' \"it's\" '$(touch pwned)' '/abs/x y'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto expected = head;
        // Relative names are expected with their folder in front, so a file called --dest arrives
        // as a path and cannot be read as the option.
        for (const auto* name : {"--dest", "a b", "it's", "$(touch pwned)"}) expected.push_back((cwd / name).string());
        expected.push_back("/abs/x y");
        EXPECT_EQ(recorded_args(out), expected);
    }

    // Dolphin's service menu and the autostart entry are read by the desktop entry rules; GLib reads them the same
    // way. GLib refuses an entry whose program it cannot find before it reads "%%" as "%".
    const auto percent_exe = fake_executable(dir.path(), " 100%");
    // Each tuple holds an Exec line, the files to open and the arguments expected. The name
    // /abs/%f checks that a field code inside a file name stays as it is.
    for (const auto& [exec, files, expected] :
         {std::tuple{exec_line(platform::service_menu_text(exe.string(), "n", to_pin)),
                     std::vector<std::string>{(cwd / "a \"b\" $c").string(), "/abs/%f"},
                     std::vector<std::string>{"--upload", "--dest", hostile_id, (cwd / "a \"b\" $c").string(), "/abs/%f"}},
          std::tuple{exec_line(platform::service_menu_text(percent_exe.string(), "n", to_pin)),
                     std::vector<std::string>{"/abs/%f"},
                     std::vector<std::string>{"--upload", "--dest", hostile_id, "/abs/%f"}},
          std::tuple{exec_line(desktop::autostart_entry(exe.string())), std::vector<std::string>{},
                     std::vector<std::string>{"--hidden"}},
          std::tuple{exec_line(desktop::autostart_entry(percent_exe.string())), std::vector<std::string>{},
                     std::vector<std::string>{"--hidden"}}}) {
        SCOPED_TRACE(exec);
        std::filesystem::remove(out);
        const std::string keyfile_text = "[Desktop Entry]\nType=Application\nName=n\nExec=" + exec + "\n";
        GKeyFile* keyfile = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(keyfile, keyfile_text.c_str(), keyfile_text.size(), G_KEY_FILE_NONE, nullptr));
        GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keyfile);
        g_key_file_unref(keyfile);
        ASSERT_NE(info, nullptr);
        GList* list = nullptr;
        for (const auto& file : files) list = g_list_append(list, g_file_new_for_path(file.c_str()));
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), list, nullptr, &error)) << (error ? error->message : "");
        g_list_free_full(list, g_object_unref);
        g_object_unref(info);
        EXPECT_EQ(recorded_args(out), expected);
    }
    // The script runs in the selection's folder, a launched entry in the current one, so a stray
    // command could have left its file in either.
    EXPECT_FALSE(std::filesystem::exists(cwd / "pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(ShellIntegration, InstallReplacesEveryEntryOfTheApplicationAndNothingElse) {
    test::TempDir dir;
    // Only the menu folder is created below; install has to make the scripts folder itself.
    const platform::Folders folders{dir / "scripts", dir / "menus"};
    std::filesystem::create_directories(folders.service_menus);
    // This name counts as the application's own and is removed by install. The next one has a
    // matching start but ends in .txt, and mine.desktop has another name, so both stay.
    test::write_file(folders.service_menus / "Upload to K-EL S3 \u203a old.desktop", "");
    test::write_file(folders.service_menus / "Upload with K-EL Secure Data.txt", "");
    test::write_file(folders.service_menus / "mine.desktop", "");

    const std::vector<MenuEntry> two{{"Lab \u203a b", "1"}, {"Choose destination\u2026", std::nullopt}};
    ASSERT_TRUE(platform::install(folders, "/opt/kel-data", two));
    EXPECT_EQ(test::names_in(folders.scripts), (std::vector<std::string>{"Upload with K-EL Secure Data \u203a Lab \u203a b",
                                                                        "Upload with K-EL Secure Data\u2026"}));
    EXPECT_EQ(test::names_in(folders.service_menus),
              (std::vector<std::string>{"Upload with K-EL Secure Data \u203a Lab \u203a b.desktop",
                                        "Upload with K-EL Secure Data.txt", "Upload with K-EL Secure Data\u2026.desktop",
                                        "mine.desktop"}));
    // GNOME Files offers a script only when it is executable.
    const auto perms = std::filesystem::status(folders.scripts / "Upload with K-EL Secure Data\u2026").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::owner_exec);

    // A second install with fewer entries also removes the one left over from the first.
    ASSERT_TRUE(platform::install(folders, "/opt/kel-data", {two[1]}));
    EXPECT_EQ(test::names_in(folders.scripts), (std::vector<std::string>{"Upload with K-EL Secure Data\u2026"}));

    ASSERT_TRUE(platform::uninstall(folders));
    EXPECT_TRUE(test::names_in(folders.scripts).empty());
    EXPECT_EQ(test::names_in(folders.service_menus),
              (std::vector<std::string>{"Upload with K-EL Secure Data.txt", "mine.desktop"}));
}

}  // namespace
