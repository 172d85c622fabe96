/*
 * Drives the sync service from due plans to finished runs, with scripted engines in place of real
 * copies. Most tests save plans through the app's commands, start them, and then read the history
 * until the runs have ended. Runs go on in other threads, so shared counters sit behind a mutex,
 * and results are awaited by polling with a limit. The subject is mostly order: run slots, turns
 * per encrypted backup and per machine, cancelling while waiting, and reads during a write. The
 * scripted engines refer to the fixture and to locals of a test, so each test has to see its runs
 * end before it returns.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/flags.hpp"
#include "fake_secret_backend.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/restic/repositories.hpp"
#include "syncjobs/runs/hooks.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/runs/turns.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs/images/image_run.hpp"
#include "syncjobs_support.hpp"
#include "util/keyed_turns.hpp"

namespace {

using namespace std::chrono_literals;
using syncjobs::model::RunStatus;
using syncjobs::model::Trigger;
namespace model = syncjobs::model;

// The id is fixed, so the due entries expected below can name "t1".
model::TargetState state_due_at(std::optional<std::int64_t> next_run) {
    model::TargetState state;
    state.target_id = "t1";
    state.next_run = next_run;
    return state;
}

// Pins the exact second at which each time limit tips over, since an off-by-one there would be
// hard to notice in use.
TEST(Scheduler, DueTriggersAndThePublishingRhythm) {
    const std::int64_t now = 1'000'000;
    struct Due {
        std::optional<std::int64_t> next_run;
        std::optional<Trigger> trigger;
    };
    // A run up to 600 seconds late still counts as scheduled, and from 601 on it is a catch-up.
    // One second ahead, or without a next run, nothing is due.
    for (const Due& c : {Due{now, Trigger::schedule}, Due{now - 600, Trigger::schedule}, Due{now - 601, Trigger::catch_up},
                         Due{now + 1, std::nullopt}, Due{std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.next_run.value_or(-1));
        const auto due = syncjobs::due_trigger(now, "p", state_due_at(c.next_run));
        EXPECT_EQ(due ? std::optional(due->trigger) : std::nullopt, c.trigger);
    }

    syncjobs::store::SyncData data;
    model::SyncJob on;
    on.id = "on";
    // Five seconds late, so the plan is due. The copy made below is just as late and differs in
    // being disabled, which is the sole reason it stays out of the list.
    on.targets = {state_due_at(now - 5)};
    model::SyncJob off = on;
    off.id = "off";
    off.enabled = false;
    data.jobs = {off, on};
    EXPECT_EQ(syncjobs::due_list(data, now), (std::vector<syncjobs::DueEntry>{{"on", "t1", Trigger::schedule}}));

    // Without a place to publish to there is nothing to do, however long ago the last time was.
    // Once a place is set, never having published makes it due at once.
    EXPECT_FALSE(syncjobs::publish_due(data, now));
    data.reporting.place = model::KelPlace{"profile", "bucket", ""};
    EXPECT_TRUE(syncjobs::publish_due(data, now));
    // Six hours are 21,600 seconds, and more than that must have passed: exactly six hours is
    // still too soon.
    data.reporting.last_published_at = now - 21'600;
    EXPECT_FALSE(syncjobs::publish_due(data, now));
    data.reporting.last_published_at = now - 21'601;
    EXPECT_TRUE(syncjobs::publish_due(data, now));

    // A first try needs no waiting. After a failure more than 1,800 seconds must pass, so half an
    // hour to the second is refused.
    EXPECT_TRUE(syncjobs::retry_allowed(std::nullopt, now));
    EXPECT_FALSE(syncjobs::retry_allowed(now - 1'800, now));
    EXPECT_TRUE(syncjobs::retry_allowed(now - 1'801, now));
}

TEST(FifoSemaphore, WaitersGetTheirPermitInTheOrderTheyAsked) {
    asio::io_context io;
    util::FifoSemaphore slots(2);
    std::vector<int> order;
    // A permit lives as long as its object, so keeping it here holds the slot and resetting the
    // entry gives it back.
    std::vector<std::optional<util::FifoSemaphore::Permit>> held(6);
    // The permit is moved out of the coroutine, as it would otherwise be returned when the
    // coroutine ends. The captures live in the lambda object and not in the coroutine, so `take`
    // must be a named variable that outlasts the runs.
    auto take = [&](int n) -> asio::awaitable<void> {
        auto permit = co_await slots.acquire();
        order.push_back(n);
        held[n].emplace(std::move(permit));
    };
    // Waiting coroutines keep the context busy, so it is only polled.
    const auto settle = [&] {
        // Once a context has run out of work it counts as stopped, and `poll` would return at once
        // without running anything. Restarting it first makes the helper usable any number of
        // times.
        io.restart();
        io.poll();
    };
    // Six ask for two slots: 0 and 1 get them, and 2 to 5 wait in that order.
    for (int n = 0; n < 6; ++n) asio::co_spawn(io, take(n), asio::detached);
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    // A permit given back goes to the longest waiter, before one who asks later.
    held[1].reset();
    settle();
    // A second 5 joins at the back of the queue. The slot given back before went to 2, and the
    // next two go to 3 and 4, so neither 5 gets in.
    asio::co_spawn(io, take(5), asio::detached);
    settle();
    held[0].reset();
    held[2].reset();
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Both slots are still held, by 3 and 4, and two coroutines are waiting: a returned permit was
    // handed on and not counted as free.
    EXPECT_EQ(slots.available(), 0u);
}

TEST(KeyedTurns, OneHolderPerKeyInTheOrderTheyAskedAndNoWaitAcrossKeys) {
    asio::io_context io;
    util::KeyedTurns turns;
    std::vector<std::string> order;
    std::map<std::string, std::optional<util::KeyedTurns::Turn>> held;
    // The parameters are taken by value because the coroutine goes on after the caller's strings
    // are gone.
    auto take = [&](std::string key, std::string name) -> asio::awaitable<void> {
        auto turn = co_await turns.take(std::move(key));
        order.push_back(name);
        held[name].emplace(std::move(turn));
    };
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    asio::co_spawn(io, take("a", "a1"), asio::detached);
    asio::co_spawn(io, take("a", "a2"), asio::detached);
    asio::co_spawn(io, take("b", "b1"), asio::detached);
    asio::co_spawn(io, take("a", "a3"), asio::detached);
    settle();
    // `b1` asked after `a2` but has another key, so it does not wait behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
    held["a1"].reset();
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
    held["a2"].reset();
    held["b1"].reset();
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
    // Just `a` is left, held by `a3`. Its last turn given back removes the key itself, so the map
    // does not grow with every repository that was ever used.
    EXPECT_EQ(turns.keys(), 1u);
    held["a3"].reset();
    EXPECT_EQ(turns.keys(), 0u);
}

// Two runs take turns when their repositories have the same identity. A spelling that gives
// another identity would let both write into one repository at once.
TEST(RepositoryTurns, OneRepositoryHoweverItsPlaceIsSpelt) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    std::filesystem::create_directories(dir.path() / "repo");
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
    // Endpoint and connection matter for buckets and servers respectively, so local folders can
    // leave both out.
    const auto id = [](model::Place place, std::optional<std::string> endpoint = std::nullopt,
                       const model::Connection* connection = nullptr) {
        return syncjobs::repository_identity(place, endpoint, connection);
    };
    const auto local = [](std::string path) { return model::Place{model::LocalFolder{std::move(path)}}; };
    const std::string repo = id(local(root + "/repo"));
    // ".." is removed from the text before links are followed. `link` points to the root itself,
    // so the file system would read "link/../repo" beside the root, yet it must equal "repo". That
    // also makes "missing/../repo" work. Letter case does not count either: "REPO" is the same
    // repository here.
    for (const auto& spelling : {root + "/repo/", root + "//repo", root + "/./repo", root + "/missing/../repo",
                                 root + "/link/repo", root + "/link/../repo", root + "/REPO"})
        EXPECT_EQ(id(local(spelling)), repo) << spelling;
    EXPECT_NE(id(local(root + "/repo2")), repo);
    // A folder still to be made is named the same before and after it is made.
    const std::string later = id(local(root + "/link/new/"));
    std::filesystem::create_directories(dir.path() / "new");
    EXPECT_EQ(id(local(root + "/new")), later);

    const auto bucket = [](std::string profile, std::string name, std::string prefix) {
        return model::Place{model::KelPlace{std::move(profile), std::move(name), std::move(prefix)}};
    };
    const std::string endpoint = "https://s3.example.com";
    // The bucket all the rows below are compared with.
    const std::string folder = id(bucket("p1", "backups", "office/main"), endpoint);
    struct Bucket {
        model::Place place;
        std::string endpoint;
        bool same;
    };
    // The profile's name plays no part: what counts is host, bucket and prefix. Letter case in the
    // host, http or https, and a port that is the scheme's own do not matter, while port 9000 is
    // another server. Prefixes are tidied like paths, so "/office//main/" is "office/main", but
    // "office/main2" is a different place.
    const Bucket buckets[] = {
        {bucket("p2", "backups", "/office//main/"), "https://S3.Example.com:443/", true},
        {bucket("p1", "backups", "office/./main"), "http://s3.example.com", true},
        {bucket("p1", "backups", "office/main2"), endpoint, false},
        {bucket("p1", "backups2", "office/main"), endpoint, false},
        {bucket("p1", "backups", "office/main"), "https://s3.example.com:9000", false},
        // Without its profile's endpoint a place is only the same as itself.
        {bucket("p1", "backups", "office/main"), "", false},
    };
    for (const auto& c : buckets) {
        SCOPED_TRACE(c.endpoint + " " + std::get<model::KelPlace>(c.place.where).prefix);
        // An empty endpoint in the table stands for a profile whose endpoint is unknown, and is
        // passed on as no value.
        EXPECT_EQ(id(c.place, c.endpoint.empty() ? std::nullopt : std::optional(c.endpoint)) == folder, c.same);
    }

    const model::Connection server{.id = "c1", .name = "Files", .kind = {model::Sftp{.host = "Files.Example.com", .port = 22, .user = "backup"}}};
    model::Connection same_server = server;
    // Another connection id with the same host in other letter case and the same user: the
    // identity comes from the account, not from the id.
    same_server.id = "c2";
    std::get<model::Sftp>(same_server.kind.account).host = "files.example.com";
    model::Connection other_user = server;
    std::get<model::Sftp>(other_user.kind.account).user = "other";
    const auto on = [](std::string connection, std::string path) {
        return model::Place{model::ConnectionFolder{std::move(connection), std::move(path)}};
    };
    const std::string vault = id(on("c1", "/vault/repo"), std::nullopt, &server);
    // Slashes at either end or doubled ones make no difference on a server either.
    EXPECT_EQ(id(on("c2", "vault//repo/"), std::nullopt, &same_server), vault);
    // The user belongs to the identity, because the same path may lead to another folder for
    // another user.
    EXPECT_NE(id(on("c1", "/vault/repo"), std::nullopt, &other_user), vault);
    EXPECT_NE(id(on("c1", "/vault/repo2"), std::nullopt, &server), vault);
}

// A service on a fresh folder with a scripted engine behind every way.
struct ServiceFixture : test::AppFixture {
    // The service gets a fake secret store, so tests do not touch the keyring of the computer they
    // run on.
    std::shared_ptr<syncjobs::SyncService> service =
        syncjobs::SyncService::open(dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    // Guards the three fields below, which runs change from the threads of the runtime while the
    // test runs in its own.
    std::mutex mutex;
    int active = 0;
    int most_active = 0;
    std::vector<std::string> entered;

    ServiceFixture() {
        // The app's commands now reach the same service the tests look into directly.
        app.sync_service = service;
        std::filesystem::create_directories(dir.path() / "source");
        for (const char* name : {"dest0", "dest1", "dest2"}) std::filesystem::create_directories(dir.path() / name);
        // The function keeps a pointer to the fixture, so no run may still be going when the
        // fixture is destroyed.
        service->ways.folder_copy = [this](syncjobs::RunContext& context) { return scripted_copy(context); };
    }

    // Stands in for a folder copy: notes that it began, stays busy for a moment and reports
    // success. It copies nothing, so the destinations stay empty.
    asio::awaitable<model::RunRecord> scripted_copy(syncjobs::RunContext& context) {
        {
            std::lock_guard lock(mutex);
            entered.push_back(context.run_id);
            // The peak is taken right after counting this run, so two runs that overlap even
            // briefly give 2.
            most_active = std::max(most_active, ++active);
        }
        // The pause is long enough for runs allowed to go side by side to overlap. The lock is
        // released before it, since a mutex held across a suspension could block the thread that
        // has to resume the coroutine.
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(mutex);
            --active;
        }
        co_return context.record(RunStatus::completed, "Copied.");
    }

    // Saves a plan with up to three destinations, as many as the constructor makes folders for,
    // and returns its id. The manual schedule keeps the plan from starting by itself. If saving
    // fails, the check records it and the id is empty.
    std::string save(int destinations, const std::string& before = "") {
        std::string targets;
        for (int i = 0; i < destinations; ++i)
            targets += std::string(i ? "," : "") + R"({"destination":{"kind":"local","path":")" +
                       (dir.path() / ("dest" + std::to_string(i))).string() + R"("},"schedule":{"kind":"manual"}})";
        // The command is dumped as JSON so that quotes and backslashes in it stay intact.
        const auto saved = call("sync_save_job", R"({"spec":{"name":"Plan","source":{"kind":"local","path":")" +
                                                     (dir.path() / "source").string() + R"("},"targets":[)" + targets +
                                                     R"(],"before_command":)" + json::dump_compact(json::Ordered(before)) + "}}");
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().dump());
        return saved ? saved->at("id").get<std::string>() : "";
    }

    // The destination goes in as it is written, so that a test can save several spellings of one
    // folder.
    std::string save_encrypted(const std::string& destination) {
        const auto saved = call("sync_save_job", R"({"spec":{"name":"Encrypted","source":{"kind":"local","path":")" +
                                                     (dir.path() / "source").string() +
                                                     R"("},"targets":[{"destination":{"kind":"local","path":")" +
                                                     destination + R"("},"schedule":{"kind":"manual"},"engine":"encrypted"}]}})");
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().dump());
        return saved ? saved->at("id").get<std::string>() : "";
    }

    // Waits for each plan in turn, so after it the runs are over and the test can look at what
    // they left. A failed assertion leaves this helper but not the calling test.
    void expect_one_completed_run(const std::vector<std::string>& plans) {
        for (const auto& plan : plans) {
            SCOPED_TRACE(plan);
            const auto records = history(plan, 1);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records.at(0).at("status"), "completed");
        }
    }

    // Waits until the plan has exactly `count` records and none is still running: up to 200 rounds
    // with pauses of 20 ms, about 4 seconds. When time runs out it returns an empty list, so
    // callers must check the size before they use an entry.
    json::Ordered history(const std::string& plan, std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            auto listed = call("sync_list_history", R"({"jobId":")" + plan + R"("})");
            // A record is listed while its run is still going, so the count alone does not show
            // that the run has ended.
            bool done = listed && listed->size() == count;
            for (const auto& record : done ? *listed : json::Ordered::array())
                done = done && record.at("status") != "running";
            if (done) return *listed;
            std::this_thread::sleep_for(20ms);
        }
        return json::Ordered::array();
    }
};

TEST(PlanSaves, TheAnswerNamesTheSecretsFileOnlyWhereThePasswordWentThere) {
    for (const bool keyring_takes_it : {true, false}) {
        SCOPED_TRACE(keyring_takes_it ? "keyring" : "file");
        test::AppFixture fixture;
        auto backend = std::make_shared<test::FakeSecretBackend>();
        // Writes to the keyring fail in the second round, and the password has to go to the file
        // instead.
        backend->fail_writes = !keyring_takes_it;
        fixture.app.sync_service = syncjobs::SyncService::open(fixture.dir.path(), false, backend);
        const auto saved = fixture.call(
            "sync_save_job", R"({"spec":{"name":"Dump","source":{"kind":"database","engine":"mysql","host":"h","port":3306,"user":"u"},)"
                             R"("targets":[{"destination":{"kind":"local","path":")" +
                                 fixture.dir.path().string() + R"("},"schedule":{"kind":"manual"}}]},"sourceSecret":"pw"})");
        ASSERT_TRUE(saved.has_value()) << saved.error().dump();
        // With a working keyring the field must be missing, not empty. Otherwise it gives the full
        // path, so the user can be told where the password lies.
        if (keyring_takes_it) EXPECT_FALSE(saved->contains("secrets_file"));
        else EXPECT_EQ(saved->value("secrets_file", ""), (fixture.dir.path() / "secrets.json").string());
    }
}

TEST(PlanRuns, ThreeDestinationsShareTwoSlotsInTheOrderTheyStarted) {
    ServiceFixture fixture;
    const auto plan = fixture.save(3);
    // Starting a plan without naming a destination starts them all and answers with one run id for
    // each.
    const auto ids = fixture.call("sync_run_job", R"({"id":")" + plan + R"("})");
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), 3u);
    const auto records = fixture.history(plan, 3);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) EXPECT_EQ(record.at("status"), "completed");
    // The third run had to wait, as three copies of 150 ms would otherwise have overlapped.
    EXPECT_EQ(fixture.most_active, 2);
    // The ids come back in the order of the destinations, and the runs reached the engine in the
    // same order, so the waiting one was not overtaken.
    EXPECT_EQ(fixture.entered, (std::vector<std::string>{(*ids)[0], (*ids)[1], (*ids)[2]}));
    // The record is written just before the run leaves the running set.
    for (int i = 0; i < 250 && fixture.service->running_count() != 0; ++i) std::this_thread::sleep_for(20ms);
    // Polling ends after about 5 seconds at the latest, and this check then tells whether the set
    // was really emptied.
    EXPECT_EQ(fixture.service->running_count(), 0u);
    // Neither the command to run first nor anything else reported "Preparing".
    for (const auto& event : fixture.shell.events()) EXPECT_NE(event.name, "sync-progress");
}

TEST(PlanRuns, RunsIntoOneEncryptedBackupTakeTurnsWhileAnotherRunsBeside) {
    ServiceFixture fixture;
    const auto root = fixture.dir.path();
    std::filesystem::create_directories(root / "shared");
    // The link leads back to the root, so "link/shared" is the folder "shared" by another path.
    std::filesystem::create_directory_symlink(root, root / "link");
    int shared_active = 0;
    int shared_most = 0;
    // Replaces the encrypted engine by one that counts twice: all runs together, and those into
    // the shared folder. It refers to locals of this test, which is why the test waits for all
    // four plans before it goes on.
    fixture.service->ways.encrypted = [&](syncjobs::RunContext& context) -> asio::awaitable<model::RunRecord> {
        // The three spellings all contain "shared", and "dest1" does not.
        const bool shared =
            std::get<model::LocalFolder>(context.target.destination.where).path.find("shared") != std::string::npos;
        {
            std::lock_guard lock(fixture.mutex);
            fixture.most_active = std::max(fixture.most_active, ++fixture.active);
            if (shared) shared_most = std::max(shared_most, ++shared_active);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(fixture.mutex);
            --fixture.active;
            if (shared) --shared_active;
        }
        co_return context.record(RunStatus::completed, "Verified.");
    };
    // Three spellings of one folder, then an unrelated one.
    const std::vector<std::string> plans{fixture.save_encrypted((root / "shared").string()),
                                         fixture.save_encrypted((root / "shared").string() + "/"),
                                         fixture.save_encrypted((root / "link" / "shared").string()),
                                         fixture.save_encrypted((root / "dest1").string())};
    for (const auto& plan : plans) ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    // From here on no run changes the counters any more.
    fixture.expect_one_completed_run(plans);
    // With a peak of 1 the three spellings were recognised as one repository. Two at once would
    // mean two engines writing into it.
    EXPECT_EQ(shared_most, 1);
    // The unrelated plan ran beside them, in the slot the waiting ones did not take.
    EXPECT_EQ(fixture.most_active, 2);
    // A turn that was not given back would block the next run into that backup for good.
    EXPECT_EQ(fixture.service->repository_turns.keys(), 0u);
    // The two that waited said so, and said again when their turn came.
    std::map<std::string, std::vector<std::string>> phases;
    for (const auto& event : fixture.shell.events())
        if (event.name == "sync-progress")
            phases[event.payload.at("run_id").get<std::string>()].push_back(event.payload.at("phase").get<std::string>());
    // Four runs, but just two had to wait: the first into the shared folder and the unrelated one
    // went straight on and reported no phase.
    ASSERT_EQ(phases.size(), 2u);
    for (const auto& [run, said] : phases)
        EXPECT_EQ(said, (std::vector<std::string>{"Waiting for another run", "Waiting to start"})) << run;
}

// A second plan into one encrypted backup finds its key however it writes the folder, and another folder
// never gets it: that would make a backup no record lists.
TEST(EncryptedBackups, AKeyGoesWithItsFolderHoweverTheFolderIsWritten) {
    ServiceFixture fixture;
    const std::string root = fixture.dir.path().string();
    std::filesystem::create_directories(root + "/repo");
    std::filesystem::create_directories(root + "/other");
    std::filesystem::create_directory_symlink(root + "/repo", root + "/link");
    // Through "hop", the file system reads "hop/../repo" as elsewhere/repo; the engines read it as repo.
    std::filesystem::create_directories(root + "/elsewhere/inner");
    std::filesystem::create_directories(root + "/elsewhere/repo");
    std::filesystem::create_directory_symlink(root + "/elsewhere/inner", root + "/hop");
    const auto local = [](std::string path) { return model::Place{model::LocalFolder{std::move(path)}}; };
    const model::Connection server{.id = "c1", .name = "Files", .kind = {model::Sftp{.host = "files.example.com", .port = 22, .user = "backup"}}};
    // Puts the records into the store directly, since the commands would not let "slash" stand
    // beside "repo" for the same folder in this form.
    auto record = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        // The first failure ends the step and is handed back through `change`, so a half-filled
        // set of records shows up in the check below.
        auto step = [&](syncjobs::store::SyncData& data) -> AppResult<void> {
            if (auto saved = syncjobs::store::save_connection(data, server); !saved) return saved;
            // "slash" was recorded under another spelling of the same folder, as older versions could.
            const std::pair<const char*, model::Place> records[] = {
                {"repo", local(root + "/repo")},
                {"slash", local(root + "/repo/")},
                {"later", local(root + "/later")},
                {"vault", model::Place{model::ConnectionFolder{"c1", "/vault/repo"}}},
                {"elsewhere", local(root + "/elsewhere/repo")},
            };
            for (const auto& [id, place] : records)
                if (auto added = syncjobs::store::add_repository(data, {.id = id, .place = place}); !added) return added;
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    fixture.runtime.block_on(record());

    // Some file systems find "repo" under the name "REPO". The probe asks the one in use, as the
    // right answer for that row depends on it.
    const bool letter_case_counts = !std::filesystem::exists(root + "/REPO");
    // The string is the id of the record that must be found, empty for none. An exact spelling
    // wins over an equivalent one, so "/repo/" gives "slash" and "/./repo" gives "repo". Unlike
    // the identity used for turns, which ignores letter case, this lookup follows the file system.
    // A folder inside a backup, such as "repo/inner", does not get the key of that backup.
    const std::pair<model::Place, std::string> cases[] = {
        {local(root + "/repo"), "repo"},
        {local(root + "/repo/"), "slash"},  // its own record first
        {local(root + "/./repo"), "repo"},
        {local(root + "//repo"), "repo"},
        {local(root + "/other/../repo"), "repo"},
        {local(root + "/missing/../repo"), "repo"},  // as the engine reads it
        {local(root + "/hop/../repo"), "repo"},
        {local(root + "/hop/../later"), "later"},
        {local(root + "/link"), "repo"},
        {local(root + "/link/"), "repo"},
        {local(root + "/REPO"), letter_case_counts ? "" : "repo"},
        {local(root + "/other"), ""},
        {local(root + "/repo/inner"), ""},
        // A folder still to be made is known by its spelling.
        {local(root + "/later/"), "later"},
        {local(root + "/Later"), ""},
        {model::Place{model::ConnectionFolder{"c1", "vault//repo/"}}, "vault"},
        {model::Place{model::ConnectionFolder{"c1", "/vault/repo2"}}, ""},
    };
    for (const auto& [place, id] : cases) {
        SCOPED_TRACE(json::dump_compact(place.to_json()));
        const auto known =
            fixture.runtime.block_on(syncjobs::known_repository(fixture.app.sync_wiring, fixture.service, place));
        // Finding no record is still a successful lookup: the result has a value, and the record
        // in it is empty.
        ASSERT_TRUE(known.has_value()) << known.error().display();
        EXPECT_EQ(known->record ? known->record->id : "", id);
    }
}

// A run is asked to save the key of the backup it made, also when it writes that backup's folder another way.
TEST(EncryptedBackups, TheKeyNoticeFollowsTheBackupHoweverTheFolderIsWritten) {
    const test::TempDir dir;
    const std::string root = dir.path().string();
    // "spelled" exists while "saved" does not, so both a real folder and one known by its text are
    // matched.
    std::filesystem::create_directories(dir / "spelled");
    const auto local = [](std::string path) { return model::Place{model::LocalFolder{std::move(path)}}; };
    syncjobs::store::SyncData data;
    // Both were created at second 100, and they differ in whether the key has been saved since.
    data.repositories = {{.id = "made", .place = local(root + "/spelled"), .created_at = 100},
                         {.id = "saved", .place = local(root + "/saved"), .created_at = 100, .key_saved_at = 100}};
    model::SyncJob job{.id = "j"};
    using model::BackupEngine;
    // Four targets for four answers: the unsaved backup by a detour, a folder with a similar name,
    // the right folder with the plain file engine, and the backup whose key is already saved.
    for (const auto& [id, place, engine] : {std::tuple{"other", root + "/other/../spelled", BackupEngine::encrypted},
                                            std::tuple{"new", root + "/spelled2", BackupEngine::encrypted},
                                            std::tuple{"files", root + "/spelled", BackupEngine::files},
                                            std::tuple{"saved", root + "/saved/", BackupEngine::encrypted}})
        job.spec.targets.push_back({.id = id, .destination = local(place), .engine = engine});
    data.jobs = {job};

    // A notice is due when the target is encrypted, its backup has an unsaved key, and that backup
    // was not made before the run started. Created at 100, it belongs to a run started at 100 but
    // not to one started at 101.
    const std::tuple<std::string, std::int64_t, bool> cases[] = {
        {"other", 100, true},
        {"other", 101, false},  // made before this run
        {"new", 100, false},
        {"files", 100, false},
        {"saved", 100, false},
    };
    for (const auto& [target, started_at, due] : cases) {
        SCOPED_TRACE(target + " " + std::to_string(started_at));
        EXPECT_EQ(syncjobs::key_notice_due(data, "j", target, started_at, {}), due);
    }
}

// A restore's notice gives its moments in this computer's time, as History does, in the interface's language.
TEST(RestoreNotices, GiveTheirMomentsInLocalTime) {
    test::AppFixture fixture;
    // The moment used in the name and in several messages. In Ho Chi Minh City, seven hours ahead
    // of UTC, it is 10:04:05 on the same day.
    const std::string at = "2026-01-05T03:04:05Z";
    const std::string none = "Nothing was restored: no file of b/dest/ existed at " + at + ".";
    struct Case {
        const char* zone;
        bool vietnamese;
        RunStatus status;
        std::string message;
        std::string title;
        std::string body;
    };
    // A completed restore shows its message alone; with warnings or a failure the run's name comes
    // first, in quotes. 05:00 UTC becomes 12:00:00 PM, and 20:00 on 31 December becomes 3:00 on 1
    // January 2027. In Berlin 22:30 in July is 00:30 the next day, two hours ahead in summer. Text
    // that merely resembles a moment must pass through unchanged.
    const Case cases[] = {
        {"Asia/Ho_Chi_Minh", false, RunStatus::completed, "Copied 2 files (10 B) as they were at " + at + ".",
         "Restore finished", "Copied 2 files (10 B) as they were at 1/5/2026, 10:04:05 AM."},
        {"Asia/Ho_Chi_Minh", true, RunStatus::completed, "Copied 1 file (1 B) as they were at " + at + ".",
         "Khôi phục xong", "Copied 1 file (1 B) as they were at 10:04:05 5/1/2026."},
        // The name's moment too; noon, the next day and a summer time.
        {"Asia/Ho_Chi_Minh", false, RunStatus::warning, none, "Restore finished with warnings",
         "\"Restore b/dest/ at 1/5/2026, 10:04:05 AM\": Nothing was restored: no file of b/dest/ existed at "
         "1/5/2026, 10:04:05 AM."},
        {"Asia/Ho_Chi_Minh", false, RunStatus::failed, "Stopped at 2026-01-05T05:00:00Z and 2026-12-31T20:00:00Z.",
         "Restore failed",
         "\"Restore b/dest/ at 1/5/2026, 10:04:05 AM\": Stopped at 1/5/2026, 12:00:00 PM and 1/1/2027, 3:00:00 AM."},
        {"Europe/Berlin", true, RunStatus::failed, "At 2026-07-01T22:30:00Z.", "Khôi phục thất bại",
         "\"Restore b/dest/ at 04:04:05 5/1/2026\": At 00:30:00 2/7/2026."},
        {"UTC", false, RunStatus::failed, "At 2026-01-05T00:30:09Z.", "Restore failed",
         "\"Restore b/dest/ at 1/5/2026, 3:04:05 AM\": At 1/5/2026, 12:30:09 AM."},
        // Not moments: no such month, part of a word, an image set's name.
        {"Asia/Ho_Chi_Minh", false, RunStatus::failed, "2026-13-05T03:04:05Z x2026-01-05T03:04:05Z 2026-01-05T03:04:05Zs "
         "2026-01-05T030405Z", "Restore failed", "\"Restore b/dest/ at 1/5/2026, 10:04:05 AM\": 2026-13-05T03:04:05Z "
         "x2026-01-05T03:04:05Z 2026-01-05T03:04:05Zs 2026-01-05T030405Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.message);
        const test::ScopedEnv tz("TZ", c.zone);
        // The language is a setting of the whole process, so each case sets it, and the end of the
        // test puts it back to English for the tests after it.
        run::flags::vietnamese.set(c.vietnamese);
        syncjobs::notify_restore(fixture.app.sync_wiring, model::RunRecord::create("r", std::nullopt, "Restore b/dest/ at " + at,
                                                                                   Trigger::restore, 1, c.status, c.message));
        // Notifications of earlier cases are still in the list, so the last one is compared. The
        // check for an empty list comes first because `back` needs an entry.
        const auto shown = fixture.shell.notifications();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), std::pair(c.title, c.body));
    }
    run::flags::vietnamese.set(false);
}

TEST(PlanRuns, ACancelWhileWaitingForAnotherRunIntoTheEncryptedBackupEndsTheRunAtOnce) {
    ServiceFixture fixture;
    std::filesystem::create_directories(fixture.dir.path() / "shared");
    // An engine that does not end by itself: it looks for a cancel every 20 ms. The first run thus
    // holds the turn for as long as the test wants.
    fixture.service->ways.encrypted = [&](syncjobs::RunContext& context) -> asio::awaitable<model::RunRecord> {
        {
            std::lock_guard lock(fixture.mutex);
            fixture.entered.push_back(context.run_id);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!context.cancel.is_cancelled()) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return context.record(RunStatus::cancelled, "Cancelled.");
    };
    // Counts the runs that reached the engine. The list is read under the lock because runs add to
    // it from other threads.
    const auto entered = [&] {
        std::lock_guard lock(fixture.mutex);
        return fixture.entered.size();
    };
    const auto holder = fixture.save_encrypted((fixture.dir.path() / "shared").string());
    const auto waiter = fixture.save_encrypted((fixture.dir.path() / "shared").string());
    ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + holder + R"("})").has_value());
    // The first run must be inside the engine before the second starts. Otherwise the second could
    // get the turn, and there would be no waiting to cancel.
    for (int i = 0; i < 250 && entered() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(entered(), 1u);
    const auto started = fixture.call("sync_run_job", R"({"id":")" + waiter + R"("})");
    ASSERT_TRUE(started.has_value());
    // Looks for the event of this very run, as the id returned by the start command tells the two
    // plans apart.
    const auto waiting_shown = [&] {
        for (const auto& event : fixture.shell.events())
            if (event.name == "sync-progress" && event.payload.at("run_id") == started->at(0) &&
                event.payload.at("phase") == "Waiting for another run")
                return true;
        return false;
    };
    for (int i = 0; i < 250 && !waiting_shown(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waiting_shown());

    // Cancels by the plan's id, which picks the waiting run and leaves the holder alone.
    ASSERT_TRUE(fixture.call("sync_cancel_run", R"({"id":")" + waiter + R"("})").has_value());
    const auto records = fixture.history(waiter, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("status"), "cancelled");
    // The wording differs from the engine's "Cancelled.", which shows that the record was made
    // while the run was still waiting.
    EXPECT_EQ(records.at(0).at("message"), "Cancelled before it started.");
    // It ended while the other still held the turn, and never reached the engine.
    EXPECT_EQ(entered(), 1u);
    // If the second run had merely been marked and ended after the first, this record would no
    // longer be running.
    EXPECT_EQ(fixture.call("sync_list_history", R"({"jobId":")" + holder + R"("})")->at(0).at("status"), "running");

    // The engine would loop forever without this cancel, and it refers to objects of this test.
    ASSERT_TRUE(fixture.call("sync_cancel_run", R"({"id":")" + holder + R"("})").has_value());
    EXPECT_EQ(fixture.history(holder, 1).at(0).at("status"), "cancelled");
    // The turn the cancelled run had asked for came after it had gone, and went on.
    for (int i = 0; i < 250 && fixture.service->repository_turns.keys() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fixture.service->repository_turns.keys(), 0u);
}

// Image runs of one machine wait for each other before they take a run slot, so another plan runs beside
// them meanwhile; plans naming the same machines in other orders take their turns in one order and all end.
TEST(PlanRuns, ImageRunsOfOneMachineWaitBeforeTheirSlotAndInOneOrder) {
    ServiceFixture fixture;
    auto add_host = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        // The connection is put into the store as data, so no server has to exist or answer.
        auto step = [](syncjobs::store::SyncData& data) -> AppResult<void> {
            data.connections.push_back(model::Connection{
                .id = "host",
                .name = "Host",
                // Two keys: a run waits on each, all in one order.
                .kind = {model::Sftp{.host = "images.example.com", .port = 22, .user = "u",
                                     .host_keys = "images.example.com ssh-ed25519 AAAAkeyone\n"
                                                  "images.example.com ecdsa-sha2-nistp256 AAAAkeytwo\n"}}});
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    fixture.runtime.block_on(add_host());
    // Uses the real function for taking turns, while the engines around it are scripted. The order
    // of the turns is what is tested here.
    fixture.service->ways.image_turns = syncjobs::take_machine_turns;
    std::vector<std::string> order;
    int images_active = 0;
    int images_most = 0;
    const auto entered = [&](const std::string& who) {
        std::lock_guard lock(fixture.mutex);
        order.push_back(who);
    };
    // Tells the image engine when the folder plan has had its chance to run.
    const auto folder_ran = [&] {
        std::lock_guard lock(fixture.mutex);
        return std::ranges::count(order, "folder") != 0;
    };
    // Replaces the fixture's copy by one that returns at once, and whose entry in `order` shows
    // when it got a slot.
    fixture.service->ways.folder_copy = [&](syncjobs::RunContext& context) -> asio::awaitable<model::RunRecord> {
        entered("folder");
        co_return context.record(RunStatus::completed, "Copied.");
    };
    // Each image run ends once the folder plan has run, the first at most a few seconds later.
    fixture.service->ways.images = [&](syncjobs::RunContext& context) -> asio::awaitable<model::RunRecord> {
        // A run notes its start before it is counted and its end after it is taken off, both while
        // it still holds its turns, so entries of two image runs cannot interleave unless the
        // turns fail.
        entered(context.job.spec.name);
        {
            std::lock_guard lock(fixture.mutex);
            images_most = std::max(images_most, ++images_active);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // At most 100 rounds of 30 ms, about 3 seconds. If the folder plan never got a slot, the
        // run would still end, and the comparison of `order` would show the failure instead of the
        // test hanging.
        for (int i = 0; i < 100 && !folder_ran(); ++i) {
            timer.expires_after(30ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        {
            std::lock_guard lock(fixture.mutex);
            --images_active;
        }
        entered("end " + context.job.spec.name);
        co_return context.record(RunStatus::completed, "Verified.");
    };
    // Saves an image plan for the given machines, written as a JSON list in the order wanted. All
    // go through the one connection "host", so equal names mean the same machine.
    const auto image_plan = [&](const std::string& name, const std::string& machines) {
        const std::string source = R"({"kind":"image","platform":"kvm","connection_id":"host","machines":)" +
                                   machines + R"(,"temp_dir":"/var/tmp"})";
        const std::string target = R"({"destination":{"kind":"local","path":")" +
                                   (fixture.dir.path() / "dest1").string() + R"("},"schedule":{"kind":"manual"}})";
        const auto saved = fixture.call("sync_save_job", R"({"spec":{"name":")" + name + R"(","source":)" + source +
                                                             R"(,"targets":[)" + target + "]}}");
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().dump());
        return saved ? saved->at("id").get<std::string>() : "";
    };
    // While "web" holds its machine, the other two wait, one holding the turn the other waits for
    // unless both take their turns in one order.
    const std::vector<std::string> plans{image_plan("web", R"(["web"])"), image_plan("web db", R"(["web","db"])"),
                                         image_plan("db web", R"(["db","web"])"), fixture.save(1)};
    // The plans start in this order, the folder plan last. It can still go second because the two
    // waiting image plans hold no run slot.
    for (const auto& plan : plans) ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    fixture.expect_one_completed_run(plans);
    EXPECT_EQ(images_most, 1);
    // "web" runs and waits for the folder plan, which takes the second slot. "web db" follows,
    // then "db web". If each took its machines as listed, "web db" could hold `web` and want `db`
    // while "db web" held `db` and wanted `web`, and neither would ever end.
    EXPECT_EQ(order, (std::vector<std::string>{"web", "folder", "end web", "web db", "end web db", "db web",
                                               "end db web"}));
    EXPECT_EQ(fixture.service->machine_turns.keys(), 0u);
    std::set<std::string> phases;
    for (const auto& event : fixture.shell.events())
        if (event.name == "sync-progress") phases.insert(event.payload.at("phase").get<std::string>());
    // Both machines were waited for, which fits one order with `db` first: "web db" takes `db` and
    // waits for `web`, and "db web" waits for `db`.
    EXPECT_EQ(phases, (std::set<std::string>{"Waiting for another backup of db", "Waiting for another backup of web"}));
}

TEST(PlanRuns, TwoStartsOfOneDestinationGiveOneRun) {
    ServiceFixture fixture;
    const auto plan = fixture.save(1);
    // Saving returns the plan's id, so the id given to the destination is read back from the list.
    const auto target = fixture.call("sync_list_jobs", "{}")->at(0).at("spec").at("targets").at(0).at("id").get<std::string>();
    // Without a launch policy `std::async` may use a thread or put the call off until `get`.
    // Either way the second start comes while the copy of 150 ms is still going, and has to be
    // refused.
    auto first = std::async([&] { return fixture.call("sync_run_job", R"({"id":")" + plan + R"(","targetId":")" + target + R"("})"); });
    auto second = std::async([&] { return fixture.call("sync_run_job", R"({"id":")" + plan + R"(","targetId":")" + target + R"("})"); });
    const auto a = first.get();
    const auto b = second.get();
    // Exactly one start is accepted, and which one is left open.
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& refused = a ? b : a;
    EXPECT_EQ(refused.error(), "This destination is already being backed up.");
    const auto records = fixture.history(plan, 1);
    ASSERT_EQ(records.size(), 1u);
    // The single record belongs to the accepted start, so the refused one left no trace in the
    // history.
    EXPECT_EQ(records.at(0).at("id"), (a ? *a : *b).at(0));
    // The refusal lasts as long as the run: afterwards the same destination can be started again.
    EXPECT_EQ(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})")->size(), 1u);
    // That run uses the fixture: it must end before the fixture does.
    EXPECT_EQ(fixture.history(plan, 2).size(), 2u);
}

TEST(PlanRuns, CancelSelectsByKeyRunIdOrPlanId) {
    ServiceFixture fixture;
    auto& service = *fixture.service;
    // Puts an entry into the running set without starting anything. A restore belongs to no plan,
    // so its plan and target stay empty.
    const auto add = [&](const std::string& key, std::string run_id, std::optional<std::string> job) {
        syncjobs::Running entry{std::move(run_id), job, job ? std::optional<std::string>("t") : std::nullopt, {}, {}};
        // The copy shares its state with the one in the entry, so the test can see a cancel after
        // the entry has been moved into the service.
        auto flag = entry.cancel;
        service.insert_running(key, std::move(entry));
        return flag;
    };
    struct Case {
        const char* id;
        std::vector<bool> cancelled;
    };
    // A key or a run id picks one run, and a plan's id picks all runs of that plan. The restore is
    // reached by its own id and is not touched when a plan is cancelled.
    for (const Case& c : {Case{"p1/a", {true, false, false}}, Case{"run-b", {false, true, false}},
                          Case{"p1", {true, true, false}}, Case{"restore-run", {false, false, true}}}) {
        SCOPED_TRACE(c.id);
        // Each round inserts the same keys anew with fresh flags, so what the round before
        // cancelled does not count here.
        const std::vector<syncjobs::rclone::Cancel> flags{add("p1/a", "run-a", "p1"), add("p1/b", "run-b", "p1"),
                                                         add("restore-run", "restore-run", std::nullopt)};
        ASSERT_TRUE(service.cancel(c.id).has_value());
        for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i].is_cancelled(), c.cancelled[i]);
    }
    // An id that matches nothing is an error with a message, since the run may have ended just
    // before the user cancelled it.
    EXPECT_EQ(service.cancel("nothing").error().display(), "This run has already finished.");
}

TEST(PlanRuns, TheCommandToRunFirstDecidesTheOutcome) {
    ServiceFixture fixture;
    model::SyncJob job;
    job.id = "plan";
    job.spec.name = "Plan";
    model::Target target;
    target.id = "t";
    struct Case {
        const char* command;
        // Empty means that the command succeeded and the run goes on; a value ends the run with
        // that status before anything is copied.
        std::optional<RunStatus> status;
        const char* message;
    };
    // The message quotes the last line that is not blank, from either output stream, so "out" is
    // found in front of an empty line. Without output the sentence ends after the code. Control
    // characters are shown as text such as \x1b, so that output cannot change how the message is
    // displayed. A command ended by a signal names the signal, as it has no exit code.
    const Case cases[] = {
        {"true", std::nullopt, ""},
        {"echo out; echo; exit 2", RunStatus::failed, "The command to run first failed (exit code 2): out"},
        {"exit 1", RunStatus::failed, "The command to run first failed (exit code 1)."},
        {"echo no >&2; printf 'last line\\r\\n\\n  \\n' >&2; exit 4", RunStatus::failed,
         "The command to run first failed (exit code 4): last line"},
        {"kill -9 $$", RunStatus::failed, "The command to run first was stopped by signal 9."},
        {"echo stopping >&2; kill -15 $$", RunStatus::failed, "The command to run first was stopped by signal 15: stopping"},
        {"printf '\\033]0;title\\007oops' >&2; exit 1", RunStatus::failed,
         "The command to run first failed (exit code 1): \\x1b]0;title\\x07oops"},
        {"test \"$(pwd)\" = /; echo \"in $(pwd)\" >&2; exit 5", RunStatus::failed,
         "The command to run first failed (exit code 5): in /"},
        {"sleep 30", RunStatus::failed, "The command to run first did not finish within 6 hours."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        syncjobs::RunContext context(fixture.app.sync_wiring, fixture.service, job, target, "run", Trigger::manual, 1, {});
        // The folder "/" is where the command runs, which the row with `pwd` checks. The limit of
        // 1 second is there for the last row; the other commands end well within it.
        auto outcome = fixture.runtime.block_on(
            syncjobs::hooks::run_before(context, c.command, std::filesystem::path("/"), 1s));
        EXPECT_EQ(outcome ? std::optional(outcome->status) : std::nullopt, c.status);
        if (outcome) EXPECT_EQ(outcome->message, c.message);
    }

    syncjobs::rclone::Cancel cancel;
    syncjobs::RunContext context(fixture.app.sync_wiring, fixture.service, job, target, "run", Trigger::manual, 1, cancel);
    // The delay lets the command get going first, so the cancel meets a running process and not
    // one that is yet to start.
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto outcome = fixture.runtime.block_on(syncjobs::hooks::run_before(context, "sleep 30", std::nullopt));
    // Joined before the assertions: one that fails returns at once, and destroying a thread that
    // is still joinable ends the whole program.
    later.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, RunStatus::cancelled);
    EXPECT_EQ(outcome->message, "Cancelled while running the command to run first.");
}

TEST(PlanRuns, TailKeepsTheLastLineOfTheLast4001Characters) {
    using syncjobs::hooks::tail;
    EXPECT_EQ(tail("first\r\nsecond\r\n\r\n  "), "second");
    EXPECT_EQ(tail(""), "");
    // A byte that is not valid UTF-8 becomes the replacement character, so the result can be
    // stored as JSON text.
    EXPECT_EQ(tail("bad \xff byte"), "bad \xef\xbf\xbd byte");
    const std::string long_line = "x" + std::string(4'000, 'y') + "z";
    // The line has 1 + 4,000 + 1 = 4,002 characters, one more than is kept, so the "x" in front is
    // dropped.
    EXPECT_EQ(tail(long_line), long_line.substr(1));
    const std::string wide(4'001, 'a');
    std::string accented;
    for (int i = 0; i < 4'001; ++i) accented += "\xc3\xa9";
    // Here 4,001 accented letters take 8,002 bytes and are all kept, and the one in front is
    // dropped. Characters are counted, not bytes, so none is cut in half.
    EXPECT_EQ(tail("\xc3\xa9" + accented), accented);
}

TEST(PlanRuns, ARunLeftInTheMapAfterItsPlanIsEditedIsRefusedEdits) {
    ServiceFixture fixture;
    // The long command keeps the run in the running set for as long as the test needs it, before
    // any copying starts.
    const auto plan = fixture.save(1, "sleep 30");
    ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    // Deleting is refused while a run goes on, since that run would be left without its plan.
    EXPECT_EQ(fixture.call("sync_delete_job", R"({"id":")" + plan + R"("})").error(),
              "Cancel the current run before deleting this plan.");
    ASSERT_TRUE(fixture.call("sync_cancel_run", R"({"id":")" + plan + R"("})").has_value());
    const auto records = fixture.history(plan, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("message"), "Cancelled while running the command to run first.");
    EXPECT_TRUE(fixture.call("sync_delete_job", R"({"id":")" + plan + R"("})").has_value());
    // The history outlives the plan: the cancelled run is still listed after the deletion.
    EXPECT_EQ(fixture.history(plan, 1).size(), 1u);
}

TEST(PlanRuns, ASchedulerPassStartsDueDestinationsWithTheirTrigger) {
    ServiceFixture fixture;
    const auto plan = fixture.save(3);
    const std::int64_t now = 2'000'000'000;
    // A fixed clock makes the lateness of each destination exact, however slow the test is.
    fixture.service->now = [now] { return now; };
    auto set_next_runs = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        auto step = [&](syncjobs::store::SyncData& data) -> AppResult<void> {
            // The plan was saved with manual schedules, so its next runs are set here by hand. 5
            // seconds late is a normal start, 700 is past the 600 allowed and a catch-up, and 1
            // second ahead is not due.
            auto job = data.job_mut(plan);
            (*job)->targets[0].next_run = now - 5;
            (*job)->targets[1].next_run = now - 700;
            (*job)->targets[2].next_run = now + 1;
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    fixture.runtime.block_on(set_next_runs());
    // One pass is called directly, so no loop has to be waited for.
    fixture.runtime.block_on(syncjobs::scheduler_pass(fixture.app.sync_wiring, fixture.service));
    const auto records = fixture.history(plan, 2);
    // Two records for three destinations: the one that is not yet due was left alone.
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> triggers;
    // Collected in a set because the two runs may be recorded in either order.
    for (const auto& record : records) triggers.insert(record.at("trigger").get<std::string>());
    EXPECT_EQ(triggers, (std::set<std::string>{"schedule", "catch_up"}));
}

// The window reads its plans, connections, history, backups and settings while a run's record is
// written, which can wait on the disk for everything the run copied: the reads answer meanwhile
// with the store as it was before.
TEST(PlanRuns, ListsAnswerWhileAChangeIsBeingWritten) {
    ServiceFixture fixture;
    const auto plan = fixture.save(1);
    // A finished run gives the history a record with the message "Copied.", which the slow change
    // below rewrites.
    ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    ASSERT_EQ(fixture.history(plan, 1).size(), 1u);

    // Two signals: `writing` says that the change has begun, and `written` lets it finish. Between
    // them the store is held in the middle of a change.
    std::promise<void> writing;
    std::promise<void> written;
    auto held = written.get_future().share();
    std::once_flag released;
    // Setting a promise twice throws, and this is called both in the test and again at its end, so
    // the second call must do nothing.
    const auto release = [&] { std::call_once(released, [&] { written.set_value(); }); };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } release_at_end{release};  // a failed check must not leave the writer's thread held
    auto slow_write = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        auto step = [&](syncjobs::store::SyncData& data) -> AppResult<void> {
            // Changed in the data the step works on. Readers must not see the new text until the
            // change is complete.
            data.history.back().message = "Written later.";
            writing.set_value();
            held.wait();  // holds its thread, as a flush to disk does
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    asio::co_spawn(fixture.runtime.executor(), slow_write(), asio::detached);
    // Waits until the step is really under way. Without it the reads could come before the change
    // and prove nothing.
    writing.get_future().wait();
    for (const char* command : {"sync_list_history", "sync_list_jobs", "sync_list_connections",
                                "backup_list_repositories", "backup_get_settings"}) {
        SCOPED_TRACE(command);
        // Each read gets its own thread, so one that hangs can be timed after 5 seconds instead of
        // blocking the test.
        auto listed = std::async(std::launch::async, [&] { return fixture.call(command, "{}"); });
        const bool answered = listed.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(answered);
        // A read that waits for the writer would never return, and `get` below would wait with it.
        // Letting the writer finish first turns a hang into a failed check.
        if (!answered) release();
        ASSERT_TRUE(listed.get().has_value());
    }
    // Still the old message, although the step has already set the new one: the reads see the
    // store as it was before the change.
    EXPECT_EQ(fixture.call("sync_list_history", "{}")->at(0).at("message"), "Copied.");
    release();
    // The change is completed in another thread, so the new text is polled for, about 2 seconds at
    // most, and then checked once more.
    for (int i = 0; i < 100 && fixture.call("sync_list_history", "{}")->at(0).at("message") != "Written later."; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fixture.call("sync_list_history", "{}")->at(0).at("message"), "Written later.");
}

}  // namespace
