/*
 * Checks the desktop settings and the files they put in the user's folders: the autostart entry
 * and the upload entries for the Nautilus and KDE file managers. The tests send commands through
 * the fixture's call, then look at both the answer and the files on disk. Fixture points HOME into
 * its temporary folder, so the entries of the person running the tests stay untouched. Settings,
 * profiles and pins share that same temporary folder, which lets a second Desktop opened on it see
 * what was saved.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "commands/quick_upload.hpp"
#include "credentials/manager.hpp"
#include "desktop/desktop.hpp"
#include "fake_secret_backend.hpp"
#include "desktop/shell_integration.hpp"
#include "util/async_rwlock.hpp"

namespace {

using desktop::DesktopSettings;

TEST(Desktop, SettingsFileReadsStrictlyAndWritesOneKeyALine) {
    struct Case {
        std::string text;
        DesktopSettings settings;
    };
    // The fields are context_menu, start_at_login and configured, with true, true and false as
    // defaults. A missing key keeps its default and an unknown one is ignored. A repeated key, a
    // wrong type or text that is not an object drops the whole file back to the defaults.
    const Case cases[] = {
        {R"({"context_menu":false})", {false, true, false}},
        {R"({"context_menu":false,"start_at_login":false,"configured":true,"other":1})", {false, false, true}},
        {R"({"context_menu":false,"context_menu":false})", {}},
        {R"({"context_menu":"no"})", {}},
        {"not json", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DesktopSettings::from_text(c.text), c.settings);
    }
    EXPECT_EQ((DesktopSettings{true, false, true}.to_text()),
              "{\n  \"context_menu\": true,\n  \"start_at_login\": false,\n  \"configured\": true\n}");
}

// The XDG variables are unset because they would take precedence over HOME, and the paths below
// are the fallbacks under it. The members use dir from the base class, which is constructed first.
struct Fixture : test::AppFixture {
    test::ScopedEnv home{"HOME", (dir / "home").c_str()};
    test::ScopedEnv data{"XDG_DATA_HOME", nullptr};
    test::ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    test::ScopedEnv portable{"KEL_DATA_PORTABLE", nullptr};
    std::filesystem::path autostart = dir / "home/.config/autostart/cloud.kel.data.desktop";
    std::filesystem::path scripts = dir / "home/.local/share/nautilus/scripts";
    std::filesystem::path menus = dir / "home/.local/share/kio/servicemenus";

    Fixture() {
        // The fake backend keeps the profile's secrets out of the real keyring.
        app.profile_state = std::make_shared<credentials::manager::ProfileState>(
            credentials::manager::ProfileManager::create(dir.path(), false, std::make_shared<test::FakeSecretBackend>())
                .value());
        app.quick_upload = std::make_shared<commands::quick_upload::QuickUpload>(dir.path());
        app.desktop = desktop::Desktop::open(dir.path());
    }
};

TEST(Desktop, SettingsBringTheAutostartEntryAndTheFileManagerEntriesInLine) {
    Fixture f;
    // Nothing has been saved yet, so these are the defaults, and configured is still false.
    EXPECT_EQ(f.call("get_desktop_integration", "{}").value(),
              json::Ordered::parse(R"({"context_menu":true,"start_at_login":true,"portable":false,"configured":false,
                                       "platform":"linux","translocated":false})"));

    auto answer = f.call("set_desktop_integration", R"({"contextMenu":false,"startAtLogin":true})");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              R"({"context_menu":false,"start_at_login":true,"portable":false,"configured":true,"platform":"linux",)"
              R"("translocated":false})");
    // Entries start the application, also when kel-invoke (or this test) wrote them.
    const auto app_exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kel-data").string();
    const auto entry = test::read_file(f.autostart);
    // The line breaks on both sides make this match the whole Exec line, so an extra argument
    // would fail the test.
    EXPECT_NE(entry.find("\nExec=" + shell_integration::platform::exec_argument(app_exe) + " --hidden\n"),
              std::string::npos)
        << entry;
    EXPECT_FALSE(std::filesystem::exists(f.scripts));
    // A second Desktop reads the settings from disk, which shows that they were saved and not only
    // held in memory.
    EXPECT_EQ(desktop::Desktop::open(f.dir.path())->settings(), (DesktopSettings{false, true, true}));

    // A pin of a profile that is gone gets no entry; the chooser always has one.
    const std::string id = f.call("add_profile", R"({"profile":{"name":" Lab ","credential_type":{"type":"CustomEndpoint",
        "endpoint_url":"http://127.0.0.1:9","access_key_id":"AK","secret_access_key":"S"},"is_default":false}})")
                               .value()["id"];
    ASSERT_TRUE(f.call("pin_destination", R"({"profileId":")" + id + R"(","bucket":"b","prefix":"a/c/"})"));
    ASSERT_TRUE(f.call("set_desktop_integration", R"({"contextMenu":true,"startAtLogin":false})"));
    // The earlier call had written this entry; switching the setting off must delete it.
    EXPECT_FALSE(std::filesystem::exists(f.autostart));
    // The entry is named after the profile, the bucket and each part of the prefix: " Lab " loses
    // its spaces, and "a/c/" becomes two steps with no empty one at the end.
    EXPECT_EQ(test::names_in(f.scripts), (std::vector<std::string>{"Upload with K-EL Secure Data \u203a Lab \u203a b \u203a a \u203a c",
                                                                  "Upload with K-EL Secure Data\u2026"}));
    EXPECT_EQ(test::names_in(f.menus).size(), 2u);
    EXPECT_NE(test::read_file(f.scripts / "Upload with K-EL Secure Data\u2026").find("\napp='" + app_exe + "'\n"),
              std::string::npos);
    ASSERT_TRUE(f.call("delete_profile", R"({"id":")" + id + R"("})"));
    // The settings are applied again after the deletion, and this call is expected to rebuild the
    // entries without the pin.
    ASSERT_TRUE(f.call("set_desktop_integration", R"({"contextMenu":true,"startAtLogin":false})"));
    EXPECT_EQ(test::names_in(f.scripts), (std::vector<std::string>{"Upload with K-EL Secure Data\u2026"}));

    // A failed save changes nothing.
    std::filesystem::remove(f.dir / "desktop-integration.json");
    // A folder in place of the settings file makes the save fail, even for root, whom file
    // permissions would not stop.
    std::filesystem::create_directories(f.dir / "desktop-integration.json");
    EXPECT_FALSE(f.call("set_desktop_integration", R"({"contextMenu":false,"startAtLogin":true})"));
    // The call asked for autostart, so a file here would mean that entries were changed before the
    // save succeeded.
    EXPECT_FALSE(std::filesystem::exists(f.autostart));
    EXPECT_EQ(f.call("get_desktop_integration", "{}").value()["context_menu"], true);
}

TEST(Desktop, PortableCopiesAndEarlierProductsLeaveNoAutostartEntry) {
    Fixture f;
    const auto dir = f.autostart.parent_path();
    // The third name stands for an entry of another program, which the cleanup must leave alone.
    for (const auto* name : {"K-EL S3 Client.desktop", "K-EL Data.desktop", "other.desktop"}) test::write_file(dir / name, "");
    desktop::remove_legacy_login_items();
    EXPECT_EQ(test::names_in(dir), (std::vector<std::string>{"other.desktop"}));

    // Writes a real entry first, so that its absence further down proves a removal.
    desktop::apply_start_at_login(true);
    EXPECT_TRUE(std::filesystem::exists(f.autostart));
    test::ScopedEnv portable("KEL_DATA_PORTABLE", "1");
    const auto answer = f.call("set_desktop_integration", R"({"contextMenu":false,"startAtLogin":true})");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(std::filesystem::exists(f.autostart));
    // The saved settings keep the choice as it was asked for, although a portable copy does not
    // act on it.
    EXPECT_EQ(f.app.desktop->settings(), (DesktopSettings{false, true, true}));
    // The page is told the copy does not start with the system, not that it will.
    EXPECT_EQ(answer->at("start_at_login"), false);
    EXPECT_EQ(answer->at("portable"), true);
}

}  // namespace

namespace {

TEST(Desktop, ALanguageChangeRenamesTheFileManagerEntries) {
    Fixture f;
    // The language already shown changes nothing, so no entry is written.
    ASSERT_TRUE(f.call("set_ui_language", R"({"language":"en"})"));
    // The menu setting is on by default, so the missing folder comes from the unchanged language
    // and not from a disabled menu.
    EXPECT_FALSE(std::filesystem::exists(f.scripts));

    ASSERT_TRUE(f.call("set_ui_language", R"({"language":"vi"})"));
    // Comparing the full list also proves that no entry is left under the name of the other
    // language.
    EXPECT_EQ(test::names_in(f.scripts), (std::vector<std::string>{"T\u1ea3i l\u00ean b\u1eb1ng K-EL Secure Data\u2026"}));
    ASSERT_TRUE(f.call("set_ui_language", R"({"language":"en"})"));
    EXPECT_EQ(test::names_in(f.scripts), (std::vector<std::string>{"Upload with K-EL Secure Data\u2026"}));
    // The KDE entries are desktop files and carry that extension, while a Nautilus script shows
    // its bare file name.
    EXPECT_EQ(test::names_in(f.menus), (std::vector<std::string>{"Upload with K-EL Secure Data\u2026.desktop"}));
}

}  // namespace
