/*
 * Checks the transfer queue: limits, cancelling, status changes, events and error texts. The
 * fixture gives the manager a fake job body that waits at a gate in BodyLog, so a test can hold
 * jobs in the running state, look at them, and then let them finish. Jobs run on runtime threads
 * while the test thread polls with eventually. HeadlessShell collects the events the manager
 * sends, and tests count them per job.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "credentials/manager.hpp"
#include "fake_secret_backend.hpp"
#include "core/runtime.hpp"
#include "shell/headless_shell.hpp"
#include "test_support.hpp"
#include "transfer/manager.hpp"

namespace {

using namespace std::chrono_literals;
using transfer::TransferJob;
using transfer::TransferStatus;
using transfer::TransferType;
using transfer::manager::JobContext;
using transfer::manager::TransferManager;
using Kind = TransferStatus::Kind;

// What the fake job body saw: how many ran at once, and a gate that lets them finish.
struct BodyLog {
    std::atomic<int> running{0};
    // The highest value running has reached, which shows whether the limit was ever exceeded.
    std::atomic<int> most{0};
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    // Read after the gate opens, so a test may set it while jobs are waiting.
    std::atomic<bool> fail{false};
};

// Counts itself in, waits for the gate or for cancellation, then reports full progress and the
// chosen result. A cancelled job also takes this path, so with fail set it returns an error after
// being cancelled.
asio::awaitable<AppResult<void>> fake_body(std::shared_ptr<BodyLog> log, JobContext context) {
    const int now = ++log->running;
    ++log->started;
    int seen = log->most.load();
    // Raises most to now unless another job has already stored a higher value. A failed exchange
    // reloads seen, so the comparison repeats with the current value: with most at 1 and now at 2
    // it stores 2, but if another job stored 3 meanwhile the loop ends.
    while (now > seen && !log->most.compare_exchange_weak(seen, now)) {}
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!log->release.load() && !context.job.progress->cancelled()) {
        // Waiting on a timer gives the runtime thread back between checks; a plain sleep would
        // block it for other jobs.
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    context.job.progress->set_processed(context.job.total_bytes);
    --log->running;
    if (log->fail.load()) co_return std::unexpected(AppError::s3("boom"));
    co_return AppResult<void>{};
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the limit, in case the condition became true during the final sleep.
    return condition();
}

// The manager refers to the runtime and the shell, so both are declared before it and destroyed
// after it.
struct TransferManagerTest : ::testing::Test {
    test::TempDir dir;
    runtime::Runtime runtime{4, 4};
    shell::HeadlessShell shell{dir.path(), dir.path() / "logs"};
    std::shared_ptr<BodyLog> log = std::make_shared<BodyLog>();
    // The lambda holds its own share of the log, so a body that is still running never uses a
    // destroyed one.
    std::shared_ptr<TransferManager> manager = std::make_shared<TransferManager>(
        runtime, [log = log](JobContext context) { return fake_body(log, std::move(context)); });
    std::shared_ptr<transfer::manager::S3State> clients = std::make_shared<transfer::manager::S3State>();
    std::shared_ptr<transfer::manager::ProfileState> profiles;

    // Stores one profile, p1, which upload uses by default, and connects the shell so that events
    // are recorded.
    TransferManagerTest() {
        auto store = credentials::manager::ProfileManager::create(dir.path() / "profiles", false,
                                                                  std::make_shared<test::FakeSecretBackend>())
                         .value();
        credentials::manager::Profile profile;
        profile.id = "p1";
        profile.name = "one";
        // Nothing listens there: a job body that got as far as a request would fail on it.
        profile.credential_type = credentials::manager::CustomEndpoint{"http://127.0.0.1:9", "AK", "SK"};
        store.data.profiles.emplace(profile.id, profile);
        profiles = std::make_shared<transfer::manager::ProfileState>(std::move(store));
        manager->set_app_handle(&shell);
    }
    ~TransferManagerTest() override {
        // Opens the gate first: a test that stopped early may have left bodies waiting, and they
        // must end before the runtime shuts down.
        log->release = true;
        eventually([&] { return manager->active() == 0; });
        runtime.shutdown();
    }

    // The file does not exist, which does no harm because the fake body never opens it.
    static TransferJob upload(std::string key, std::uint64_t size = 10, std::string profile = "p1") {
        return TransferJob::create(TransferType::Upload, std::move(profile), "bucket", std::nullopt, std::move(key),
                                   "/nonexistent/file", size);
    }

    std::vector<std::string> add(std::vector<TransferJob> jobs) {
        std::vector<std::string> ids;
        // Ids are collected before the jobs are moved into the manager.
        for (const auto& job : jobs) ids.push_back(job.id);
        EXPECT_TRUE(runtime.block_on(manager->add_jobs(std::move(jobs))).has_value());
        return ids;
    }
    void start() { TransferManager::process_queue(manager, clients, profiles); }
    Kind status(const std::string& id) { return manager->get_job(id).value().status.kind; }
    int count_events(std::string_view name, const std::string& id) {
        int n = 0;
        for (const auto& event : shell.events()) {
            if (event.name != name) continue;
            const auto& payload = event.payload;
            // Some payloads name the job as job_id and others as id; an event with both still
            // counts once.
            if ((payload.contains("job_id") && payload["job_id"] == id) || (payload.contains("id") && payload["id"] == id))
                ++n;
        }
        return n;
    }
};

TEST_F(TransferManagerTest, TheConcurrencyLimitHoldsAcrossDrainLoopsAndRaisingItStartsWaitingJobs) {
    manager->set_max_concurrency(2);
    std::vector<TransferJob> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(upload("k" + std::to_string(i)));
    const auto ids = add(std::move(jobs));
    start();
    // Repeated calls may each start a drain loop; together they must still respect the one limit
    // of 2.
    start();
    start();
    ASSERT_TRUE(eventually([&] { return log->started == 2; }));
    // Gives a wrongly started third job time to show up, since eventually returns as soon as two
    // have started.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->started, 2);
    EXPECT_EQ(log->most, 2);

    // No further start() call follows: raising the limit must itself get the waiting jobs going.
    manager->set_max_concurrency(4);
    ASSERT_TRUE(eventually([&] { return log->started == 4; }));
    log->release = true;
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(ids, [&](const std::string& id) { return status(id) == Kind::Completed; });
    }));
    EXPECT_LE(log->most, 4);
    EXPECT_TRUE(eventually([&] { return manager->active() == 0; }));
}

TEST_F(TransferManagerTest, SettingsAreClampedAndBandwidthIsValidated) {
    // Values outside the range move to the nearest end: jobs stay within 1 to 20 and parts, below,
    // within 1 to 16.
    const std::vector<std::pair<unsigned, unsigned>> jobs{{0, 1}, {7, 7}, {25, 20}};
    for (auto [given, stored] : jobs) {
        manager->set_max_concurrency(given);
        EXPECT_EQ(manager->max_concurrency(), stored) << given;
    }
    const std::vector<std::pair<unsigned, unsigned>> parts{{0, 1}, {17, 16}, {40, 16}, {4, 4}};
    for (auto [given, stored] : parts) {
        manager->set_part_concurrency(given);
        EXPECT_EQ(manager->part_concurrency(), stored) << given;
    }
    // Both ends of the range are accepted: 65,536 bytes is 64 KiB and 1,073,741,824 bytes is
    // 1,048,576 KiB. One byte beyond either end is refused, while 0 means unlimited.
    for (std::uint64_t ok : {0ull, 65'536ull, 1'073'741'824ull}) EXPECT_TRUE(manager->set_bandwidth(ok)) << ok;
    for (std::uint64_t bad : {65'535ull, 1'073'741'825ull}) {
        auto refused = manager->set_bandwidth(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
    }
    // The refused values changed nothing; the last accepted one is still in force.
    EXPECT_EQ(manager->bandwidth(), 1'073'741'824u);
}

TEST_F(TransferManagerTest, AJobTakesTheBandwidthInForceWhenAdded) {
    ASSERT_TRUE(manager->set_bandwidth(1'048'576));
    auto own = upload("own");
    // An explicit 0 counts as the job's own choice and is not replaced by the manager's setting.
    own.bandwidth_limit = 0;
    const auto ids = add({upload("a"), std::move(own)});
    EXPECT_EQ(manager->get_job(ids[0])->bandwidth_limit, 1'048'576u);
    EXPECT_EQ(manager->get_job(ids[1])->bandwidth_limit, 0u);
}

TEST_F(TransferManagerTest, CancellingAQueuedJobKeepsItFromStartingAndSendsOneEvent) {
    // With a limit of 1 the first job holds the only place, so the second is surely still queued
    // when it is cancelled.
    manager->set_max_concurrency(1);
    const auto ids = add({upload("first"), upload("second")});
    start();
    ASSERT_TRUE(eventually([&] { return log->started == 1; }));
    const int before = count_events("transfer-update", ids[1]);
    EXPECT_TRUE(runtime.block_on(manager->cancel_job(ids[1])));
    // A second cancel finds nothing to do: it returns false and sends no further event.
    EXPECT_FALSE(runtime.block_on(manager->cancel_job(ids[1])));
    EXPECT_EQ(count_events("transfer-update", ids[1]), before + 1);
    EXPECT_EQ(status(ids[1]), Kind::Cancelled);
    EXPECT_FALSE(manager->get_job(ids[1])->finished_at);

    log->release = true;
    ASSERT_TRUE(eventually([&] { return status(ids[0]) == Kind::Completed; }));
    // The freed place could now be given to the cancelled job; the wait leaves time for such a
    // start to be seen.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->started, 1);
    EXPECT_EQ(status(ids[1]), Kind::Cancelled);
}

TEST_F(TransferManagerTest, CancellingARunningJobEndsItCancelledWithoutAFailure) {
    // The body will return an error once it notices the cancellation, and that error must not turn
    // Cancelled into Failed.
    log->fail = true;
    const auto ids = add({upload("running")});
    start();
    ASSERT_TRUE(eventually([&] { return log->started == 1; }));
    EXPECT_TRUE(runtime.block_on(manager->cancel_job(ids[0])));
    // The status may change before the body has ended, so the test waits for the body too.
    ASSERT_TRUE(eventually([&] { return manager->active() == 0; }));
    EXPECT_EQ(status(ids[0]), Kind::Cancelled);
    EXPECT_FALSE(runtime.block_on(manager->cancel_job(ids[0])));
}

TEST_F(TransferManagerTest, AFailedBodyFailsTheJobWithItsDisplayTextAndAMissingProfileToo) {
    log->fail = true;
    // The gate is open from the start, so the body does not wait.
    log->release = true;
    const auto ids = add({upload("x"), upload("y", 10, "gone")});
    start();
    ASSERT_TRUE(eventually([&] { return manager->get_job(ids[0])->status.is_terminal() &&
                                        manager->get_job(ids[1])->status.is_terminal(); }));
    EXPECT_EQ(manager->get_job(ids[0])->status, TransferStatus::failed("S3 error: boom"));
    // The profile error, not "boom", shows that this job failed on its profile lookup.
    EXPECT_EQ(manager->get_job(ids[1])->status, TransferStatus::failed("Profile not found: gone"));
    EXPECT_TRUE(manager->get_job(ids[0])->finished_at);
}

TEST_F(TransferManagerTest, ADownloadWithoutADestinationFailsWithTheIoError) {
    // Built without the fake body, so the manager's own job code runs.
    auto real = std::make_shared<TransferManager>(runtime);
    real->set_app_handle(&shell);
    auto job = TransferJob::create(TransferType::Download, "p1", "bucket", std::nullopt, "k", "/nonexistent/file", 10);
    const auto id = job.id;
    ASSERT_TRUE(runtime.block_on(real->add_jobs({std::move(job)})).has_value());
    TransferManager::process_queue(real, clients, profiles);
    ASSERT_TRUE(eventually([&] { return real->get_job(id)->status.is_terminal(); }));
    EXPECT_EQ(real->get_job(id)->status.failure, "IO error: Missing download destination. Queue the download again.");
}

TEST_F(TransferManagerTest, FinishedStatusesAreNotOverwritten) {
    const auto ids = add({upload("a")});
    runtime.block_on(manager->set_status(ids[0], TransferStatus::failed("S3 error: x")));
    const int events = count_events("transfer-update", ids[0]);
    // A finished job ignores a different status, and no event is sent for the attempt.
    runtime.block_on(manager->set_status(ids[0], TransferStatus::completed()));
    EXPECT_EQ(manager->get_job(ids[0])->status, TransferStatus::failed("S3 error: x"));
    EXPECT_EQ(count_events("transfer-update", ids[0]), events);
    // Setting the same status again is let through and announced once more.
    runtime.block_on(manager->set_status(ids[0], TransferStatus::failed("S3 error: x")));
    EXPECT_EQ(count_events("transfer-update", ids[0]), events + 1);
}

TEST_F(TransferManagerTest, AddingAnnouncesEachJobAndRemovingOrClearingSendsNothing) {
    const auto ids = add({upload("a"), upload("b")});
    for (const auto& id : ids) {
        EXPECT_EQ(count_events("transfer-added", id), 1);
        EXPECT_EQ(count_events("transfer-update", id), 1);
    }
    runtime.block_on(manager->set_status(ids[0], TransferStatus::completed()));
    const auto before = shell.events().size();
    // Returns how many jobs were cleared; the job still pending stays until it is removed below.
    EXPECT_EQ(runtime.block_on(manager->clear_completed()), 1u);
    EXPECT_TRUE(runtime.block_on(manager->remove_job(ids[1])));
    EXPECT_FALSE(runtime.block_on(manager->remove_job(ids[1])));
    EXPECT_EQ(shell.events().size(), before);
    EXPECT_TRUE(manager->list_jobs().empty());
}

TEST_F(TransferManagerTest, ProgressIsShownCappedAtTheTotalAndEnsureActiveNamesTheStatus) {
    const auto ids = add({upload("a", 5)});
    start();
    ASSERT_TRUE(eventually([&] { return log->started == 1; }));
    EXPECT_TRUE(manager->check_active(ids[0]));
    // get_job hands out a job that shares its progress object with the running one, so this acts
    // on the live counter. A count of 50 against a total of 5 is shown as 5.
    manager->get_job(ids[0])->progress->set_processed(50);
    ASSERT_TRUE(eventually([&] { return manager->get_job(ids[0])->processed_bytes == 5; }));
    log->release = true;
    ASSERT_TRUE(eventually([&] { return status(ids[0]) == Kind::Completed; }));
    auto refused = manager->check_active(ids[0]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Configuration error: Multipart upload stopped because the transfer is no longer active (Completed)");
    // An id that is not in the list gets the plain cancelled text. text() lacks the "Configuration
    // error: " prefix that display() adds.
    EXPECT_EQ(manager->check_active("none").error().text(), "Multipart upload was cancelled");
}

TEST(TransferJobSize, MultipartFromOneHundredMebibytesAndNeverForDownloads) {
    // 104,857,600 is 100 times 1,048,576, the smallest size that counts; one byte less does not.
    auto job = TransferJob::create(TransferType::Upload, "p", "b", std::nullopt, "k", "/nonexistent", 104'857'600);
    EXPECT_TRUE(transfer::manager::is_multipart_upload_job(job));
    job.total_bytes = 104'857'599;
    EXPECT_FALSE(transfer::manager::is_multipart_upload_job(job));
    job.transfer_type = TransferType::Download;
    // Well above the threshold, so the refusal comes from the transfer type alone.
    job.total_bytes = 200'000'000;
    EXPECT_FALSE(transfer::manager::is_multipart_upload_job(job));
}

}  // namespace
