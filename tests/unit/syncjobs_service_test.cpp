#include <atomic>
#include <chrono>
#include <future>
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
#include "fake_secret_backend.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/runs/hooks.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "syncjobs_support.hpp"

namespace {

using namespace std::chrono_literals;
using syncjobs::model::RunStatus;
using syncjobs::model::Trigger;
namespace model = syncjobs::model;

model::TargetState state_due_at(std::optional<std::int64_t> next_run) {
    model::TargetState state;
    state.target_id = "t1";
    state.next_run = next_run;
    return state;
}

TEST(Scheduler, DueTriggersAndThePublishingRhythm) {
    const std::int64_t now = 1'000'000;
    struct Due {
        std::optional<std::int64_t> next_run;
        std::optional<Trigger> trigger;
    };
    for (const Due& c : {Due{now, Trigger::schedule}, Due{now - 600, Trigger::schedule}, Due{now - 601, Trigger::catch_up},
                         Due{now + 1, std::nullopt}, Due{std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.next_run.value_or(-1));
        const auto due = syncjobs::due_trigger(now, "p", state_due_at(c.next_run));
        EXPECT_EQ(due ? std::optional(due->trigger) : std::nullopt, c.trigger);
    }

    syncjobs::store::SyncData data;
    model::SyncJob on;
    on.id = "on";
    on.targets = {state_due_at(now - 5)};
    model::SyncJob off = on;
    off.id = "off";
    off.enabled = false;
    data.jobs = {off, on};
    EXPECT_EQ(syncjobs::due_list(data, now), (std::vector<syncjobs::DueEntry>{{"on", "t1", Trigger::schedule}}));

    EXPECT_FALSE(syncjobs::publish_due(data, now));
    data.reporting.place = model::KelPlace{"profile", "bucket", ""};
    EXPECT_TRUE(syncjobs::publish_due(data, now));
    data.reporting.last_published_at = now - 21'600;
    EXPECT_FALSE(syncjobs::publish_due(data, now));
    data.reporting.last_published_at = now - 21'601;
    EXPECT_TRUE(syncjobs::publish_due(data, now));

    EXPECT_TRUE(syncjobs::retry_allowed(std::nullopt, now));
    EXPECT_FALSE(syncjobs::retry_allowed(now - 1'800, now));
    EXPECT_TRUE(syncjobs::retry_allowed(now - 1'801, now));
}

TEST(FifoSemaphore, WaitersGetTheirPermitInTheOrderTheyAsked) {
    asio::io_context io;
    util::FifoSemaphore slots(2);
    std::vector<int> order;
    std::vector<std::optional<util::FifoSemaphore::Permit>> held(6);
    auto take = [&](int n) -> asio::awaitable<void> {
        auto permit = co_await slots.acquire();
        order.push_back(n);
        held[n].emplace(std::move(permit));
    };
    // Waiting coroutines keep the context busy, so it is only polled.
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    for (int n = 0; n < 6; ++n) asio::co_spawn(io, take(n), asio::detached);
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    // A permit given back goes to the longest waiter, before one who asks later.
    held[1].reset();
    settle();
    asio::co_spawn(io, take(5), asio::detached);
    settle();
    held[0].reset();
    held[2].reset();
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(slots.available(), 0u);
}

// A service on a fresh folder with a scripted engine behind every way.
struct ServiceFixture : test::AppFixture {
    std::shared_ptr<syncjobs::SyncService> service =
        syncjobs::SyncService::open(dir.path(), true, std::make_shared<test::FakeSecretBackend>());
    std::mutex mutex;
    int active = 0;
    int most_active = 0;
    std::vector<std::string> entered;

    ServiceFixture() {
        app.sync_service = service;
        std::filesystem::create_directories(dir.path() / "source");
        for (const char* name : {"dest0", "dest1", "dest2"}) std::filesystem::create_directories(dir.path() / name);
        service->ways.folder_copy = [this](syncjobs::RunContext& context) { return scripted_copy(context); };
    }

    asio::awaitable<model::RunRecord> scripted_copy(syncjobs::RunContext& context) {
        {
            std::lock_guard lock(mutex);
            entered.push_back(context.run_id);
            most_active = std::max(most_active, ++active);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(mutex);
            --active;
        }
        co_return context.record(RunStatus::completed, "Copied.");
    }

    std::string save(int destinations, const std::string& before = "") {
        std::string targets;
        for (int i = 0; i < destinations; ++i)
            targets += std::string(i ? "," : "") + R"({"destination":{"kind":"local","path":")" +
                       (dir.path() / ("dest" + std::to_string(i))).string() + R"("},"schedule":{"kind":"manual"}})";
        const auto saved = call("sync_save_job", R"({"spec":{"name":"Plan","source":{"kind":"local","path":")" +
                                                     (dir.path() / "source").string() + R"("},"targets":[)" + targets +
                                                     R"(],"before_command":)" + json::dump_compact(json::Ordered(before)) + "}}");
        EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().dump());
        return saved ? saved->at("id").get<std::string>() : "";
    }

    json::Ordered history(const std::string& plan, std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            auto listed = call("sync_list_history", R"({"jobId":")" + plan + R"("})");
            bool done = listed && listed->size() == count;
            for (const auto& record : done ? *listed : json::Ordered::array())
                done = done && record.at("status") != "running";
            if (done) return *listed;
            std::this_thread::sleep_for(20ms);
        }
        return json::Ordered::array();
    }
};

TEST(PlanRuns, ThreeDestinationsShareTwoSlotsInTheOrderTheyStarted) {
    ServiceFixture fixture;
    const auto plan = fixture.save(3);
    const auto ids = fixture.call("sync_run_job", R"({"id":")" + plan + R"("})");
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), 3u);
    const auto records = fixture.history(plan, 3);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) EXPECT_EQ(record.at("status"), "completed");
    EXPECT_EQ(fixture.most_active, 2);
    EXPECT_EQ(fixture.entered, (std::vector<std::string>{(*ids)[0], (*ids)[1], (*ids)[2]}));
    // The record is written just before the run leaves the running set.
    for (int i = 0; i < 250 && fixture.service->running_count() != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fixture.service->running_count(), 0u);
    // Neither the command to run first nor anything else reported "Preparing".
    for (const auto& event : fixture.shell.events()) EXPECT_NE(event.name, "sync-progress");
}

TEST(PlanRuns, TwoStartsOfOneDestinationGiveOneRun) {
    ServiceFixture fixture;
    const auto plan = fixture.save(1);
    const auto target = fixture.call("sync_list_jobs", "{}")->at(0).at("spec").at("targets").at(0).at("id").get<std::string>();
    auto first = std::async([&] { return fixture.call("sync_run_job", R"({"id":")" + plan + R"(","targetId":")" + target + R"("})"); });
    auto second = std::async([&] { return fixture.call("sync_run_job", R"({"id":")" + plan + R"(","targetId":")" + target + R"("})"); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_NE(a.has_value(), b.has_value());
    const auto& refused = a ? b : a;
    EXPECT_EQ(refused.error(), "This destination is already being backed up.");
    const auto records = fixture.history(plan, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("id"), (a ? *a : *b).at(0));
    EXPECT_EQ(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})")->size(), 1u);
    // That run uses the fixture: it must end before the fixture does.
    EXPECT_EQ(fixture.history(plan, 2).size(), 2u);
}

TEST(PlanRuns, CancelSelectsByKeyRunIdOrPlanId) {
    ServiceFixture fixture;
    auto& service = *fixture.service;
    const auto add = [&](const std::string& key, std::string run_id, std::optional<std::string> job) {
        syncjobs::Running entry{std::move(run_id), job, job ? std::optional<std::string>("t") : std::nullopt, {}, {}};
        auto flag = entry.cancel;
        service.insert_running(key, std::move(entry));
        return flag;
    };
    struct Case {
        const char* id;
        std::vector<bool> cancelled;
    };
    for (const Case& c : {Case{"p1/a", {true, false, false}}, Case{"run-b", {false, true, false}},
                          Case{"p1", {true, true, false}}, Case{"restore-run", {false, false, true}}}) {
        SCOPED_TRACE(c.id);
        const std::vector<syncjobs::rclone::Cancel> flags{add("p1/a", "run-a", "p1"), add("p1/b", "run-b", "p1"),
                                                         add("restore-run", "restore-run", std::nullopt)};
        ASSERT_TRUE(service.cancel(c.id).has_value());
        for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i].is_cancelled(), c.cancelled[i]);
    }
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
        std::optional<RunStatus> status;
        const char* message;
    };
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
        auto outcome = fixture.runtime.block_on(
            syncjobs::hooks::run_before(context, c.command, std::filesystem::path("/"), 1s));
        EXPECT_EQ(outcome ? std::optional(outcome->status) : std::nullopt, c.status);
        if (outcome) EXPECT_EQ(outcome->message, c.message);
    }

    syncjobs::rclone::Cancel cancel;
    syncjobs::RunContext context(fixture.app.sync_wiring, fixture.service, job, target, "run", Trigger::manual, 1, cancel);
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto outcome = fixture.runtime.block_on(syncjobs::hooks::run_before(context, "sleep 30", std::nullopt));
    later.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, RunStatus::cancelled);
    EXPECT_EQ(outcome->message, "Cancelled while running the command to run first.");
}

TEST(PlanRuns, TailKeepsTheLastLineOfTheLast4001Characters) {
    using syncjobs::hooks::tail;
    EXPECT_EQ(tail("first\r\nsecond\r\n\r\n  "), "second");
    EXPECT_EQ(tail(""), "");
    EXPECT_EQ(tail("bad \xff byte"), "bad \xef\xbf\xbd byte");
    const std::string long_line = "x" + std::string(4'000, 'y') + "z";
    EXPECT_EQ(tail(long_line), long_line.substr(1));
    const std::string wide(4'001, 'a');
    std::string accented;
    for (int i = 0; i < 4'001; ++i) accented += "\xc3\xa9";
    EXPECT_EQ(tail("\xc3\xa9" + accented), accented);
}

TEST(PlanRuns, ARunLeftInTheMapAfterItsPlanIsEditedIsRefusedEdits) {
    ServiceFixture fixture;
    const auto plan = fixture.save(1, "sleep 30");
    ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    EXPECT_EQ(fixture.call("sync_delete_job", R"({"id":")" + plan + R"("})").error(),
              "Cancel the current run before deleting this plan.");
    ASSERT_TRUE(fixture.call("sync_cancel_run", R"({"id":")" + plan + R"("})").has_value());
    const auto records = fixture.history(plan, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("message"), "Cancelled while running the command to run first.");
    EXPECT_TRUE(fixture.call("sync_delete_job", R"({"id":")" + plan + R"("})").has_value());
    EXPECT_EQ(fixture.history(plan, 1).size(), 1u);
}

TEST(PlanRuns, ASchedulerPassStartsDueDestinationsWithTheirTrigger) {
    ServiceFixture fixture;
    const auto plan = fixture.save(3);
    const std::int64_t now = 2'000'000'000;
    fixture.service->now = [now] { return now; };
    auto set_next_runs = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        auto step = [&](syncjobs::store::SyncData& data) -> AppResult<void> {
            auto job = data.job_mut(plan);
            (*job)->targets[0].next_run = now - 5;
            (*job)->targets[1].next_run = now - 700;
            (*job)->targets[2].next_run = now + 1;
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    fixture.runtime.block_on(set_next_runs());
    fixture.runtime.block_on(syncjobs::scheduler_pass(fixture.app.sync_wiring, fixture.service));
    const auto records = fixture.history(plan, 2);
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> triggers;
    for (const auto& record : records) triggers.insert(record.at("trigger").get<std::string>());
    EXPECT_EQ(triggers, (std::set<std::string>{"schedule", "catch_up"}));
}

// The window reads its plans, connections, history, backups and settings while a run's record is
// written, which can wait on the disk for everything the run copied: the reads answer meanwhile
// with the store as it was before.
TEST(PlanRuns, ListsAnswerWhileAChangeIsBeingWritten) {
    ServiceFixture fixture;
    const auto plan = fixture.save(1);
    ASSERT_TRUE(fixture.call("sync_run_job", R"({"id":")" + plan + R"("})").has_value());
    ASSERT_EQ(fixture.history(plan, 1).size(), 1u);

    std::promise<void> writing;
    std::promise<void> written;
    auto held = written.get_future().share();
    std::once_flag released;
    const auto release = [&] { std::call_once(released, [&] { written.set_value(); }); };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } release_at_end{release};  // a failed check must not leave the writer's thread held
    auto slow_write = [&]() -> asio::awaitable<void> {
        auto store = co_await fixture.service->store.write();
        auto step = [&](syncjobs::store::SyncData& data) -> AppResult<void> {
            data.history.back().message = "Written later.";
            writing.set_value();
            held.wait();  // holds its thread, as a flush to disk does
            return {};
        };
        EXPECT_TRUE(store->change(step).has_value());
    };
    asio::co_spawn(fixture.runtime.executor(), slow_write(), asio::detached);
    writing.get_future().wait();
    for (const char* command : {"sync_list_history", "sync_list_jobs", "sync_list_connections",
                                "backup_list_repositories", "backup_get_settings"}) {
        SCOPED_TRACE(command);
        auto listed = std::async(std::launch::async, [&] { return fixture.call(command, "{}"); });
        const bool answered = listed.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(answered);
        if (!answered) release();
        ASSERT_TRUE(listed.get().has_value());
    }
    EXPECT_EQ(fixture.call("sync_list_history", "{}")->at(0).at("message"), "Copied.");
    release();
    for (int i = 0; i < 100 && fixture.call("sync_list_history", "{}")->at(0).at("message") != "Written later."; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fixture.call("sync_list_history", "{}")->at(0).at("message"), "Written later.");
}

}  // namespace
