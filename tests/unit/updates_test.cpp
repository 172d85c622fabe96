/*
 * Exercises the self-update code in layers: the small state files, the commands that change update
 * state, the checker's decisions, feed parsing, signature checks and package unpacking. The
 * decision and parsing tests are mostly tables of inputs run through one function, with
 * SCOPED_TRACE naming the row that failed. The command tests put an Updates opened on the
 * fixture's folder into the app, call commands by name, then compare the reply, the files on disk
 * and the events the shell recorded. Signature and package tests build their inputs in memory from
 * fixed minisign texts and from small archives written by libarchive. State is shared within a
 * test but not between tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include "app_fixture.hpp"
#include "test_support.hpp"
#include "transfer/manager.hpp"
#include "updates/feed.hpp"
#include "updates/minisign.hpp"
#include "updates/package.hpp"
#include "updates/updates.hpp"

namespace {

using updates::Phase;

// ---- the state files ----

TEST(UpdateSettings, ReadsKnownKeysAndFallsBackWhole) {
    // Both settings default to true. A wrong type or a repeated key discards the whole text, not
    // just that key: in the fourth row "install_in_background":false is valid, yet true is
    // expected because "automatic" is a string. An unknown key such as "other" does no harm.
    struct Case {
        std::string text;
        bool automatic;
        bool background;
    } cases[] = {
        {R"({"automatic":false})", false, true},
        {R"({"install_in_background":false,"other":1})", true, false},
        {R"({"automatic":false,"automatic":false})", true, true},  // a key twice
        {R"({"automatic":"no","install_in_background":false})", true, true},
        {"{garbled", true, true},
        {"[]", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto settings = updates::read_settings(c.text);
        EXPECT_EQ(settings.automatic, c.automatic);
        EXPECT_EQ(settings.install_in_background, c.background);
    }
}

// An installation whose folder holds no marker file and whose portable flag is false. It is
// classed as a development copy, which has no feed target, so update_check on it starts nothing.
updates::Installation development() { return {std::filesystem::path("/nowhere/kel-data"), false}; }

TEST(UpdatesOpen, FreshViewAndInstalledRecordOfAnotherVersionIsDropped) {
    test::TempDir dir;
    // This record must exist before open, because opening is what reads it and deletes it when its
    // version differs from the running one.
    test::write_file(dir / "update-installed.json", R"({"version":"0.9.0","notes":"old"})");
    const auto updates = updates::Updates::open(dir.path(), "1.0.0", development(), {});
    // Compared as one compact string, so key order and explicit nulls are pinned along with the
    // values. A new or renamed field in the view breaks this on purpose-built text and must be
    // reflected here.
    EXPECT_EQ(json::dump_compact(updates->view()),
              R"({"current_version":"1.0.0","phase":{"state":"idle"},"manual":"development","last_checked":null,)"
              R"("settings":{"automatic":true,"install_in_background":true},"install_when_idle":false,"installed":null})");
    EXPECT_FALSE(std::filesystem::exists(dir / "update-installed.json"));

    test::write_file(dir / "update-installed.json", R"({"version":"1.0.0"})");
    const auto same = updates::Updates::open(dir.path(), "1.0.0", development(), {});
    // A record without "notes" still shows the key, as null. The file survives opening here
    // because its version is the running one; update_dismiss_installed removes it later.
    EXPECT_EQ(json::dump_compact(same->view()["installed"]), R"({"version":"1.0.0","notes":null})");
    EXPECT_TRUE(std::filesystem::exists(dir / "update-installed.json"));
}

TEST(UpdateRestart, AnswersOnlyAFreshRecordOfThisVersionAndAlwaysDeletesIt) {
    struct Case {
        std::string text;
        std::optional<bool> answer;
    };
    // Builds the record text through the same to_json that production code uses. The age is
    // subtracted from now, so a negative age of -60 gives a stamp 60 seconds ahead.
    const auto record = [](std::int64_t age, std::string_view version, bool hidden) {
        return json::dump_compact(updates::to_json(updates::Restart{updates::now() - age, std::string(version), hidden}));
    };
    // Ages keep a margin from the 900 s limit and from now: the clock may tick between
    // writing a record and reading it.
    const Case cases[] = {
        {record(890, "1.0.0", true), true},
        {record(10, "1.0.0", false), false},
        {record(900, "1.0.0", true), std::nullopt},
        {record(-60, "1.0.0", true), std::nullopt},  // stamped in the future
        {record(10, "0.9.0", true), std::nullopt},
        {R"({"at":1,"version":"1.0.0"})", std::nullopt},
        {"not json", std::nullopt},
    };
    // One folder serves every row: each round writes the file afresh, and taking the answer must
    // remove it again, even when the text cannot be parsed.
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(dir / "update-restart.json", c.text);
        // A usable record answers with its hidden flag, so false is a real answer and differs from
        // nullopt, which means no usable record. The limit is exclusive: 890 seconds is accepted
        // and 900 is refused.
        EXPECT_EQ(updates::take_update_restart(dir.path(), "1.0.0"), c.answer);
        EXPECT_FALSE(std::filesystem::exists(dir / "update-restart.json"));
    }
}

TEST(FeedTarget, ClassifiesWhereThisCopyRuns) {
    test::TempDir dir;
    // The two folders differ just in the marker file beside the executable, which is what turns a
    // development copy into one that can update itself.
    test::write_file(dir / "plain" / "kel-data", "");
    test::write_file(dir / "install" / "kel-data", "");
    test::write_file(dir / "install" / std::string(updates::package::marker_name), "");
    using updates::Manual;
    // The portable flag wins even though this folder has the marker. The parentheses around the
    // variant are needed because the comma in its template arguments would otherwise split the
    // macro's arguments.
    EXPECT_EQ(updates::feed_target({dir / "install" / "kel-data", true}), (std::variant<std::string, Manual>(Manual::portable)));
    EXPECT_EQ(updates::feed_target({std::nullopt, false}), (std::variant<std::string, Manual>(Manual::development)));
    EXPECT_EQ(updates::feed_target({"/usr/bin/kel-data", false}), (std::variant<std::string, Manual>(Manual::package)));
    EXPECT_EQ(updates::feed_target({dir / "plain" / "kel-data", false}), (std::variant<std::string, Manual>(Manual::development)));
    const auto target = updates::feed_target({dir / "install" / "kel-data", false});
    ASSERT_TRUE(std::holds_alternative<std::string>(target));
    // The middle part names the architecture, as in "linux-x86_64-app", and depends on the machine
    // running the test, so just the two ends are checked.
    EXPECT_TRUE(std::get<std::string>(target).starts_with("linux-"));
    EXPECT_TRUE(std::get<std::string>(target).ends_with("-app"));
}

// ---- the commands that change the state ----

TEST(UpdateCommands, SettingsAreWrittenPrettyAndTheFlagsSendOneEventOrNone) {
    test::AppFixture fixture;
    fixture.app.updates = updates::Updates::open(fixture.dir.path(), "1.0.0", development(), {});

    auto saved = fixture.call("update_save_settings", R"({"settings":{"automatic":false}})");
    ASSERT_TRUE(saved) << saved.error();
    // The request left out install_in_background, which takes its default of true and is written
    // too. The file is indented by two spaces and has no newline at the end.
    EXPECT_EQ(test::read_file(fixture.dir / "updates.json"), "{\n  \"automatic\": false,\n  \"install_in_background\": true\n}");
    EXPECT_EQ((*saved)["settings"]["automatic"], false);
    EXPECT_EQ(fixture.shell.events().size(), 1u);

    // A command argument of the wrong type is an error here, whereas the same mistake in the
    // stored file falls back to the defaults.
    auto refused = fixture.call("update_save_settings", R"({"settings":{"automatic":"yes"}})");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<std::string>().starts_with("invalid args `settings`"));

    auto idle = fixture.call("update_install_when_idle", R"({"enabled":true})");
    ASSERT_TRUE(idle);
    EXPECT_EQ((*idle)["install_when_idle"], true);
    const auto events = fixture.shell.events();
    // The shell's list accumulates over the test: one event from the save, none from the refused
    // save, one from this call. The event carries the same view as the reply, so a listener needs
    // no second request.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "update://changed");
    EXPECT_EQ(events[1].payload, *idle);

    test::write_file(fixture.dir / "update-installed.json", R"({"version":"1.0.0"})");
    // Replacing the object acts like a restart: it loads the record just written and drops the
    // install_when_idle flag, which is held in memory and not in updates.json.
    fixture.app.updates = updates::Updates::open(fixture.dir.path(), "1.0.0", development(), {});
    auto dismissed = fixture.call("update_dismiss_installed", "{}");
    ASSERT_TRUE(dismissed);
    EXPECT_TRUE((*dismissed)["installed"].is_null());
    EXPECT_FALSE(std::filesystem::exists(fixture.dir / "update-installed.json"));
    // Still two, so dismissing sends no event; the caller learns the new state from the reply.
    EXPECT_EQ(fixture.shell.events().size(), 2u);
    // A new process forgets the flag; a copy that cannot update itself checks nothing.
    auto checked = fixture.call("update_check", "{}");
    ASSERT_TRUE(checked);
    EXPECT_EQ((*checked)["phase"]["state"], "idle");
    EXPECT_EQ((*checked)["install_when_idle"], false);
    EXPECT_EQ(fixture.call("update_install", "{}").error(), "No update is ready to install.");
}

TEST(UpdateCommands, SettingsWriteFailureKeepsTheSettingsInMemory) {
    test::AppFixture fixture;
    fixture.app.updates = updates::Updates::open(fixture.dir.path(), "1.0.0", development(), {});
    // Made after open, so the defaults were already loaded and the write is what fails.
    std::filesystem::create_directories(fixture.dir / "updates.json");  // a folder where the file goes
    auto saved = fixture.call("update_save_settings", R"({"settings":{"automatic":false}})");
    ASSERT_FALSE(saved);
    // Memory keeps the old value when the write fails, so the running app does not act on a
    // setting that would be lost at the next start.
    EXPECT_TRUE(fixture.app.updates->snapshot().settings.automatic);
}

TEST(UpdateCommands, CheckStartsNothingWhileACheckRunsOrAnUpdateIsReady) {
    test::AppFixture fixture;
    // The executable and the marker together give this copy a feed target, so update_check is not
    // turned away early. The assertion on manual below guards that setup; without it the later
    // checks would pass for the wrong reason.
    test::write_file(fixture.dir / "app" / "kel-data", "");
    test::write_file(fixture.dir / "app" / std::string(updates::package::marker_name), "");
    // Nothing listens there: a check that did start would end failed.
    const updates::feed::Config unreachable{"https://127.0.0.1:1/latest.json",
                                            "RWSeIBuvVPEF8x/SASSiK1GCoSE5X7aPv3DzGd62LdQc4wbU+jAbK/OY"};
    // A reference to the app's own pointer, so the assignment below changes what the commands see.
    auto& updates = fixture.app.updates;
    updates = updates::Updates::open(fixture.dir.path(), "1.0.0", {fixture.dir / "app" / "kel-data", false}, unreachable);
    ASSERT_FALSE(updates->manual);

    // Setting the flag by hand stands for a check in progress. The phase stays idle, which shows
    // the command returned without contacting the unreachable feed.
    updates->checking.store(true);
    EXPECT_EQ((*fixture.call("update_check", "{}"))["phase"]["state"], "idle");
    updates->checking.store(false);
    // Going through change() directly sends no shell event, so the empty list below speaks for the
    // two commands alone.
    updates->change([](updates::Inner& inner) { inner.phase = Phase::ready("2.0.0", std::nullopt); });
    EXPECT_EQ((*fixture.call("update_check", "{}"))["phase"]["state"], "ready");
    EXPECT_TRUE(fixture.shell.events().empty());

    // With the flag clear and the phase back to idle a check does run. It ends failed, yet
    // last_checked is filled in, since the wait before the next attempt is counted from it, and
    // the flag must be cleared or no later check could start.
    updates->change([](updates::Inner& inner) { inner.phase = Phase::of(Phase::State::idle); });
    const auto checked = fixture.call("update_check", "{}");
    EXPECT_EQ((*checked)["phase"]["state"], "failed");
    EXPECT_FALSE((*checked)["last_checked"].is_null());
    EXPECT_FALSE(updates->checking.load());
}

TEST(UpdateCommands, BusyCountsOnlyTransfersThatAreWaitingOrRunning) {
    using transfer::TransferJob;
    using transfer::TransferStatus;
    test::AppFixture fixture;
    // Jobs 0 and 1 stay as created, job 2 is set running and job 3 failed. Waiting and running
    // ones count, so 2 + 1 = 3 and the failed one is left out.
    std::vector<TransferJob> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(TransferJob::create(transfer::TransferType::Upload, "p1", "bucket", std::nullopt,
                                           "key" + std::to_string(i), "/nonexistent/file", 10));
    auto& manager = *fixture.app.transfer_state;
    ASSERT_TRUE(fixture.runtime.block_on(manager.add_jobs(jobs)));
    fixture.runtime.block_on(manager.set_status(jobs[2].id, TransferStatus::in_progress()));
    fixture.runtime.block_on(manager.set_status(jobs[3].id, TransferStatus::failed("gone")));
    EXPECT_EQ(json::dump_compact(*fixture.call("update_busy", "{}")), R"({"backups":0,"transfers":3})");
}

// ---- the checker's decisions ----

TEST(UpdateChecker, ChecksWhenDueAndOnlyFromRestingPhases) {
    using enum Phase::State;
    // The wait is 21,600 seconds (six hours) after a successful check and 3,600 (one hour) after a
    // failed one, and the limit itself is already due. A phase that is checking, downloading,
    // ready or installing is not due however long ago the last check was.
    struct Case {
        bool automatic;
        Phase::State state;
        std::optional<std::int64_t> ago;
        bool due;
    } cases[] = {
        {true, idle, std::nullopt, true},
        {false, idle, std::nullopt, false},
        {true, up_to_date, 21'599, false},
        {true, up_to_date, 21'600, true},
        {true, failed, 3'599, false},
        {true, failed, 3'600, true},
        {true, checking, std::nullopt, false},
        {true, downloading, std::nullopt, false},
        {true, ready, 100'000, false},
        {true, installing, 100'000, false},
    };
    for (const auto& c : cases) {
        // The trace prints -1 for a row that has no earlier check.
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.state) << " " << c.ago.value_or(-1));
        updates::Inner inner;
        inner.settings.automatic = c.automatic;
        inner.phase = Phase::of(c.state);
        // Time is passed in, so no clock is involved: with now at 1,000,000 an age of 21,600
        // becomes a last check at 978,400. Rows without an age leave last_checked empty, meaning
        // never checked.
        if (c.ago) inner.last_checked = 1'000'000 - *c.ago;
        EXPECT_EQ(updates::check_due(inner, 1'000'000), c.due);
    }
}

TEST(UpdateChecker, InstallsSilentlyOnlyWhenHiddenIdleAndAllowed) {
    using enum updates::CycleAction;
    // The facts are filled by position: work running, window hidden, asked to install when idle,
    // an earlier install failed, background installs on, folder writable, idle cycles so far.
    // Reordering the bool members of CycleFacts would still compile but change what the rows mean.
    // A silent install waits for the second idle cycle, while an explicit request goes ahead at
    // the first, with the window shown and even after a failed install. When a silent install is
    // ruled out, the user is notified, but just while the window is hidden.
    struct Case {
        const char* name;
        updates::CycleFacts facts;
        updates::CycleAction action;
    } cases[] = {
        {"hidden, second idle cycle", {false, true, false, false, true, true, 2}, install_silently},
        {"hidden, first idle cycle", {false, true, false, false, true, true, 1}, nothing},
        {"window shown", {false, false, false, false, true, true, 5}, nothing},
        {"folder not writable, hidden", {false, true, false, false, true, false, 5}, notify},
        {"folder not writable, shown", {false, false, false, false, true, false, 5}, nothing},
        {"asked to install when idle", {false, false, true, false, true, true, 1}, install},
        {"asked, but work runs", {true, true, true, false, true, true, 0}, nothing},
        {"after a failed install", {false, true, false, true, true, true, 9}, notify},
        {"failed, asked when idle", {false, false, true, true, true, true, 1}, install},
        {"background off, hidden", {false, true, false, false, false, true, 9}, notify},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updates::decide_cycle(c.facts), c.action);
    }
}

TEST(UpdateChecker, ReadyNotificationOncePerVersion) {
    test::AppFixture fixture;
    fixture.app.updates = updates::Updates::open(fixture.dir.path(), "1.0.0", development(), {});
    // All three calls share one Updates and one wiring, so the repeated 2.0.0 is recognised and
    // dropped, while 2.1.0 counts as new: three calls, two notifications.
    updates::notify_ready(fixture.app.update_wiring, *fixture.app.updates, "2.0.0");
    updates::notify_ready(fixture.app.update_wiring, *fixture.app.updates, "2.0.0");
    updates::notify_ready(fixture.app.update_wiring, *fixture.app.updates, "2.1.0");
    const auto shown = fixture.shell.notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "K-EL Secure Data 2.0.0 is ready");
    EXPECT_EQ(shown[1].first, "K-EL Secure Data 2.1.0 is ready");
}

// ---- the feed ----

TEST(Feed, VersionsCompareBySemanticPrecedence) {
    // An empty order means that one side is not a valid version: "1.0" lacks a part and "01.0.0"
    // has a leading zero. Numeric parts compare as numbers, so 10 is above 9 and "-2" is below
    // "-10", a pre-release ranks below its release, and text after a plus sign is ignored.
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"1.0.0", "1.0.0", 0},        {"1.0.10", "1.0.9", 1},       {"2.0.0", "10.0.0", -1},
        {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-2", "1.0.0-10", -1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0+build.5", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto order = updates::feed::compare_versions(c.a, c.b);
        EXPECT_EQ(order.has_value(), c.order.has_value());
        // The result is reduced to its sign, because the table holds -1, 0 and 1.
        if (order && c.order) EXPECT_EQ(*order < 0 ? -1 : (*order > 0 ? 1 : 0), *c.order);
    }
}

TEST(Feed, ManifestSelectsThePackageOfThisTarget) {
    const std::string target = "linux-x86_64-app";
    // The result has two layers: the outer one fails when the manifest cannot be used, and the
    // inner one is empty when there is nothing newer to install. That is why both are tested
    // before the fields are read.
    auto found = updates::feed::parse_manifest(
        R"({"version":"2.0.0","notes":"Fixes","platforms":{"linux-x86_64-app":{"url":"https://feed.test/p.tar.gz","signature":"SIG"}}})",
        target, "1.0.0");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->notes, "Fixes");
    EXPECT_EQ((*found)->url, "https://feed.test/p.tar.gz");
    EXPECT_EQ((*found)->signature, "SIG");

    // Without "platforms" the url and signature are read from the top level, "name" can stand in
    // for "version", and a leading v is dropped.
    auto top = updates::feed::parse_manifest(R"({"name":"v2.0.0","url":"https://feed.test/p","signature":"S"})", target, "1.0.0");
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->version, "2.0.0");

    // The version is judged before the target is looked up. Otherwise the empty "platforms" would
    // be reported as a missing target to a copy that is already current.
    auto same = updates::feed::parse_manifest(R"({"version":"1.0.0","platforms":{}})", target, "1.0.0");
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    // A newer version without a package for this target is an error of its own kind, marked by
    // no_target so that callers can tell it from a broken manifest.
    auto other = updates::feed::parse_manifest(
        R"({"version":"2.0.0","platforms":{"darwin-aarch64-app":{"url":"https://feed.test/p","signature":"S"}}})", target,
        "1.0.0");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().no_target);

    // The rows with a readable version use 2.0.0, so they cannot pass as "nothing newer" before
    // the bad part is reached. In the third row the raw string keeps \r\n as JSON escapes, which
    // turn into real line breaks after parsing.
    for (const char* bad : {R"({"version":"2.0.0","url":"http://feed.test/p","signature":"S"})",
                            R"({"version":"2.0.0","url":"https://user:pw@feed.test/p","signature":"S"})",
                            R"({"version":"2.0.0","url":"https://feed.test/p\r\nX-Injected: 1","signature":"S"})",
                            R"({"version":"2.0.0","url":"https://feed.test/p"})", R"({"version":"two"})",
                            R"({"version":"2.0.0"})", "[1]"}) {
        SCOPED_TRACE(bad);
        auto refused = updates::feed::parse_manifest(bad, target, "1.0.0");
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().no_target);
    }
}

TEST(Feed, OnlyAnHttpsFeedWithAReadableKeyBuildsAnUpdater) {
    // Just the key line, without the comment line of a key file; this form is accepted too. The
    // three builds below change one input at a time, the scheme or the key.
    const std::string key = "RWSeIBuvVPEF8x/SASSiK1GCoSE5X7aPv3DzGd62LdQc4wbU+jAbK/OY";
    EXPECT_TRUE(updates::feed::Updater::build({"https://feed.test/latest.json", key}, "t", "1.0.0"));
    EXPECT_FALSE(updates::feed::Updater::build({"http://feed.test/latest.json", key}, "t", "1.0.0"));
    EXPECT_FALSE(updates::feed::Updater::build({"https://feed.test/latest.json", "not a key"}, "t", "1.0.0"));
}

// ---- signatures (made by minisign with a throw-away key) ----

constexpr std::string_view key_file =
    "untrusted comment: minisign public key F305F154AF1B209E\n"
    "RWSeIBuvVPEF8x/SASSiK1GCoSE5X7aPv3DzGd62LdQc4wbU+jAbK/OY\n";
// The newline at the end belongs to the signed bytes. Changing anything here invalidates the
// signatures below, which can then only be made again with the secret keys.
constexpr std::string_view signed_data = "package bytes\n";
// Four lines: a comment that nothing covers, the signature of the data, the trusted comment, and a
// second signature over the first signature and the trusted comment. In the pre-hashed form the
// first signature is made over a BLAKE2b hash of the data.
constexpr std::string_view prehashed_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSeIBuvVPEF81SfRTI5KsDJtb9BNaEkGjMRjc///vCi9JwPRS2xQiWHydBiD6peYRS7IPLdJZLIACQRsgNe1CJaXRoNVrozCQ0=\n"
    "trusted comment: release 9.0.0\n"
    "zZud+geIcc6uFvOKv+vUW9X9gLpdWt4sVVFc0vB04mvKJiQLP9J4oiWBzzGUsNaPv27qyKaKBJRbUleai2RzCQ==\n";
// The older form signs the data itself instead of its hash. Both forms must stay accepted.
constexpr std::string_view legacy_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RWSeIBuvVPEF86XT4eoNvn/OCcmVjfQv1s+cJZj/OrUXUk6EqiY36oKBrLDpyXREuwDHuBtQ7Nyr/ConD9a7maorMKVrVUZ+nQE=\n"
    "trusted comment: release 9.0.0\n"
    "SVJEgqj/gV3CasxVotgGkqAtu84RigC0SCXgfkofa6b2PdZgulnjzmr7qAUeui27Z3HTHuRqV2Cdok3cs6BjCA==\n";
// The same data signed by another key.
constexpr std::string_view other_key_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTjo3zg5GcH4711zxd922sFCP21ChMyP9tcp9uHBAGml+20TNXybRpFflZSNI1aj4QzWK0GXmMF0tb0hjo78DQVWcSV0TjQWg8=\n"
    "trusted comment: release 9.0.0\n"
    "RbWYOK8XaxphtTliEFZLzdNDPAL2kD/RgsTEPalF5tKReM8wZ0SFluLn6eH4El/VxUt8ERqky0lF+YxUghhaBA==\n";

// Encodes with the standard alphabet and padding, the variant that the signature lines use as
// well.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length from libsodium includes a terminating zero: 3 bytes need 4 characters plus that
    // zero, so 5. Dropping it keeps a stray zero byte out of the text.
    out.resize(out.size() - 1);
    return out;
}

// Replaces the first occurrence only. The searched text must be present: otherwise find returns
// npos and std::string::replace throws std::out_of_range.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(Minisign, AcceptsOnlyTheTrustedKeysUntouchedSignature) {
    const auto key = updates::minisign::parse_public_key(base64(key_file));  // the configuration's form
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(updates::minisign::parse_public_key(key_file));

    // The other key's signature claiming the trusted key's id: only the signature check is left to catch it.
    const std::string forged_id = [] {
        // Skips the untrusted comment, then keeps the text up to the next line break, which is the
        // base64 of the data signature.
        std::string line(other_key_signature.substr(other_key_signature.find('\n') + 1));
        line = line.substr(0, line.find('\n'));
        // A decoded signature line is 2 bytes of algorithm, 8 bytes of key id and 64 bytes of
        // signature, 74 in all.
        std::string raw(74, '\0');
        std::size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // Overwrites the key id, which starts after the 2 algorithm bytes. The id is stored lowest
        // byte first, so these bytes are F305F154AF1B209E from the key file's comment read
        // backwards.
        raw.replace(2, 8, "\x9e\x20\x1b\xaf\x54\xf1\x05\xf3", 8);
        return replace(std::string(other_key_signature), line, base64(raw));
    }();

    // The expected texts show the order of the checks. A foreign key id is reported as "another
    // key" before any signature is tried, and the forged id gets past that and fails on the
    // signature. A changed trusted comment leaves the data signature valid, so its own signature
    // has to catch it. The truncated row ends 66 characters into the signature line, since the
    // first line takes 54 of the 120.
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {"pre-hashed", std::string(prehashed_signature), std::string(signed_data), ""},
        {"pre-hashed, in base64", base64(prehashed_signature), std::string(signed_data), ""},
        {"legacy", std::string(legacy_signature), std::string(signed_data), ""},
        {"changed data", std::string(prehashed_signature), "package bytez\n", "does not match"},
        {"changed data, legacy", std::string(legacy_signature), "", "does not match"},
        {"other key", std::string(other_key_signature), std::string(signed_data), "another key"},
        {"other key, forged id", forged_id, std::string(signed_data), "does not match"},
        {"changed trusted comment", replace(std::string(prehashed_signature), "9.0.0", "9.9.9"), std::string(signed_data),
         "trusted comment"},
        {"truncated", std::string(prehashed_signature.substr(0, 120)), std::string(signed_data), "not a minisign"},
        {"garbage", "%%%", std::string(signed_data), "not a minisign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verified = updates::minisign::verify(*key, c.signature, c.data);
        if (c.error.empty()) {
            ASSERT_TRUE(verified) << verified.error();
            // On success verify returns the trusted comment without its prefix. That text is what
            // check_signed_for needs to tie a package to its file name and version.
            EXPECT_EQ(*verified, "release 9.0.0");
        } else {
            ASSERT_FALSE(verified);
            EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
        }
    }
}

TEST(Feed, ASignatureCountsOnlyForTheFileAndVersionItsTrustedCommentNames) {
    const std::string file = "kel-data-9.0.0.tar.gz";
    // The query is cut off before the last path segment is taken; otherwise the slash in "a/b"
    // would make the name "b".
    EXPECT_EQ(updates::feed::package_file("https://feed.test/v9/" + file + "?token=a/b"), file);
    // Fields may be parted by tabs or spaces and come in either order, and a leading v on the
    // version is allowed. Name and version must match in full, so "9.0.0-rc.1" does not pass for
    // 9.0.0. A second version field is refused even when it equals the wanted one, and "profile:"
    // or "subversion:" do not count though they end in the right words.
    struct Case {
        std::string comment;
        std::string_view version;
        bool accepted;
    } cases[] = {
        {"timestamp:1700000000\tfile:" + file + "\tversion:9.0.0", "9.0.0", true},
        {"version:v9.0.0 file:" + file, "9.0.0", true},
        {"timestamp:1700000000\tfile:" + file + "\tversion:8.0.0", "9.0.0", false},  // an old package offered as new
        {"file:kel-data-9.0.0-aarch64.tar.gz\tversion:9.0.0", "9.0.0", false},
        {"file:" + file + "\tversion:9.0.0-rc.1", "9.0.0", false},
        {"file:" + file + "\tversion:9.0.0\tversion:1.0.0", "1.0.0", false},
        {"timestamp:1700000000\tfile:" + file + "\thashed", "9.0.0", false},  // minisign's own comment
        {"release 9.0.0", "9.0.0", false},
        {"profile:" + file + "\tsubversion:9.0.0", "9.0.0", false},
        {"", "9.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        const auto bound = updates::feed::check_signed_for(c.comment, file, c.version);
        EXPECT_EQ(bound.has_value(), c.accepted);
        if (!bound)
            EXPECT_EQ(bound.error(), "The update's signature is not for " + file + " version " + std::string(c.version) + ".");
    }
    // An empty file name is refused even though the comment's empty field would equal it.
    EXPECT_FALSE(updates::feed::check_signed_for("file:\tversion:9.0.0", "", "9.0.0"));
}

// ---- packages ----

struct Entry {
    std::string path;
    mode_t type = AE_IFREG;
    std::string content;  // a link's target for AE_IFLNK
    // When set, content holds the path of the entry to link to, not file bytes.
    bool hardlink = false;
};

// Writes the entries, in the order given, as a gzip-compressed tar held in memory. Paths and link
// targets go in unchecked, which lets the tests build archives that unpack has to refuse.
std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // The null callbacks are for opening and closing, which a string does not need. The writer
    // keeps the address of out, so out has to outlive it.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* sink, const void* data, std::size_t size) -> la_ssize_t {
            // The return value tells libarchive how many bytes were taken; the full size means
            // that nothing is left to send again.
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0755);
        // Just plain files get a size, because links carry a target and no data. It must be set
        // before the header is written, as a tar header states the length of the data after it.
        if (e.hardlink) archive_entry_set_hardlink(entry, e.content.c_str());
        else if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.content.c_str());
        else if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG && !e.hardlink) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream through the callback, so
    // out is not complete before this.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

TEST(Package, UnpacksOnlyWhatStaysInsideTheFolder) {
    const Entry exe{"kel-data", AE_IFREG, "#!/bin/sh\n"};
    // Link targets are resolved from the folder of the link: "../kel-data" in bin/run stays
    // inside, but "a/../../.." in lib/x goes from depth 1 to 2, 1, 0 and then above the top. The
    // accepted row has no entry for bin, so missing parent folders must be created. Writing
    // through the link "out" is refused although its target lib lies inside.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string_view error;  // empty: unpacked
    } cases[] = {
        {"files, folders and inside links",
         {{"./", AE_IFDIR}, exe, {"lib/", AE_IFDIR}, {"lib/helper", AE_IFREG, "x"}, {"bin/run", AE_IFLNK, "../kel-data"},
          {"lib/current", AE_IFLNK, "helper"}},
         ""},
        {"absolute path", {exe, {"/tmp/evil", AE_IFREG, "x"}}, "outside"},
        {"climbing path", {exe, {"lib/../../evil", AE_IFREG, "x"}}, "outside"},
        {"absolute link", {exe, {"etc", AE_IFLNK, "/etc"}}, "outside"},
        {"link climbing out", {exe, {"lib/up", AE_IFLNK, "../../.."}}, "outside"},
        {"link climbing through a name", {exe, {"lib/x", AE_IFLNK, "a/../../.."}}, "outside"},
        {"writing through a link", {exe, {"out", AE_IFLNK, "lib"}, {"lib/", AE_IFDIR}, {"out/file", AE_IFREG, "x"}},
         "not inside a folder"},
        {"hard link", {exe, {"copy", AE_IFREG, "kel-data", true}}, "hard link"},
        {"device", {exe, {"dev", AE_IFCHR}}, "neither"},
        {"a file twice", {exe, exe}, "twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, so files left by one archive cannot affect the next.
        test::TempDir dir;
        const auto unpacked = updates::package::unpack(tar_gz(c.entries), dir.path());
        if (c.error.empty()) {
            ASSERT_TRUE(unpacked) << unpacked.error();
            // Both reads go through the unpacked links, so they prove that the links resolve as
            // well as that the files arrived.
            EXPECT_EQ(test::read_file(dir / "bin" / "run"), "#!/bin/sh\n");
            EXPECT_EQ(test::read_file(dir / "lib" / "current"), "x");
        } else {
            ASSERT_FALSE(unpacked);
            EXPECT_NE(unpacked.error().find(c.error), std::string::npos) << unpacked.error();
        }
    }
    test::TempDir dir;
    EXPECT_FALSE(updates::package::unpack("not an archive", dir.path()));
    updates::package::Limits small;
    // Only the byte limit is lowered; the 5,000 byte file then exceeds it.
    small.max_bytes = 1000;
    const auto too_big = updates::package::unpack(tar_gz({{"big", AE_IFREG, std::string(5000, 'a')}}), dir.path(), small);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("more than"), std::string::npos);
}

TEST(Package, ReplacesTheInstallFolderWholeOrNotAtAll) {
    test::TempDir dir;
    const auto folder = dir / "kel-data";
    test::write_file(folder / "kel-data", "old");
    // Absent from the new package, so its disappearance below shows that the folder is replaced
    // and not merged.
    test::write_file(folder / "old-only", "old");
    const std::string marker(updates::package::marker_name);

    // A package without the marker is refused and the old copy stays as it was.
    auto refused = updates::package::replace_folder(tar_gz({{"kel-data", AE_IFREG, "new"}}), folder, "kel-data");
    ASSERT_FALSE(refused);
    // Looks at the parent folder: any temporary or backup folder left beside the install would
    // show up as a second name. The same check follows the successful replacement.
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"kel-data"});
    EXPECT_EQ(test::read_file(folder / "kel-data"), "old");

    // The same package plus an empty marker file is accepted; the marker's presence matters, not
    // its content.
    auto replaced = updates::package::replace_folder(
        tar_gz({{"kel-data", AE_IFREG, "new"}, {marker, AE_IFREG, ""}}), folder, "kel-data");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"kel-data"});
    EXPECT_EQ(test::names_in(folder), (std::vector<std::string>{"kel-data", marker}));
    EXPECT_EQ(test::read_file(folder / "kel-data"), "new");
}

}  // namespace
