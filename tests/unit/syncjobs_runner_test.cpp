/*
 * Checks how a sync run reads rclone's log, builds its filters and limits, expires old archives
 * and cleans up after a copy that was cut short. The first tests call pure functions with tables
 * of input and expected output. The archive, journal and run folder tests work on real files in a
 * temporary folder, and compare what is left on disk. Copy plan, earlier listing and journal
 * belong together: the journal is begun from the first two, and the repair later reads it back to
 * decide which files may go. Where a test needs an rclone engine, it asks for one first and stops
 * if there is none.
 */
#include <gtest/gtest.h>

#include "syncjobs/rclone/copy_journal.hpp"
#include "syncjobs/rclone/runner.hpp"
#include "test_support.hpp"

namespace {

using namespace syncjobs;
using runner::Outcome;

// A line that does not parse is reported with its text but does not stop the test: the caller gets
// an empty record, and its own counts then fail under the name of the case.
rclone::LogLine line(std::string_view json) {
    auto parsed = rclone::LogLine::parse(json);
    EXPECT_TRUE(parsed) << json;
    return parsed.value_or(rclone::LogLine{});
}

// Records as rclone 1.60 writes them for one copy.
TEST(RunnerOutcome, CountsTheLoggedCopies) {
    // One scenario: log lines in the order they arrive, then the totals they must add up to.
    // `listed` holds the names expected in `Outcome::copied`, which leaves out objects that were
    // merely archived or deleted.
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::uint64_t copied, bytes, archived, deleted;
        std::vector<std::string> listed;
    };
    // Two rows with `c` show why order matters. A lone "Deleted" counts as one deletion, but after
    // a server-side copy of the same object it completes an archiving, so the totals are 1
    // archived and 0 deleted. In the same way "Moved" followed by "Copied (new)" for `b` gives one
    // copy and one archived file, not two copies.
    const std::vector<Case> cases{
        {"new file: size from the source listing",
         {R"j({"level":"info","msg":"Copied (new)","object":"a"})j"}, 1, 5, 0, 0, {"a"}},
        {"replaced without archive",
         {R"j({"level":"info","msg":"Copied (replaced existing)","object":"b"})j"}, 1, 7, 1, 0, {"b"}},
        {"moved into the archive, then copied",
         {R"j({"level":"info","msg":"Moved (server-side)","object":"b"})j",
          R"j({"level":"info","msg":"Copied (new)","object":"b"})j"}, 1, 7, 1, 0, {"b"}},
        {"object storage archive: server-side copy then delete",
         {R"j({"level":"info","msg":"Copied (server-side copy)","object":"c"})j",
          R"j({"level":"info","msg":"Deleted","object":"c"})j"}, 0, 0, 1, 0, {}},
        {"plain deletion", {R"j({"level":"info","msg":"Deleted","object":"c"})j"}, 0, 0, 0, 1, {}},
        {"a logged size wins", {R"j({"level":"info","msg":"Multi-thread Copied (new)","object":"a","size":9})j"}, 1, 9, 0, 0, {"a"}},
        {"no object", {R"j({"level":"info","msg":"Copied (new)"})j", R"j({"level":"info","msg":"Deleted"})j"}, 0, 0, 0, 0, {}},
        {"other messages", {R"j({"level":"error","msg":"SetModTime is not supported","object":"a"})j"}, 0, 0, 0, 0, {}},
    };
    // Most records above carry no size, so the bytes of a copy are looked up here: 5 for `a`, 7
    // for `b`. The 11 of `c` must not turn up in any total, because `c` is never copied to the
    // destination itself.
    guard::Listing sizes;
    sizes.files = {{"a", 5}, {"b", 7}, {"c", 11}};
    for (const auto& c : cases) {
        Outcome outcome;
        // The outcome keeps a pointer, so the listing has to outlive it. A fresh outcome for each
        // case keeps a remembered move or server-side copy from leaking into the next one.
        outcome.sizes = &sizes;
        for (const auto& text : c.lines) outcome.record(line(text));
        EXPECT_EQ(outcome.copied_files, c.copied) << c.name;
        EXPECT_EQ(outcome.copied_bytes, c.bytes) << c.name;
        EXPECT_EQ(outcome.archived_files, c.archived) << c.name;
        EXPECT_EQ(outcome.deleted_files, c.deleted) << c.name;
        EXPECT_EQ(outcome.copied, c.listed) << c.name;
    }
}

// rclone takes the first filter that matches a path, so the order of the arguments is part of the
// result and the whole vector is compared.
TEST(RunnerFilters, ArchiveFirstThenExcludesThenIncludes) {
    model::JobSpec spec;
    // Even a plan without filters leaves out the archive folder. Otherwise a sync could treat the
    // archived versions as ordinary files.
    EXPECT_EQ(runner::filter_args(spec), (std::vector<std::string>{"--filter", "- /.kel-archive/**"}));
    // The stray spaces are deliberate: "*.tmp " must become "- *.tmp", since a space left in the
    // pattern would be matched as part of the name.
    spec.exclude = {"*.tmp "};
    spec.include = {" docs/**"};
    // The closing "- **" comes with the include list, because rclone lets through whatever no rule
    // matches. Without includes, as in the first check, it must be absent or nothing would be
    // copied.
    EXPECT_EQ(runner::filter_args(spec),
              (std::vector<std::string>{"--filter", "- /.kel-archive/**", "--filter", "- *.tmp", "--filter",
                                        "+ docs/**", "--filter", "- **"}));
}

TEST(RunnerStamps, FormatAndParse) {
    EXPECT_EQ(runner::archive_stamp(0), "1970-01-01_000000");
    // Stamps are in UTC: 1714571102 is 13:45:02 on 1 May 2024, whatever zone the computer is in.
    EXPECT_EQ(runner::archive_stamp(1714571102), "2024-05-01_134502");
    // The trailing slash is accepted because folder listings write names that way.
    EXPECT_EQ(runner::parse_stamp("1970-01-01_000000/"), 0);
    EXPECT_EQ(runner::parse_stamp("2024-05-01_134502"), 1714571102);
    // A folder that is taken for a stamp can be expired, so near misses must be refused: a date
    // without a time, 30 February, an extra character at the end, and a dash where the underscore
    // belongs.
    for (const auto* not_stamp : {"notes", "2024-05-01", "2024-02-30_120000", "2024-05-01_134502x", "2024-05-01-134502"})
        EXPECT_FALSE(runner::parse_stamp(not_stamp)) << not_stamp;
}

// The limit must cover what rclone 1.60 counts: a bucket archives a deleted file by a copy and a deletion.
TEST(RunnerLimits, DeleteLimitOfMirrors) {
    using runner::Archiving;
    // Builds a report with the two counts that matter here and leaves its other fields at their
    // defaults.
    const auto changes = [](std::uint64_t updated, std::uint64_t deleted) {
        model::GuardReport report;
        report.updated_files = updated;
        report.deleted_files = deleted;
        return report;
    };
    // `approved` is empty where no earlier report was accepted, and reaches the function as a null
    // pointer.
    struct Case {
        std::string name;
        model::GuardReport report;
        std::optional<model::GuardReport> approved;
        Archiving archiving;
        std::uint64_t limit;
    };
    // The rows fit one sum: the expected deletions, plus a tenth rounded down, plus 10. By move,
    // updates and deletions count once each: 40 + 60 = 100, so 120. Without an archive deletions
    // alone count: 60 + 6 + 10 = 76. By copy a deleted file counts twice: 40 + 2 * 60 = 160, so
    // 186. With an approved report the larger one decides: 500 + 50 + 10 = 560.
    const std::vector<Case> cases{
        {"folder with archive", changes(40, 60), std::nullopt, Archiving::by_move, 120},
        {"versioned bucket", changes(40, 60), std::nullopt, Archiving::none, 76},
        {"bucket with archive", changes(40, 60), std::nullopt, Archiving::by_copy, 186},
        {"bucket, 12 deleted of 40", changes(0, 12), std::nullopt, Archiving::by_copy, 36},
        {"bucket, 150 replaced and 50 deleted", changes(150, 50), std::nullopt, Archiving::by_copy, 285},
        {"approved report is larger", changes(0, 400), changes(0, 500), Archiving::none, 560},
        {"approved report into a bucket archive", changes(0, 1), changes(10, 100), Archiving::by_copy, 241},
        {"nothing planned", model::GuardReport{}, std::nullopt, Archiving::by_move, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runner::delete_limit(c.report, c.approved ? &*c.approved : nullptr, c.archiving), c.limit) << c.name;
}

// The `src` and `dst` remotes are internal names, so they are replaced by a path with exactly one
// leading slash. Other remotes and local paths come back unchanged.
TEST(RunnerText, PathsConfigAndNames) {
    EXPECT_EQ(runner::display_path("dst:photos/2024"), "/photos/2024");
    EXPECT_EQ(runner::display_path("dst:"), "/");
    EXPECT_EQ(runner::display_path("src://a"), "/a");
    EXPECT_EQ(runner::display_path("other:a"), "other:a");
    EXPECT_EQ(runner::display_path("/home/a"), "/home/a");

    const std::string config = "[src]\ntype = drive\ntoken = {old}\n[dst]\ntoken = {other}\n";
    // Both sections have a `token`, and only the one under the named section may change. The
    // result also loses its final newline, so the text is not byte for byte the old one around the
    // new value.
    EXPECT_EQ(runner::set_config_option(config, "src", "token", "{new}"),
              "[src]\ntype = drive\ntoken = {new}\n[dst]\ntoken = {other}");
    // An option the section lacks is not added: the config comes back as it was.
    EXPECT_EQ(runner::set_config_option("[src]\ntype = drive", "src", "token", "{new}"), "[src]\ntype = drive");

    // Names lose their slash and a carriage return, but "trail " keeps its own space, since that
    // belongs to the name. The archive folder and the empty name are dropped, and sorting ignores
    // letter case, so "Archive" and "b" come before "Photos".
    EXPECT_EQ(runner::folder_names("Photos/\nphotos-old/\r\nArchive/\n.kel-archive/\n/\ntrail /\nb\nB\n"),
              (std::vector<std::string>{"Archive", "b", "B", "Photos", "photos-old", "trail "}));
    EXPECT_EQ(runner::plural(1, "file", "files"), "1 file");
    EXPECT_EQ(runner::plural(0, "file", "files"), "0 files");
    // A file that cannot be opened reads as empty text rather than as an error.
    EXPECT_EQ(runner::read_local_head("/nonexistent/kel-file"), "");
}

// Archive folders are removed 30 days after their stamp, not a second earlier.
TEST(RunnerArchive, ExpiresFoldersOlderThanThirtyDays) {
    test::TempDir dir;
    auto engine = rclone::Engine::available(dir / "data");
    ASSERT_TRUE(engine) << engine.error().display();
    // Stands for the current time in the call below, so the result does not depend on the day the
    // test runs.
    const std::int64_t start = 1714571102;
    const auto root = dir / "dest" / ".kel-archive";
    // A name that is no stamp has no age, so a folder the user put here must survive.
    for (const auto* name : {"keep-notes"}) test::write_file(root / name / "x", "x");
    // Exactly 30 days old, 2024-04-01_134502, and so still kept. The next folder is one second
    // older and is the one that must go.
    test::write_file(root / runner::archive_stamp(start - 30 * 86'400) / "b", "b");
    test::write_file(root / runner::archive_stamp(start - 30 * 86'400 - 1) / "c", "c");
    runner::Runner runner({}, {}, *engine, nullptr, std::nullopt);
    runner::expire_archives(runner, root.string(), start);
    EXPECT_EQ(test::names_in(root), (std::vector<std::string>{runner::archive_stamp(start - 30 * 86'400), "keep-notes"}));
}

// A cut copy may have left a file under its real name only where it had begun writing and never finished.
TEST(RunnerJournal, NamesTheFilesACutCopyMayHaveLeft) {
    // The first line of a journal says where the copy went and where old versions were put. The
    // destination is JSON text inside a JSON string, hence the doubled escaping.
    const std::string head = R"j({"destination":"{\"kind\":\"local\"}","archive":"/d/.kel-archive/s"})j";
    struct Case {
        std::string name;
        std::string text;
        // Empty means that the text is no usable journal at all, which differs from a journal that
        // names no files.
        std::optional<std::vector<std::string>> new_files;
        std::vector<std::string> replaced_files;
    };
    // In the first row `a` and `b` are begun and later done, so `c` alone is left. In the second
    // the "done" line for `a` is cut off and does not count, so `a` stays suspect. The third lists
    // names that a repair must never delete by: climbing out, absolute, with a line break, with an
    // empty or "." part, or empty. Its last line lacks a newline but is complete, so it counts.
    const std::vector<Case> cases{
        {"finished files drop out",
         head + "\n{\"new\":\"a\"}\n{\"replaced\":\"b\"}\n{\"new\":\"c\"}\n{\"done\":\"a\"}\n{\"done\":\"b\"}\n",
         std::vector<std::string>{"c"}, {}},
        {"a last line cut by a kill", head + "\n{\"new\":\"a\"}\n{\"replaced\":\"b\"}\n{\"done\":\"a", std::vector<std::string>{"a"},
         {"b"}},
        {"names that are no file below the destination",
         head + R"j(
{"new":"../x"}
{"new":"/etc/passwd"}
{"new":"a\nb"}
{"new":"a//b"}
{"new":"./a"}
{"replaced":""}
{"new":"sub/ok name"})j",
         std::vector<std::string>{"sub/ok name"}, {}},
        {"no first line", "{\"new\":\"a\"}\n", std::nullopt, {}},
        {"empty", "", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = runner::read_journal(c.text);
        // Presence is compared first, because the checks below dereference both sides.
        ASSERT_EQ(read.has_value(), c.new_files.has_value());
        if (!read) continue;
        EXPECT_EQ(read->new_files, *c.new_files);
        EXPECT_EQ(read->replaced_files, c.replaced_files);
        EXPECT_EQ(read->archive, "/d/.kel-archive/s");
    }
}

// Against a real folder: only what the copy wrote and never finished goes; old versions stay.
TEST(RunnerJournal, RepairRemovesOnlyCutFiles) {
    test::TempDir dir;
    auto engine = rclone::Engine::available(dir / "data");
    ASSERT_TRUE(engine) << engine.error().display();
    const auto dest = dir / "dest";
    const auto archive = dest / ".kel-archive" / "2024-05-01_134502";
    guard::Plan plan;
    // With the listing below this gives each kind of file: `new-cut` and `sub/finished` were not
    // there before, while `moved-cut` and `not-begun` replace files of 3 bytes. `untouched` is in
    // no plan.
    plan.copies = {{"new-cut", 10}, {"moved-cut", 10}, {"not-begun", 10}, {"sub/finished", 10}};
    guard::Listing before;
    before.files = {{"moved-cut", 3}, {"not-begun", 3}, {"untouched", 3}};
    const auto journal_file = dir / "data" / "staging" / "journal";
    {
        // The inner scope ends the journal object before the repair opens the same file, as when
        // the process that wrote it is gone.
        auto journal = runner::CopyJournal::begin(journal_file, "key", archive.string(), plan, before);
        ASSERT_TRUE(journal) << journal.error().display();
        journal->finished("sub/finished");
    }
    // The folder as a cut copy leaves it: two files of 4 bytes where 10 were planned. The old
    // version of `moved-cut` already lies in the archive.
    test::write_file(dest / "new-cut", "part");
    test::write_file(dest / "moved-cut", "part");
    test::write_file(archive / "moved-cut", "old");
    // Still the old file with its 3 bytes, and with no version in the archive: the copy never
    // reached it, so deleting it would lose the only one.
    test::write_file(dest / "not-begun", "old");
    test::write_file(dest / "sub" / "finished", "0123456789");
    test::write_file(dest / "untouched", "old");
    runner::Runner runner({}, {}, *engine, nullptr, std::nullopt);

    // The journal was begun for "key". For another destination its names mean nothing, so the call
    // succeeds, drops the journal and deletes no file.
    auto other = runner::repair_interrupted_copy(runner, journal_file, dest.string(), "another place", std::nullopt);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_FALSE(std::filesystem::exists(journal_file)) << "a journal of another destination is dropped";
    EXPECT_TRUE(std::filesystem::exists(dest / "new-cut"));

    // The first journal is gone, so a second is begun, this time with nothing marked as finished.
    // `sub/finished` holds the 10 bytes that were planned for it.
    ASSERT_TRUE(runner::CopyJournal::begin(journal_file, "key", archive.string(), plan, before));
    auto repaired = runner::repair_interrupted_copy(runner, journal_file, dest.string(), "key", std::nullopt);
    ASSERT_TRUE(repaired) << repaired.error().display();
    // Both cut files are gone. The old version of `moved-cut` is not put back: it stays in the
    // archive, as the next check shows.
    EXPECT_EQ(test::names_in(dest), (std::vector<std::string>{".kel-archive", "not-begun", "sub", "untouched"}));
    EXPECT_EQ(test::names_in(archive), (std::vector<std::string>{"moved-cut"}));
    EXPECT_FALSE(std::filesystem::exists(journal_file));
    EXPECT_TRUE(runner::repair_interrupted_copy(runner, journal_file, dest.string(), "key", std::nullopt))
        << "no journal is nothing to do";
}

// The names carry a random part of six letters or digits after a known prefix. Anything that
// differs from that shape must stay, since the folder may hold files of other origin.
TEST(RunnerRunFolder, RemovesOnlyThePrivateFilesOfKilledRuns) {
    test::TempDir dir;
    const auto run_dir = dir / "sync-run";
    // The first seven have the right shape and must go. The others fail by a part of five
    // characters, an added ".bak", a dash inside the random part, or no known prefix.
    for (const auto* name : {"run-a1B2c3.conf", "verify-a1B2c3", "incomplete-ZZZZZZ", "known-hosts-a1B2c3",
                             "restic-rclone-a1B2c3.conf", "mysql-a1B2c3", "mongo-a1B2c3", "run-a1B2c.conf",
                             "run-a1B2c3.conf.bak", "run-a1-2c3.conf", "notes.txt"})
        test::write_file(run_dir / name, "");
    // The name fits, but this is a folder, and folders are left alone.
    std::filesystem::create_directories(run_dir / "run-d1r2c3.conf");
    EXPECT_EQ(rclone::remove_stale_run_files(dir.path()), 7u);
    EXPECT_EQ(test::names_in(run_dir), (std::vector<std::string>{"notes.txt", "run-a1-2c3.conf",
                                                                 "run-a1B2c.conf", "run-a1B2c3.conf.bak",
                                                                 "run-d1r2c3.conf"}));
    // A data folder that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(rclone::remove_stale_run_files(dir / "missing"), 0u);
}

}  // namespace
