/*
 * Runs SyncStore against real files in temporary folders, and checks SyncData's bounded history
 * and its lookups in memory. The store tests open a path, pass change a function that edits the
 * data, and compare the file on disk with what the store holds. Together they pin down which files
 * are refused and left untouched, that a failed change alters neither memory nor file, and that a
 * path has one opener at a time, within a process and between processes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "syncjobs/plans/store.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs_support.hpp"
#include "test_support.hpp"

using namespace syncjobs::model;
using namespace syncjobs::store;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view locked_text = "Sync jobs are open in another copy of K-EL Secure Data. Close it and restart.";
constexpr std::string_view unreadable_text = "Sync jobs could not be read. Scheduling is off; the file was kept unchanged.";
constexpr std::string_view newer_text = "This sync jobs file was written by a newer version of K-EL Secure Data.";

// The store lives only until this function returns, so a successful open gives the path free again
// and the next open in a test is not blocked by it.
std::string open_error(const fs::path& path) {
    auto store = SyncStore::open(path);
    return store ? std::string("opened") : store.error().display();
}

// A file of exactly size bytes that reads as an empty store.
std::string padded_store(std::size_t size) {
    // The 2 is for the closing quote and brace. The head is 24 bytes, so a size of 30 gets 4
    // filler characters: 24 + 4 + 2. A size below 26 would wrap around in the subtraction.
    const std::string head = R"({"version":1,"padding":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Runs a command and answers what it printed.
std::string output_of(const std::string& command) {
    // pclose as the deleter also waits for the command to end. If popen fails the pipe is null,
    // the loop does not run and the answer is an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

}  // namespace

TEST(SyncStore, MissingFileIsAnEmptyStoreWrittenAtTheFirstChange) {
    test::TempDir dir;
    const auto path = dir / "data/sync.json";
    // Opening a path with no file succeeds but must not create sync.json; the first change does
    // that.
    auto store = SyncStore::open(path);
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(store->data(), SyncData{});
    ASSERT_TRUE(store->change([](SyncData& data) { return mark_saved_jobs_migrated(data); }));
    // The exact text fixes the key order and the rule that absent values are written as null, so
    // adding or moving a field in the stored form means updating this string.
    EXPECT_EQ(test::read_file(path),
              R"({"version":1,"jobs":[],"connections":[],"history":[],"migrated_saved_jobs":true,"repositories":[],)"
              R"("reporting":{"place":null,"machine_id":"","machine_name":"","last_published_at":null,"last_error":null},"collectors":[]})");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask removes the file type bits; what remains must let the owner read and write and give
    // nobody else access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(dir / "data/sync.lock"));
}

TEST(SyncStore, OpeningReadsOnlyWhatItCanTrust) {
    struct Case {
        std::string label;
        std::string content;
        std::string error;  // "opened" when it opens
    };
    // The size limit is inclusive: max_file_bytes opens and one byte more does not. Versions 0 and
    // 2 both get the "newer" message, since the check is for a version other than 1. The 100,000
    // nested brackets must end in an ordinary error rather than use up the stack.
    const std::vector<Case> cases{
        {"only a version", R"({"version":1})", "opened"},
        {"exactly 32 MiB", padded_store(max_file_bytes), "opened"},
        {"one byte more", padded_store(max_file_bytes + 1), "The sync jobs file is too large to open."},
        {"no version", R"({"jobs":[]})", std::string(unreadable_text)},
        {"version 0", R"({"version":0})", std::string(newer_text)},
        {"version 2", R"({"version":2})", std::string(newer_text)},
        {"a key twice", R"({"version":1,"jobs":[],"jobs":[]})", std::string(unreadable_text)},
        {"not JSON", "{", std::string(unreadable_text)},
        {"an unreadable record inside", R"({"version":1,"history":[{"id":"r"}]})", std::string(unreadable_text)},
        {"deeply nested", R"({"version":1,"jobs":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         std::string(unreadable_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        test::write_file(dir / "sync.json", c.content);
        EXPECT_EQ(open_error(dir / "sync.json"), c.error);
        // Opening must not rewrite the file, whether it was accepted or refused. The
        // interrupted-run test below covers a case where opening does write.
        EXPECT_EQ(test::read_file(dir / "sync.json"), c.content);
    }
    // A bare file name has no parent folder, and that is refused before any file is involved.
    EXPECT_EQ(open_error("sync.json"), "Missing data directory.");
}

TEST(SyncStore, RewritesInCurrentFormDroppingUnknownKeys) {
    test::TempDir dir;
    const auto path = dir / "sync.json";
    // This place has neither a kind nor a prefix. It is read as a storage place with an empty
    // prefix, and the next change writes both out in full.
    test::write_file(path, R"({"zzz":1,"version":1,"repositories":[{"id":"r","name":"n","fingerprint":"F",)"
                           R"("created_at":3,"place":{"profile_id":"p","bucket":"b"}}]})");
    auto store = SyncStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->data().repositories.size(), 1u);
    EXPECT_EQ(store->data().repositories[0].place, (Place{KelPlace{"p", "b", ""}}));
    ASSERT_TRUE(store->change([](SyncData& data) { return record_run(data, RunRecord{.id = "x"}); }));
    const auto text = test::read_file(path);
    // Unknown keys are not carried along, so they disappear from the file with the first change.
    EXPECT_EQ(text.find("zzz"), std::string::npos);
    EXPECT_NE(text.find(R"("place":{"kind":"storage","profile_id":"p","bucket":"b","prefix":""})"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"version":1,"jobs":[],"connections":[],"history":[{"id":"x",)"));
}

TEST(SyncStore, SecondOpenerInThisProcessIsRefused) {
    test::TempDir dir;
    auto first = SyncStore::open(dir / "sync.json");
    ASSERT_TRUE(first);
    EXPECT_EQ(open_error(dir / "sync.json"), locked_text);
    // Assigning the error destroys the store held in first, and with it the hold on the path. That
    // is why the next open succeeds.
    first = std::unexpected(AppError::sync("closed"));
    EXPECT_EQ(open_error(dir / "sync.json"), "opened");
}

TEST(SyncStore, SecondProcessGetsTheOtherCopyMessageAndLeavesTheFile) {
    test::TempDir dir;
    const auto path = dir / "sync.json";
    auto store = SyncStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->change([](SyncData& data) { return record_run(data, RunRecord{.id = "kept"}); }));
    const auto before = test::read_file(path);

    // The opener is a separate program, because a lock that holds inside one process says nothing
    // about a second one. It is expected to print the refusal twice. The quotes keep the path a
    // single shell argument.
    const auto printed = output_of(std::string(KEL_STORE_OPENER) + " '" + path.string() + "'");
    EXPECT_EQ(printed, std::string(locked_text) + "\n" + std::string(locked_text) + "\n");
    EXPECT_EQ(test::read_file(path), before);
}

TEST(SyncStore, UnavailableStoreRefusesEveryChange) {
    test::TempDir dir;
    test::write_file(dir / "sync.json", "{");
    // Such a store holds empty data, so letting a change through would replace the user's file
    // with an almost empty one. Each change is refused with the reason given here instead.
    auto store = SyncStore::unavailable(dir / "sync.json", std::string(unreadable_text));
    auto changed = store.change([](SyncData& data) { return mark_saved_jobs_migrated(data); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().display(), unreadable_text);
    EXPECT_TRUE(store.data().jobs.empty());
    EXPECT_EQ(test::read_file(dir / "sync.json"), "{");
}

TEST(SyncStore, FailedChangesLeaveMemoryAndFileAsTheyWere) {
    test::TempDir dir;
    const auto path = dir / "d/sync.json";
    auto store = SyncStore::open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->change([](SyncData& data) { return record_run(data, RunRecord{.id = "first"}); }));
    const auto before = test::read_file(path);

    // The function clears the history before it fails, so the later size check shows that edits
    // already made are thrown away when the function returns an error.
    auto failing = store->change([](SyncData& data) -> AppResult<void> {
        data.history.clear();
        return std::unexpected(AppError::sync("no"));
    });
    EXPECT_FALSE(failing);
    // Here the edit succeeds but the text to be written would not fit: the name alone fills
    // max_file_bytes. The record must not stay in memory either.
    auto full = store->change([](SyncData& data) {
        return record_run(data, RunRecord{.id = "big", .name = std::string(max_file_bytes, 'n')});
    });
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "Sync storage is full. Delete unused jobs or connections.");
    EXPECT_EQ(store->data().history.size(), 1u);
    EXPECT_EQ(test::read_file(path), before);

    // The data folder turned into a file: the write fails and the data stays.
    fs::remove_all(dir / "d");
    test::write_file(dir / "d", "not a folder");
    auto unwritable = store->change([](SyncData& data) { return record_run(data, RunRecord{.id = "second"}); });
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), AppError::Kind::IoError);
    EXPECT_EQ(store->data().history.size(), 1u);
}

TEST(SyncStore, RunCutOffByTheEndOfTheApplicationIsScheduledAgain) {
    test::TempDir dir;
    const auto path = dir / "sync.json";
    // The same running record appears as the destination's last run and in the history, because
    // both copies have to be settled in the same way.
    const std::string running =
        R"({"id":"r1","job_id":"j","target_id":"t","name":"Docs","trigger":"schedule","started_at":1000,"status":"running","message":"Waiting to start."})";
    test::write_file(path, R"({"version":1,"jobs":[{"id":"j","enabled":true,"created_at":1,"updated_at":1,)"
                           R"("spec":{"name":"Docs","source":{"kind":"local","path":"/a"},"targets":[{"id":"t",)"
                           R"("destination":{"kind":"local","path":"/b"},"schedule":{"kind":"interval","minutes":60}}]},)"
                           R"("targets":[{"target_id":"t","last_run":)" + running + R"(}]}],"history":[)" + running + "]}");
    auto store = SyncStore::open(path);
    ASSERT_TRUE(store);
    // No change is made in this test. Opening alone marks the run failed, gives it an end time,
    // plans the next one and writes the result back, so "running" is gone from the file too.
    const auto& state = store->data().jobs[0].targets[0];
    ASSERT_TRUE(state.last_run);
    EXPECT_EQ(state.last_run->status, RunStatus::failed);
    EXPECT_EQ(state.last_run->message, "The run was interrupted: K-EL Secure Data closed before it finished.");
    EXPECT_TRUE(state.last_run->finished_at);
    EXPECT_TRUE(state.next_run);
    EXPECT_EQ(store->data().history[0], *state.last_run);
    EXPECT_EQ(test::read_file(path).find("\"running\""), std::string::npos);
}

TEST(SyncData, HistoryKeepsTheNewest300AndReplacesInPlace) {
    SyncData data;
    for (int i = 0; i < 300; ++i) data.record(RunRecord{.id = "r" + std::to_string(i)});
    // A known id replaces its record where it stands: r5 stays at index 5 and the count stays 300.
    // The new id r300 is added at the end and pushes out the oldest, r0.
    data.record(RunRecord{.id = "r5", .message = "again"});
    ASSERT_EQ(data.history.size(), 300u);
    EXPECT_EQ(data.history[5].message, "again");
    data.record(RunRecord{.id = "r300"});
    ASSERT_EQ(data.history.size(), 300u);
    EXPECT_EQ(data.history.front().id, "r1");
    EXPECT_EQ(data.history.back().id, "r300");
}

// A lookup that finds nothing returns an error meant for the user, so callers can pass it on as it
// is.
TEST(SyncData, LookupsNameWhatIsMissing) {
    SyncData data;
    EXPECT_EQ(data.connection("x").error().display(), "Connection not found. It may have been deleted.");
    EXPECT_EQ(data.job_mut("x").error().display(), "Backup plan not found. Refresh the list.");
    EXPECT_EQ(data.collector("x").error().display(),
              "This server (K-EL Secure Data Collector) is no longer paired. Pair it again.");
    EXPECT_EQ(data.repository("x").error().display(), "Encrypted backup not found. Refresh the list.");
}
