/*
 * Checks the tray and the help menu: how the tray menu is built, how job lists become a tooltip, a
 * short progress text and notices, and how window and menu events hide, show or quit the app. The
 * menu and watcher tests work on plain values, where the caller keeps a Watch that carries the
 * running batch from one step to the next. The last two tests use an app fixture with a recording
 * shell and look at the calls, menus and events it collected.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/flags.hpp"
#include "desktop/help_menu.hpp"
#include "app/run.hpp"
#include "transfer/job.hpp"
#include "desktop/tray.hpp"

namespace {

using transfer::TransferJob;
using transfer::TransferStatus;

TransferJob job(std::string id, TransferStatus status, std::uint64_t total = 0, std::uint64_t done = 0, double rate = 0) {
    TransferJob out;
    out.id = std::move(id);
    out.status = std::move(status);
    out.total_bytes = total;
    out.processed_bytes = done;
    out.bytes_per_second = rate;
    return out;
}

TEST(Tray, MenuShowsThirtyPlansCutToSixtyCharactersAndAReadyUpdateFirst) {
    std::vector<tray::Plan> plans;
    // One plan more than the menu shows, so p30 must be missing while p29 is the last entry.
    for (int i = 0; i < 31; ++i) plans.emplace_back("p" + std::to_string(i), "plan " + std::to_string(i));
    std::string long_name;
    // This character takes three bytes in UTF-8. The name has 61 characters in 183 bytes and must
    // be cut to 60 characters, which is 180 bytes; a cut at 60 bytes would leave 20 characters.
    for (int i = 0; i < 61; ++i) long_name += "\u1ea1";
    plans[0].second = long_name;

    const auto menu = tray::build_menu(plans, "1.2.3");
    std::vector<std::string> ids;
    for (const auto& item : menu) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tray-update", "", "tray-open", "tray-sync", "", "tray-quit"}));
    EXPECT_EQ(menu[0].text, "Restart to update to 1.2.3");
    // The sync submenu is at index 3 because a ready update puts two items in front. Without one
    // it is at index 1, as in the idle menu below.
    const auto& runs = menu[3];
    EXPECT_TRUE(runs.enabled);
    ASSERT_EQ(runs.entries.size(), 30u);
    EXPECT_EQ(runs.entries[0].id, "tray-sync-run:p0");
    EXPECT_EQ(runs.entries[0].text, long_name.substr(0, 60 * 3));
    EXPECT_EQ(runs.entries[29].id, "tray-sync-run:p29");

    const auto idle = tray::build_menu({}, std::nullopt);
    ASSERT_EQ(idle.size(), 4u);
    EXPECT_EQ(idle[0].id, "tray-open");
    EXPECT_FALSE(idle[1].enabled);
}

TEST(Tray, RateText) {
    // The unit is chosen by the raw rate, not the rounded one: 1,048,575 is one byte short of a
    // megabyte and shows as 1024 KB/s.
    const std::pair<double, std::string> cases[] = {
        {0, "0 KB/s"}, {524288, "512 KB/s"}, {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {3145728, "3.0 MB/s"}};
    for (const auto& [rate, text] : cases) EXPECT_EQ(tray::rate_text(rate), text) << rate;
}

TEST(Tray, WatcherShowsProgressAndPostsOneNoticePerBatch) {
    tray::Watch watch;
    // 500,000 of 2,000,000 bytes gives 25%, and 524,288 bytes per second is 512 KB/s.
    auto tick = tray::watch_step(watch, {job("a", TransferStatus::in_progress(), 2000000, 500000, 524288)}, false);
    ASSERT_TRUE(tick.display);
    EXPECT_EQ(tick.display->first, "K-EL Secure Data \u2014 1 transfer left \u00b7 25% \u00b7 512 KB/s");
    EXPECT_EQ(tick.display->second, "25%");
    tick = tray::watch_step(watch,
                            {job("a", TransferStatus::in_progress(), 2000000, 500000), job("b", TransferStatus::pending()),
                             job("c", TransferStatus::pending(), 0, 0, 3145728)},
                            false);
    // The pending jobs have no size and leave the percentage at 25. The rate is the sum over the
    // jobs, here 3,145,728 from c alone.
    EXPECT_EQ(tick.display->first, "K-EL Secure Data \u2014 3 transfers left \u00b7 25% \u00b7 3.0 MB/s");
    EXPECT_FALSE(tick.notice);

    // The batch ends: the display goes back to idle and one notice counts finished and failed jobs.
    const std::vector<TransferJob> ended{job("a", TransferStatus::completed()), job("b", TransferStatus::failed("x")),
                                         job("c", TransferStatus::completed()), job("old", TransferStatus::failed("y"))};
    // The job "old" was not active in an earlier step, so its failure is not part of this batch: a
    // and c finished, b failed.
    tick = tray::watch_step(watch, ended, false);
    EXPECT_EQ(tick.display, (std::pair<std::string, std::string>{"K-EL Secure Data", ""}));
    EXPECT_EQ(tick.notice, "2 finished, 1 failed. Open the app to retry.");
    // The same list again changes nothing, so neither a display nor a second notice comes back.
    tick = tray::watch_step(watch, ended, false);
    EXPECT_FALSE(tick.display);
    EXPECT_FALSE(tick.notice);

    struct Case {
        std::vector<TransferJob> after;
        bool focused;
        std::optional<std::string> notice;
    };
    // A notice needs a job that finished or failed and a window without focus: a cancelled job
    // alone gives none, and neither does a focused window.
    const Case cases[] = {
        {{job("a", TransferStatus::completed())}, false, "1 transfer finished."},
        {{job("a", TransferStatus::cancelled())}, false, std::nullopt},
        {{job("a", TransferStatus::completed())}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        tray::Watch batch;
        tick = tray::watch_step(batch, {job("a", TransferStatus::pending())}, false);
        EXPECT_EQ(tick.display->second, "0%");  // no sizes known yet
        EXPECT_EQ(tray::watch_step(batch, c.after, c.focused).notice, c.notice);
        // The batch is emptied even when no notice was posted; otherwise its jobs would be counted
        // into the next one.
        EXPECT_TRUE(batch.seen.empty());
    }
}

TEST(Tray, WindowHidesIntoTheTrayUntilQuitAndMenuRebuildsOnlyOnChange) {
    test::AppFixture f;
    ASSERT_TRUE(tray::setup(f.app.desktop_wiring));
    EXPECT_EQ(f.shell.tray().tooltip, "K-EL Secure Data");

    shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested};
    run::on_window_event(f.app, "other", close);
    EXPECT_FALSE(close.close_prevented);
    // The same event goes to both windows in turn: "other" leaves it untouched, and the main
    // window's handler prevents the close and hides the window instead.
    run::on_window_event(f.app, "main", close);
    EXPECT_TRUE(close.close_prevented);
    EXPECT_TRUE(tray::window_in_tray(f.app.desktop_wiring));

    tray::on_menu_event(f.app.desktop_wiring, "tray-open");
    EXPECT_FALSE(tray::window_in_tray(f.app.desktop_wiring));
    // The hide comes from the prevented close, show and focus from the tray's open item.
    EXPECT_EQ(f.shell.window_calls(), (std::vector<std::string>{"hide", "show", "focus"}));

    // Setup has already set a menu, so the count is compared with this start value. Two updates to
    // the same version may add one rebuild.
    const int menus = f.shell.tray().menus_set;
    tray::set_update(f.app.desktop_wiring, "2.0.0");
    tray::set_update(f.app.desktop_wiring, "2.0.0");
    EXPECT_EQ(f.shell.tray().menus_set, menus + 1);
    EXPECT_EQ(f.shell.tray().menu[0].id, "tray-update");
    int installs = 0;
    tray::set_update_installer([&] { ++installs; });
    tray::on_menu_event(f.app.desktop_wiring, "tray-update");
    EXPECT_EQ(installs, 1);
    tray::set_sync_jobs(f.app.desktop_wiring, {{"j", "Nightly"}});
    // Index 3 again, since the update to 2.0.0 is still offered at the top.
    EXPECT_EQ(f.shell.tray().menu[3].entries.at(0).text, "Nightly");

    tray::on_menu_event(f.app.desktop_wiring, "tray-quit");
    EXPECT_EQ(f.shell.quit_code(), 0);
    shell::WindowEvent after{shell::WindowEvent::Kind::CloseRequested};
    // After quit the close must go through, or the main window would only hide and stay in the
    // tray.
    run::on_window_event(f.app, "main", after);
    EXPECT_FALSE(after.close_prevented);
}

TEST(HelpMenu, GuideItemFollowsTheLanguageAndBringsTheWindowBack) {
    test::AppFixture f;
    ASSERT_TRUE(help_menu::install(f.app.desktop_wiring));
    // The texts are chosen during refresh, so the flag can go back at once and later tests do not
    // inherit the language.
    run::flags::vietnamese.set(true);
    help_menu::refresh(f.app.desktop_wiring);
    run::flags::vietnamese.set(false);
    const auto menu = f.shell.app_menu().value();
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].text, "Tr\u1ee3 gi\u00fap");
    ASSERT_EQ(menu[0].entries.size(), 1u);
    EXPECT_EQ(menu[0].entries[0].id, "help-guide");
    EXPECT_EQ(menu[0].entries[0].text, "H\u01b0\u1edbng d\u1eabn s\u1eed d\u1ee5ng K-EL Secure Data");
    EXPECT_EQ(menu[0].entries[0].accelerator, "F1");

    // Hidden first, so the check below shows that the guide item brought the window back.
    tray::hide_main_window(f.app.desktop_wiring);
    run::on_menu_event(f.app, "help-guide");
    run::on_menu_event(f.app, "other");
    EXPECT_FALSE(tray::window_in_tray(f.app.desktop_wiring));
    const auto events = f.shell.events();
    // Two menu events were sent but one was emitted: the id "other" is ignored here.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "open-guide");
    EXPECT_TRUE(events[0].payload.is_null());
}

}  // namespace
