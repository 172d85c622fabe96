/*
 * Checks the layer around the encrypted backup engine: how its output lines and exit codes become
 * messages, how its JSON is counted and sorted, and how whole runs are reported. The first tests
 * pass text directly to the parsing functions. The ResticRepo and EncryptedRun tests start a real
 * child process, a shell script written by fake, so exit codes, signals, time limits and the
 * environment are the system's own. The run test also has its script log each step, which lets it
 * compare the order of the steps as well as the final message.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_secret_backend.hpp"
#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/restic/encrypted.hpp"
#include "syncjobs/restic/repositories.hpp"
#include "syncjobs/restic/restic.hpp"
#include "syncjobs/runs/service.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace restic = syncjobs::restic;

// A fake engine: a shell script standing in for the program.
restic::Repo fake(const test::TempDir& dir, const std::string& body) {
    // The path is the same for each call with one directory, so a new fake replaces the script of
    // the one before. Use one at a time per directory.
    const auto program = dir.path() / "kel-restic";
    test::write_file(program, "#!/bin/sh\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
    // The password is also what the environment test expects to find in RESTIC_PASSWORD.
    auto repo = restic::Repo::open(program, dir.path() / "data", restic::LocalLocation{(dir.path() / "repo").string()},
                                   "derived-password");
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(repo.has_value());
    return std::move(*repo);
}

TEST(ResticErrors, ErrorLinesKeepOnlyErrors) {
    // One leading "Fatal: " is removed whatever its case, so a second one stays, while "error:" is
    // kept. For JSON errors the item is put in front only when the message does not already name
    // it: "denied" becomes "/a: denied", but "open /a: denied" stays as it is. Progress lines,
    // blank lines and broken JSON give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"Fatal: wrong password or no key found", "wrong password or no key found"},
        {"fatal: Fatal: nested", "Fatal: nested"},
        {"error: load index: boom", "error: load index: boom"},
        {"uploading pack failed", "uploading pack failed"},
        {"scan finished in 0.2s", std::nullopt},
        {"   ", std::nullopt},
        {R"({"message_type":"error","error":{"message":"open /a: denied"},"item":"/a"})", "open /a: denied"},
        {R"({"message_type":"error","error":{"message":"denied"},"item":"/a"})", "/a: denied"},
        {R"({"message_type":"error","item":"/a"})", "/a: error"},
        // Older engines give the failed call and its error number only.
        {R"({"message_type":"error","error":{"Op":"open","Path":"/src/x","Err":13},"during":"archival","item":"/src/x"})",
         "open /src/x: permission denied"},
        {R"({"message_type":"status","percent_done":0.5})", std::nullopt},
        {"{ not json", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(restic::error_text(line), expected);
    }
}

TEST(ResticErrors, OldEnginesExitCodeOneIsReadFromItsWords) {
    const std::string no_config = "Fatal: unable to open config file: ";
    const std::string is_there = "Is there a repository at the following location?";
    // The code is worked out from the wording: 10 for no repository, 11 for a locked one and 12
    // for a wrong key. For code 10 the opening line has to go on to say that the file or key does
    // not exist; otherwise an unreachable storage would look like an empty place.
    const std::vector<std::pair<std::vector<std::string>, std::optional<int>>> cases{
        {{no_config + "stat /r/config: no such file or directory", is_there, "/r"}, 10},
        {{no_config + "<config/> does not exist", is_there}, 10},
        {{no_config + "Stat: The specified key does not exist.", is_there}, 10},
        // The same opening line for a place that could not be reached is no verdict.
        {{no_config + "Stat: Access Denied.", is_there}, 1},
        {{no_config + "Get \"http://127.0.0.1:1/b/config\": dial tcp: connection refused", is_there}, 1},
        {{"Fatal: wrong password or no key found"}, 12},
        {{"unable to create lock in backend: repository is already locked by PID 12 on host by user (UID 0, GID 0)"},
         11},
        {{"Fatal: something else"}, 1},
    };
    for (const auto& [lines, expected] : cases) {
        SCOPED_TRACE(lines.front());
        // A reader remembers what it was fed, so each case needs a new one.
        restic::ErrorLines reader;
        for (const auto& line : lines) reader.feed(line);
        EXPECT_EQ(reader.exit_code(1), expected);
        // Only exit code 1 is reinterpreted.
        EXPECT_EQ(reader.exit_code(3), 3);
    }
}

TEST(ResticErrors, ErrorLinesKeepTheNewestTwenty) {
    restic::ErrorLines reader;
    for (int i = 0; i < 30; ++i) reader.feed("error " + std::to_string(i));
    const auto kept = reader.kept();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front(), "error 10");
    EXPECT_EQ(kept.back(), "error 29");
}

TEST(ResticErrors, StepFailuresAreWorded) {
    const auto output = [](std::optional<int> code, std::vector<std::string> errors) {
        restic::Output out;
        out.code = code;
        out.errors = std::move(errors);
        return out.error_message("Listing snapshots");
    };
    // Codes 11 and 12 have fixed wordings, and the captured line "x" does not appear in them.
    EXPECT_EQ(output(11, {"x"}),
              "Listing snapshots failed: the encrypted backup is in use by another computer or run. Try again later.");
    EXPECT_EQ(output(12, {"x"}), "Listing snapshots failed: the key does not open this encrypted backup.");
    // With several error lines the newest gives the reason. Without any, the message falls back to
    // the exit code, or to "unknown" when there is none.
    EXPECT_EQ(output(1, {"old", "new"}), "Listing snapshots failed: new");
    EXPECT_EQ(output(1, {}), "Listing snapshots failed (exit code 1).");
    EXPECT_EQ(output(std::nullopt, {}), "Listing snapshots failed (exit code unknown).");

    restic::Output killed;
    // A signal takes precedence over the collected lines, because an earlier retry does not
    // explain why the process ended.
    killed.signal = 9;
    killed.errors = {"an earlier retry"};
    EXPECT_EQ(killed.error_message("Listing snapshots"),
              "Listing snapshots failed: the encrypted backup engine was stopped by signal 9.");
    restic::Output plain;
    plain.code = 1;
    // The last line is used only while there are no recognised error lines; as soon as one is
    // added below, it wins.
    plain.last_line = "unable to create lock in backend: Please reduce your request rate.";
    EXPECT_EQ(plain.error_message("Listing snapshots"),
              "Listing snapshots failed: unable to create lock in backend: Please reduce your request rate.");
    plain.errors = {"error: the kept one"};
    EXPECT_EQ(plain.error_message("Listing snapshots"), "Listing snapshots failed: error: the kept one");
}

TEST(ResticText, AddressesPathsRetentionAndPatterns) {
    // Slashes at the end of the endpoint and around the prefix are trimmed, so none is doubled in
    // the address. A prefix of just "/" leaves the bare bucket.
    EXPECT_EQ(restic::repository_url("http://127.0.0.1:7480/", {"p", "bucket", "/a/b/"}), "s3:http://127.0.0.1:7480/bucket/a/b");
    EXPECT_EQ(restic::repository_url("https://s3.example", {"p", "bucket", "/"}), "s3:https://s3.example/bucket");
    // A Windows drive becomes the first folder, in upper case and without its colon, and
    // backslashes become slashes. The closing slash is dropped except for the root, which would
    // otherwise be empty.
    EXPECT_EQ(restic::snapshot_path("C:\\Users\\me\\"), "/C/Users/me");
    EXPECT_EQ(restic::snapshot_path("d:"), "/D");
    EXPECT_EQ(restic::snapshot_path("/home/me/"), "/home/me");
    EXPECT_EQ(restic::snapshot_path("/"), "/");
    // A count of zero leaves its option out, so a policy of zeros gives no arguments at all.
    EXPECT_EQ(restic::retention_args({.last = 0, .daily = 7, .weekly = 4, .monthly = 12, .yearly = 5}),
              (std::vector<std::string>{"--keep-daily", "7", "--keep-weekly", "4", "--keep-monthly", "12",
                                        "--keep-yearly", "5"}));
    EXPECT_TRUE(restic::retention_args({.last = 0, .daily = 0, .weekly = 0, .monthly = 0, .yearly = 0}).empty());
    // The opening bracket, star, question mark and backslash are escaped; the closing bracket
    // stays as it is.
    EXPECT_EQ(restic::escape_pattern("/a/My [Docs]/*?\\"), "/a/My \\[Docs]/\\*\\?\\\\");
    // The target id "main" adds no suffix to the tag, while other ids are appended after a colon.
    EXPECT_EQ(syncjobs::encrypted::target_tag("p", "main"), "kel-plan:p");
    EXPECT_EQ(syncjobs::encrypted::target_tag("p", "t1"), "kel-plan:p:t1");
}

TEST(ResticTally, CountsFilesKeepsTheSummaryAndReportsStatus) {
    restic::BackupTally tally;
    // The result of record says whether the line changed the progress, which is true only for
    // status lines with byte counts.
    const auto line = [&](std::string_view text) { return tally.record(json::Value::parse(text)); };
    EXPECT_TRUE(line(R"({"message_type":"status","bytes_done":10,"total_bytes":20,"files_done":1,"total_files":2})"));
    EXPECT_EQ(tally.bytes_done, 10u);
    // Negative and fractional numbers are read as 0, so bytes_done falls from 10 back to 0 here.
    EXPECT_TRUE(line(R"({"message_type":"status","bytes_done":-1,"total_bytes":2.5})"));
    EXPECT_EQ(tally.bytes_done, 0u);
    EXPECT_EQ(tally.total_bytes, 0u);
    // The scan's closing line carries no byte counts and leaves the progress alone.
    EXPECT_FALSE(line(R"({"message_type":"status","action":"scan_finished","item":""})"));
    // The closing slash marks a folder, which is not counted as a new file.
    EXPECT_FALSE(line(R"({"message_type":"verbose_status","action":"new","item":"/s/dir/"})"));
    EXPECT_FALSE(line(R"({"message_type":"verbose_status","action":"new","item":"/s/a"})"));
    EXPECT_FALSE(line(R"({"message_type":"verbose_status","action":"modified","item":"/s/b"})"));
    EXPECT_FALSE(line(R"({"message_type":"verbose_status","action":"unchanged","item":"/s/c"})"));
    EXPECT_EQ(std::vector<std::uint64_t>({tally.new_count, tally.modified_count, tally.unchanged_count}),
              std::vector<std::uint64_t>({1, 1, 1}));
    // Only the paths of new files are collected; modified and unchanged ones are just counted.
    EXPECT_EQ(tally.new_files, std::vector<std::string>{"/s/a"});
    EXPECT_FALSE(line(R"({"message_type":"summary","files_new":1,"snapshot_id":"aaaa"})"));
    // A later summary replaces the earlier one. Its negative data_added is reported as missing,
    // not as 0.
    EXPECT_FALSE(line(R"({"message_type":"summary","files_new":2,"data_added":-3,"snapshot_id":"1234abcd"})"));
    EXPECT_EQ(tally.snapshot_id(), "1234abcd");
    EXPECT_EQ(tally.summary_u64("files_new"), 2u);
    EXPECT_EQ(tally.summary_u64("data_added"), std::nullopt);
    // With "/s/a" from above this makes 2'002 new files. The list of paths stops at 2'000 entries,
    // but the count goes on.
    for (int i = 0; i < 2'001; ++i)
        line(R"({"message_type":"verbose_status","action":"new","item":"/s/n)" + std::to_string(i) + "\"}");
    EXPECT_EQ(tally.new_files.size(), 2'000u);
    EXPECT_EQ(tally.new_count, 2'002u);
}

TEST(ResticTally, ForgetAnswersCountTheirFirstLineOnly) {
    // The first line is JSON with one entry per group: two removed, none and one, which makes
    // three. The readable text after it is ignored.
    EXPECT_EQ(restic::removed_snapshots("[{\"remove\":[{},{}]},{\"keep\":[]},{\"remove\":[{}]}]\n"
                                        "3 snapshots have been removed, running prune\nloading indexes...\n"),
              3u);
    EXPECT_EQ(restic::removed_snapshots("[]\n"), 0u);
    // The answer is not searched for further down: the first line is no JSON, so the result is 0
    // although the second line would count one.
    EXPECT_EQ(restic::removed_snapshots("no json\n[{\"remove\":[{}]}]\n"), 0u);
    const std::string kept = R"([{"keep":[{"id":"ab12ffff","short_id":"ab12"},{"id":"cd34eeee"}],"remove":null}])";
    // This entry has no short_id, so it is found by the beginning of its full id. The
    // "remove":null beside it does no harm.
    EXPECT_EQ(restic::kept_snapshot_id(kept, "cd34"), "cd34eeee");
    EXPECT_EQ(restic::kept_snapshot_id(kept, "9999"), std::nullopt);
}

TEST(ResticSnapshots, NewestFirstByInstantWhateverTheOffset) {
    // In UTC, a1 is 00:30 on 22 December, b2 is 23:04:36 on the 21st, d4 is 14:04:36.5 and c3 is
    // 14:04:36. Half a second therefore puts d4 before c3, so fractions of a second have to be
    // compared too.
    const std::string text = R"([
        {"id":"a1","short_id":"a1","time":"2026-12-21T19:30:00-05:00","tags":["kel-data"]},
        {"id":"b2","short_id":"b2","time":"2026-12-22T08:04:36+09:00","paths":["/s"],"hostname":"h"},
        {"id":"c3","short_id":"c3","time":"2026-12-21T14:04:36Z","summary":{"data_added":5,"other":1}},
        {"id":"d4","short_id":"d4","time":"2026-12-21T15:04:36.5+01:00"}])";
    auto snapshots = restic::read_snapshots(text);
    ASSERT_TRUE(snapshots.has_value());
    std::vector<std::string> ids;
    for (const auto& snapshot : *snapshots) ids.push_back(snapshot.id);
    // 00:30 UTC is newer than 23:04 UTC of the day before, though its text sorts first; c3 and d4 are one instant apart.
    EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b2", "d4", "c3"}));
    // Index 1 is b2 after sorting. Its time is written back with the original offset, and the
    // members it lacks become null.
    const auto written = (*snapshots)[1].to_json();
    EXPECT_EQ(written.dump(), R"({"id":"b2","short_id":"b2","time":"2026-12-22T08:04:36+09:00","hostname":"h",)"
                              R"("paths":["/s"],"tags":null,"summary":null})");
    // Index 3 is c3, whose summary also has an unknown member that does not stop the reading.
    EXPECT_EQ((*snapshots)[3].summary->data_added, 5u);
    // Without a time an entry cannot be sorted, and the whole list is refused instead of skipping
    // it.
    EXPECT_FALSE(restic::read_snapshots(R"([{"id":"a","short_id":"a"}])").has_value());
    EXPECT_EQ(restic::read_snapshots("not json").error().display(), "The list of snapshots could not be read.");
}

TEST(ResticRepo, ProbeReadsTheVerdictOfOldAndNewEngines) {
    test::TempDir dir;
    // The expected text is "true" for a repository that opens, "false" for a place without one,
    // and otherwise the error message. Exit codes 10 and 12 are taken directly, while exit code 1
    // is judged by the words on the error stream. In the last case the script kills its own shell,
    // so the process ends by a signal and has no exit code.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"exit 0", "true"},
        {"exit 10", "false"},
        {"echo 'Fatal: unable to open config file: stat /r/config: no such file or directory' >&2; exit 1", "false"},
        {"echo 'Fatal: wrong password or no key found' >&2; exit 1",
         "Opening the encrypted backup failed: the key does not open this encrypted backup."},
        {"exit 12", "Opening the encrypted backup failed: the key does not open this encrypted backup."},
        {"echo 'unable to create lock in backend: repository is already locked by PID 9' >&2; exit 1",
         "Opening the encrypted backup failed: the encrypted backup is in use by another computer or run. Try again "
         "later."},
        {"echo 'Fatal: unable to open config file: Stat: Access Denied.' >&2; exit 1",
         "Opening the encrypted backup failed: unable to open config file: Stat: Access Denied."},
        // No line in the error words: the last one still says why.
        {"echo 'Load(<config/0>) returned error, retrying after 552ms: 503' >&2; "
         "echo 'unable to open config file: 503 Service Unavailable: Please reduce your request rate.' >&2; exit 1",
         "Opening the encrypted backup failed: unable to open config file: 503 Service Unavailable: Please reduce "
         "your request rate."},
        {"kill -9 $$", "Opening the encrypted backup failed: the encrypted backup engine was stopped by signal 9."},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        // Rewrites the same script for each case, which works because the previous repo is no
        // longer used.
        const auto repo = fake(dir, body);
        const auto probed = repo.probe();
        EXPECT_EQ(probed ? (*probed ? "true" : "false") : probed.error().display(), expected);
    }
}

TEST(ResticRepo, AHangingEngineIsKilledAtItsLimit) {
    test::TempDir dir;
    // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves
    // no child behind.
    const auto repo = fake(dir, "exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    // A time-out is not an error of the call: a value comes back, with success false and no exit
    // code.
    auto out = repo.quick({"cat", "config", "--no-lock"}, 300ms);
    ASSERT_TRUE(out.has_value());
    // Far above the limit of 300 ms to allow for a slow machine, but well below the 30 seconds
    // that the script would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->code, std::nullopt);
    // The message names the time limit, although the engine ended by being killed.
    EXPECT_EQ(out->error_message("Opening the encrypted backup"),
              "Opening the encrypted backup failed: the operation timed out");
}

TEST(ResticRepo, InheritedEngineSettingsNeverReachTheChild) {
    test::TempDir dir;
    const test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "leaked-secret");
    const test::ScopedEnv password("RESTIC_PASSWORD", "leaked-password");
    const test::ScopedEnv config("RCLONE_CONFIG_X_TYPE", "leaked-remote");
    // The script prints its whole environment as plain lines and then one line of JSON, so one run
    // shows both what was inherited and which lines reach the callback.
    const auto repo = fake(dir, "env; echo '{\"message_type\":\"status\"}'");
    int json_lines = 0;
    auto out = repo.run({"snapshots"}, 10s, std::nullopt, true, [&](const json::Value&) { ++json_lines; });
    ASSERT_TRUE(out.has_value());
    // The three variables share the word "leaked" in their values, so one search covers them all.
    EXPECT_EQ(out->stdout_text.find("leaked"), std::string::npos);
    // RESTIC_PASSWORD is present, but with the password given to the repo and not the inherited
    // one.
    EXPECT_NE(out->stdout_text.find("RESTIC_PASSWORD=derived-password\n"), std::string::npos);
    EXPECT_NE(out->stdout_text.find("RESTIC_PROGRESS_FPS=0.5\n"), std::string::npos);
    // The environment lines are no JSON and stay out of the callback.
    EXPECT_EQ(json_lines, 1);
}

// One backup run from the snapshot to the check, against an engine that logs the steps it is asked for.
TEST(EncryptedRun, EachFailureSaysItsOwnReason) {
    test::AppFixture fixture;
    auto service =
        syncjobs::SyncService::open(fixture.dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    fixture.app.sync_service = service;
    const auto calls = fixture.dir.path() / "calls";
    // The summary the engine prints for a finished snapshot. Cases whose backup step prints it go
    // on to clean-up and check, even when the step exits with 3.
    const std::string saved = "echo '{\"message_type\":\"summary\",\"files_new\":1,\"data_added\":5,"
                              "\"snapshot_id\":\"0123abcd\"}'";
    const std::string snapshot = "Snapshot 0123abcd saved: 1 file new and 0 files changed (5 B of new data after "
                                 "deduplication and compression).";
    struct Case {
        const char* name;
        std::string backup;
        std::string forget;
        syncjobs::model::RunStatus status;
        std::string message;
        // The engine's commands in the order they were called, separated by spaces.
        std::string steps;
    };
    using syncjobs::model::RunStatus;
    // Only a backup without a snapshot counts as failed, and then nothing follows it. Trouble
    // after the snapshot gives a warning, and check still runs. A clean-up ended by a signal is
    // followed by another unlock, since a killed process cannot remove its own lock. A lock held
    // by someone else is left alone, and a refusal by the storage gets a message of its own.
    const Case cases[] = {
        {"a plain last line", "echo 'unable to create lock in backend: Please reduce your request rate.' >&2; exit 1",
         "", RunStatus::failed, "Backing up failed: unable to create lock in backend: Please reduce your request rate.",
         "unlock backup"},
        {"an error without its reason",
         "echo '{\"message_type\":\"error\",\"error\":{},\"during\":\"archival\",\"item\":\"/\"}' >&2; " + saved +
             "; exit 3",
         "", RunStatus::warning,
         snapshot + " The snapshot may be incomplete: the encrypted backup engine reported an error at / without "
                    "saying why. Verified.",
         "unlock backup forget check snapshots"},
        {"a killed clean-up", saved, "kill -9 $$", RunStatus::warning,
         snapshot + " Clean-up failed: the encrypted backup engine was stopped by signal 9. Old snapshots stay until "
                    "a later run removes them. Verified.",
         "unlock backup forget unlock check snapshots"},
        {"a clean-up refused by a lock",
         saved, "echo 'unable to create lock in backend: repository is already locked exclusively by PID 7' >&2; exit 1",
         RunStatus::warning,
         snapshot + " Clean-up failed: the encrypted backup is in use by another computer or run. Try again later. "
                    "Old snapshots stay until a later run removes them. Verified.",
         "unlock backup forget check snapshots"},
        {"a clean-up refused by the storage", saved, "echo 'Fatal: Delete(<data/1>): Access Denied.' >&2; exit 1",
         RunStatus::warning,
         snapshot + " Old snapshots were not removed (Clean-up failed: Delete(<data/1>): Access Denied.). With Object "
                    "Lock or a key without delete rights this is expected; storage keeps growing until they are "
                    "removed. Verified.",
         "unlock backup forget check snapshots"},
    };
    syncjobs::model::SyncJob job;
    job.id = "plan";
    job.spec.name = "Plan";
    syncjobs::model::Target target;
    target.id = "main";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to this file, so the steps of the previous case have to go first.
        std::filesystem::remove(calls);
        // Each call logs its command name. Only backup and forget run text from the case; unlock,
        // check and snapshots print nothing and exit with 0, which is why the messages can end in
        // "Verified."
        const auto repo = fake(fixture.dir, "echo \"$1\" >> '" + calls.string() + "'\ncase \"$1\" in\n  backup) " +
                                                c.backup + " ;;\n  forget) " + c.forget + " ;;\nesac\nexit 0");
        syncjobs::RunContext context(fixture.app.sync_wiring, service, job, target, "run", syncjobs::model::Trigger::manual, 1, {});
        const auto record = syncjobs::encrypted::run_backup(
            {.context = context, .repo = repo, .folder = fixture.dir.path().string(), .host = "h", .guard = false});
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.message, c.message);
        std::string steps = test::read_file(calls);
        std::ranges::replace(steps, '\n', ' ');
        // Each step ends with a line break that became a space, hence the extra space at the end.
        EXPECT_EQ(steps, c.steps + " ");
    }
}

TEST(EncryptedPlaces, LabelsAndHostNames) {
    syncjobs::store::SyncData data;
    data.connections.push_back(syncjobs::model::Connection{.id = "c1", .name = "Vault", .kind = {}});
    namespace model = syncjobs::model;
    // Leading slashes on a connection's path are reduced to one, or one is added. An id without a
    // connection is labelled with the word "connection".
    const std::vector<std::pair<model::Place, std::string>> cases{
        {model::Place{model::LocalFolder{"/backups/a"}}, "/backups/a"},
        {model::Place{model::KelPlace{"p", "bucket", "enc/"}}, "bucket/enc/"},
        {model::Place{model::KelPlace{"p", "bucket", ""}}, "bucket/"},
        {model::Place{model::ConnectionFolder{"c1", "//vault/x"}}, "Vault: /vault/x"},
        {model::Place{model::ConnectionFolder{"gone", "x"}}, "connection: /x"},
    };
    for (const auto& [place, label] : cases) EXPECT_EQ(syncjobs::place_label(&data, place), label);
    // Without any data the label falls back just as for an unknown connection, although "c1"
    // exists in data.
    EXPECT_EQ(syncjobs::place_label(nullptr, cases[3].first), "connection: /vault/x");
    syncjobs::store::Reporting reporting;
    reporting.machine_name = "  Office PC ";
    EXPECT_EQ(syncjobs::host_name(reporting), "Office PC");
    // The host of encrypted backups is trimmed as the reports' machine name is, Unicode spaces too.
    reporting.machine_name = "\u00a0Office PC\u3000";
    EXPECT_EQ(syncjobs::host_name(reporting), "Office PC");
    // A name made only of spaces is treated as no name and gives the system's own.
    reporting.machine_name = "   ";
    EXPECT_EQ(syncjobs::host_name(reporting), syncjobs::host_name(std::nullopt));
    EXPECT_FALSE(syncjobs::host_name(std::nullopt).empty());
}

}  // namespace
