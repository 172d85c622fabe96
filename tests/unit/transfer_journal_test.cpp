/*
 * Checks how the transfer manager keeps its job list in a JSON journal across runs. A test writes
 * a journal by hand, lets configure_journal load it, then compares the jobs in memory with the
 * file the manager wrote back. Other tests queue or change jobs and look at failures, the number
 * of writes and the round trip of one job. The coroutines are run to their end with block_on, so
 * each step is finished before the next begins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/runtime.hpp"
#include "test_support.hpp"
#include "transfer/manager.hpp"

namespace {

using transfer::TransferJob;
using transfer::TransferStatus;
using transfer::TransferType;
using transfer::manager::TransferManager;
using Kind = TransferStatus::Kind;

// One stored record, as an earlier run wrote it.
std::string record(std::string_view id, std::string_view type, std::string_view status, std::string_view extra = "",
                   std::int64_t created = 1000, std::string_view finished = "null") {
    // The status and finished arguments go in as raw JSON, so the caller supplies quotes or an
    // object such as {"Failed":"x"}. The extra text must start with its own comma, because it
    // follows the last fixed field.
    return "{\"id\":\"" + std::string(id) + "\",\"profile_id\":\"p\",\"bucket\":\"b\",\"key\":\"k\",\"local_path\":\"/f\","
           "\"transfer_type\":\"" + std::string(type) + "\",\"status\":" + std::string(status) +
           ",\"total_bytes\":10,\"processed_bytes\":4,\"bytes_per_second\":7.5,\"created_at\":" +
           std::to_string(created) + ",\"finished_at\":" + std::string(finished) + ",\"is_group_root\":false" +
           std::string(extra) + "}";
}

// Saved state of a half-done upload: one finished part of 134,217,728 bytes out of a
// 300,000,000-byte file.
constexpr std::string_view multipart =
    ",\"multipart\":{\"upload_id\":\"u1\",\"part_size\":134217728,\"file_size\":300000000,\"completed\":[{\"number\":1,\"etag\":\"e\"}]}";

// Members are destroyed in reverse order, so the manager goes before the runtime it refers to, and
// the folder goes last. The destructor body shuts the runtime down before that, while the manager
// and the folder still exist.
struct JournalTest : ::testing::Test {
    test::TempDir dir;
    runtime::Runtime runtime{2, 2};
    std::shared_ptr<TransferManager> manager = std::make_shared<TransferManager>(runtime);
    std::filesystem::path path = dir / "transfers.json";

    ~JournalTest() override { runtime.shutdown(); }

    AppResult<void> load(const std::string& text) {
        test::write_file(path, text);
        return configure();
    }
    // Loads whatever is at path now. Tests that need a missing or locked file call this directly
    // instead of load.
    AppResult<void> configure() { return runtime.block_on(manager->configure_journal(path)); }
    // An unknown id makes value() throw, which fails the test at once.
    TransferJob job(const std::string& id) { return manager->get_job(id).value(); }
    json::Value stored() { return json::parse_strict(test::read_file(path)).value(); }
};

TEST_F(JournalTest, InterruptedJobsFailOrResumeByTheirKind) {
    // One record for each way a job can be found at start. An unfinished upload goes on only with
    // saved multipart state and no restore_guard: resume has just the state, restore has both,
    // small has neither. Jobs that were completed, paused or failed keep their status.
    const auto text = "[" + record("dl", "Download", "\"InProgress\"") + "," +
                      record("resume", "Upload", "\"Pending\"", std::string(multipart) + ",\"phase\":\"x\"") + "," +
                      record("restore", "Upload", "\"Pending\"",
                             std::string(multipart) +
                                 ",\"restore_guard\":{\"current_version\":\"v\",\"current_etag\":null,\"deleted\":false}") +
                      "," + record("small", "Upload", "\"InProgress\"") + "," +
                      record("done", "Upload", "\"Completed\"", "", 1000, "2000") + "," +
                      record("paused", "Upload", "\"Paused\"") + "," +
                      record("failed", "Upload", "{\"Failed\":\"\"}", ",\"extra_key\":1") + "]";
    ASSERT_TRUE(load(text));

    EXPECT_EQ(job("dl").status, TransferStatus::failed("Interrupted when the app closed. Queue the download again to "
                                                       "choose its destination."));
    EXPECT_TRUE(job("dl").finished_at);
    const auto upload_text = TransferStatus::failed(
        "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.");
    EXPECT_EQ(job("restore").status, upload_text);
    EXPECT_EQ(job("small").status, upload_text);
    EXPECT_EQ(job("resume").status.kind, Kind::Pending);
    // The phase and the speed belong to the run that ended and are cleared, while the processed
    // count of 4 is kept for the resumed job.
    EXPECT_FALSE(job("resume").phase);
    EXPECT_EQ(job("resume").processed_bytes, 4u);
    EXPECT_EQ(job("done").status.kind, Kind::Completed);
    EXPECT_EQ(job("done").finished_at, 2000);
    EXPECT_EQ(job("done").bytes_per_second, 0.0);
    EXPECT_EQ(job("paused").status.kind, Kind::Paused);
    EXPECT_EQ(job("failed").status, TransferStatus::failed(""));
    // The resumed upload is the one job still waiting to run.
    EXPECT_TRUE(manager->has_queued_work());
    // Written back at once, with the new statuses.
    EXPECT_EQ(stored().size(), 7u);
}

TEST_F(JournalTest, NoFileStartsEmptyAndWritesAnEmptyList) {
    ASSERT_TRUE(configure());
    // The file is created at load, before any job is added.
    EXPECT_EQ(test::read_file(path), "[]");
    EXPECT_FALSE(manager->has_queued_work());
}

TEST_F(JournalTest, AnUnreadableJournalIsMovedAsideAndTheListStartsEmpty) {
    for (const auto& text : {std::string("not json"), "[" + record("x", "Upload", "\"Completed\"") + "]"}) {
        SCOPED_TRACE(text);
        // The second round cuts the 22 characters of ,"is_group_root":false out of a good record.
        // One record without a required field makes the whole list unreadable, just like text that
        // is not JSON.
        const auto broken = text == "not json" ? text : std::string(text).replace(text.find(",\"is_group_root\":false"), 22, "");
        ASSERT_TRUE(load(broken));
        EXPECT_TRUE(manager->list_jobs().empty());
        std::vector<std::string> aside;
        for (const auto& name : test::names_in(dir.path()))
            if (name.starts_with("transfers.invalid-") && name.ends_with(".json")) aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::read_file(dir / aside[0]), broken);
        // Removed so that the next round again finds exactly one file set aside.
        std::filesystem::remove(dir / aside[0]);
    }
}

TEST_F(JournalTest, AJournalThatCannotBeMovedAsideIsKeptAndNotOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    test::write_file(path, "not json");
    ::chmod(dir.path().c_str(), 0500);
    // The folder has mode 0500 during this call: the journal can be read, but nothing in the
    // folder can be renamed or created. The rights return before the first assertion, so an early
    // exit leaves a normal folder and the later check is not passed merely because writing is
    // impossible.
    auto loaded = configure();
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), AppError::Kind::IoError);
    // Later changes are not recorded over it.
    auto added = runtime.block_on(manager->add_jobs({TransferJob::create(TransferType::Upload, "p", "b", std::nullopt,
                                                                         "k", "/f", 1)}));
    // Queueing still works, with the jobs held in memory alone.
    EXPECT_TRUE(added);
    // Forces out any write still waiting, so the unchanged file is not just a matter of timing.
    runtime.block_on(manager->flush_journal());
    EXPECT_EQ(test::read_file(path), "not json");
}

TEST_F(JournalTest, FinishedJobsBeyondAThousandArePrunedOldestFirstTiesById) {
    std::string text = "[";
    for (int i = 0; i < 1'200; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "j%04d", i);
        // Pairs share a time, so ties are broken by id; a few have no finish time.
        const auto finished = i % 100 == 0 ? std::string("null") : std::to_string(10'000 + i / 2);
        text += (i ? "," : "") + record(id, "Upload", "\"Completed\"", "", 10'000 + i / 2, finished);
    }
    // The oldest record by creation time, yet it must stay, because pruning concerns finished
    // jobs.
    text += "," + record("pending", "Upload", "\"Pending\"", std::string(multipart), 1) + "]";
    ASSERT_TRUE(load(text));
    // Of 1,200 finished jobs the oldest 200, j0000 to j0199, go; the 1,000 left and the pending
    // one make 1,001. j0200 has no finish time and is still kept, so a missing time does not count
    // as oldest.
    EXPECT_EQ(manager->list_jobs().size(), 1'001u);
    EXPECT_EQ(stored().size(), 1'001u);
    EXPECT_FALSE(manager->get_job("j0199"));
    EXPECT_TRUE(manager->get_job("j0200"));
    EXPECT_TRUE(manager->get_job("pending"));
}

TEST_F(JournalTest, QueueingFailsWithTheIoErrorWhenTheJournalCannotBeWritten) {
    ASSERT_TRUE(configure());
    // A folder in the journal's place cannot be replaced by the new file.
    std::filesystem::remove(path);
    // Writing the inner file creates a folder at path, and a folder that is not empty cannot be
    // replaced by renaming a file onto it.
    test::write_file(path / "keep", "x");
    auto job = TransferJob::create(TransferType::Upload, "p", "b", std::nullopt, "k", "/f", 1);
    // Copied now, because the job is moved into add_jobs below.
    const auto id = job.id;
    auto added = runtime.block_on(manager->add_jobs({std::move(job)}));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), AppError::Kind::IoError);
    EXPECT_TRUE(added.error().text().starts_with("Could not save queued transfer: IO error: "));
    // The job stays in the list as failed, so the user can see it but the queue will not start it.
    EXPECT_EQ(manager->get_job(id)->status.kind, Kind::Failed);
    EXPECT_FALSE(manager->has_queued_work());
    // The failed write leaves no temporary file in that folder.
    EXPECT_EQ(test::names_in(path), std::vector<std::string>{"keep"});
}

TEST_F(JournalTest, StatusChangesOfManyJobsShareJournalWrites) {
    ASSERT_TRUE(configure());
    std::vector<TransferJob> jobs;
    for (int i = 0; i < 2'000; ++i)
        jobs.push_back(TransferJob::create(TransferType::Upload, "p", "b", std::nullopt, "k" + std::to_string(i), "/f", 1));
    std::vector<std::string> ids;
    for (const auto& job : jobs) ids.push_back(job.id);
    const auto before = manager->journal_writes();
    ASSERT_TRUE(runtime.block_on(manager->add_jobs(std::move(jobs))));
    // The whole batch of 2,000 jobs is saved in a single write.
    EXPECT_EQ(manager->journal_writes(), before + 1);
    for (const auto& id : ids) runtime.block_on(manager->set_status(id, TransferStatus::completed()));
    // Has to come before counting and reading: changes may still be waiting to be written, and the
    // file checked below must hold the last of them.
    runtime.block_on(manager->flush_journal());
    const auto writes = manager->journal_writes() - before - 1;
    std::printf("2,000 status changes took %llu journal writes\n", static_cast<unsigned long long>(writes));
    // Fewer than 50 writes for 2,000 changes means at least 40 changes per write on average.
    EXPECT_LT(writes, 50u);
    for (const auto& item : stored()) EXPECT_EQ(item["status"], "Completed");
}

TEST_F(JournalTest, AJobReadBackEqualsTheJobWrittenButForItsMemoryOnlyParts) {
    auto job = TransferJob::create(TransferType::Upload, "p", "b", "eu-west-1", "k", "/f", 5).with_group("g", "s3://b/");
    job.remote_source = transfer::remote::RemoteSource{"src", "id1", "id2", "sb", "r", "sk", "\"e\"", std::nullopt, 5, true};
    job.status = TransferStatus::failed("x");
    job.finished_at = 99;
    auto back = TransferJob::from_json(json::Value::parse(json::dump_compact(job.to_json()))).value();
    // Comparing the JSON texts covers the written fields at once; what is not written is checked
    // separately below.
    EXPECT_EQ(json::dump_compact(back.to_json()), json::dump_compact(job.to_json()));
    EXPECT_FALSE(back.remote_source->prepared);
    // The job read back has its own progress object and does not share the counters of the
    // original.
    EXPECT_NE(back.progress, job.progress);
    EXPECT_EQ(job.id.size(), 36u);
    // In the text form of a UUID, 36 characters long, index 14 holds the version digit, here 4 for
    // a random one.
    EXPECT_EQ(job.id[14], '4');

    auto missing = json::Value::parse(json::dump_compact(job.to_json()));
    // A missing key is refused instead of being read as empty, and the error names it.
    missing["remote_source"].erase("etag");
    auto refused = TransferJob::from_json(missing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("etag"), std::string::npos);
}

}  // namespace

// The hidden file of a download the last run left is removed at the next start, whatever the
// job's status, and when a finished job is removed; a recorded path that is not one is left alone.
TEST_F(JournalTest, AHiddenDownloadFileLeftByTheLastRunIsRemoved) {
    // Builds a name of the hidden form that the manager accepts as its own: the .kel-data- prefix,
    // a UUID and the .part ending.
    const auto part = [&](std::string_view uuid) { return (dir / (".kel-data-" + std::string(uuid) + ".part")).string(); };
    const auto running = part("0b6c7a3e-1d2f-4a5b-8c9d-0e1f2a3b4c5d");
    const auto cancelled = part("1b6c7a3e-1d2f-4a5b-8c9d-0e1f2a3b4c5d");
    const auto not_a_part = (dir / "photo.jpg").string();
    for (const auto& file : {running, cancelled, not_a_part}) test::write_file(file, "partial");
    // Dumping the path as a JSON value adds the quotes and escapes what needs it.
    const auto recorded = [](const std::string& file) { return ",\"download_part\":" + json::dump_compact(json::Value(file)); };
    ASSERT_TRUE(load("[" + record("dl", "Download", "\"InProgress\"", recorded(running)) + "," +
                     record("cancelled", "Download", "\"Cancelled\"", recorded(cancelled), 1000, "2000") + "," +
                     record("forged", "Download", "\"Pending\"", recorded(not_a_part)) + "]"));
    EXPECT_FALSE(std::filesystem::exists(running));
    EXPECT_FALSE(std::filesystem::exists(cancelled));
    // The forged record points at an ordinary file. The file survives because its name lacks the
    // hidden form, but the recorded path is cleared like the others.
    EXPECT_TRUE(std::filesystem::exists(not_a_part));
    EXPECT_FALSE(job("dl").download_part);
    for (const auto& record : stored()) EXPECT_TRUE(record.at("download_part").is_null());

    // A failed download whose file is still there (its removal failed then) takes it along when removed.
    const auto failed = part("2b6c7a3e-1d2f-4a5b-8c9d-0e1f2a3b4c5d");
    test::write_file(failed, "partial");
    auto gone = TransferJob::create(TransferType::Download, "p", "b", "k", "k", dir / "k", 7);
    gone.status = TransferStatus::failed("x");
    gone.download_part = failed;
    ASSERT_TRUE(runtime.block_on(manager->add_jobs({gone})));
    // Removing the job deletes its file too; no restart is needed for that.
    EXPECT_TRUE(runtime.block_on(manager->remove_job(gone.id)));
    EXPECT_FALSE(std::filesystem::exists(failed));
}
