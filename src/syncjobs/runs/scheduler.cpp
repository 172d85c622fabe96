/*
 * Starts backup runs and works out which ones are due. A coroutine loop repeats scheduler passes:
 * each pass reads the store, lists the destinations whose time has come, starts them one after
 * another and then publishes the machine report if that is due. Tray and scheduled starts both end
 * in start(), which checks the running map, reserves the run in the store and enters it in the map
 * under one write lock, then spawns its task. Callers must release their own store lock before
 * awaiting start(), since it takes the write lock itself.
 */
#include "syncjobs/runs/scheduler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/i18n.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/random.hpp"

namespace syncjobs {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs";

AppError sentence(std::string_view text) { return model::invalid(text); }

// The strings, plan and service move into the coroutine, so the detached task owns them after the
// caller has returned. Wiring goes by reference and must outlive the task.
void spawn_run(Wiring& wiring, std::shared_ptr<SyncService> service, model::SyncJob plan, std::string target_id,
               std::string run_id, model::Trigger trigger, runtime::Cancel cancel) {
    asio::co_spawn(wiring.runtime.io(),
                   run_target(wiring, std::move(service), std::move(plan), std::move(target_id), std::move(run_id),
                              trigger, std::move(cancel)),
                   asio::detached);
}

asio::awaitable<void> scheduler_loop(Wiring& wiring, std::shared_ptr<SyncService> service) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(service->timing.first_pass);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        // Each pass is awaited to its end before the timer is set again, so passes of this loop
        // never overlap, however long the starts or the report take.
        auto pass = scheduler_pass(wiring, service);
        co_await std::move(pass);
        timer.expires_after(service->timing.between_passes);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> tray_start_task(Wiring& wiring, std::shared_ptr<SyncService> service, std::string job_id) {
    auto task = start_plan(wiring, service, std::move(job_id), std::nullopt, model::Trigger::manual);
    auto started = co_await std::move(task);
    // start_plan answers an error only when no destination started, so a plan that started in part
    // shows no notice.
    if (!started) wiring.notify(i18n::tr("Sync not started"), started.error().display());
}

asio::awaitable<void> publish_task(Wiring& wiring, model::RunRecord record) {
    if (!service(wiring)) co_return;
    auto task = publish(wiring, std::move(record));
    auto published = co_await std::move(task);
    if (!published) logging::warn(target, "Central report not written: {}", published.error().display());
    // Announced whether or not the report was written; a failure above is only logged.
    changed(wiring);
}

}  // namespace

// Lateness picks the trigger, and the limit itself still counts as on time. With next_run 1000, a
// pass at 999 yields nothing, one at 1600 yields schedule and one at 1601 yields catch_up.
std::optional<DueEntry> due_trigger(std::int64_t now, std::string_view job_id, const model::TargetState& state) {
    if (!state.next_run || now < *state.next_run) return std::nullopt;
    const auto trigger = now - *state.next_run <= catch_up_after ? model::Trigger::schedule : model::Trigger::catch_up;
    return DueEntry{std::string(job_id), state.target_id, trigger};
}

std::vector<DueEntry> due_list(const store::SyncData& data, std::int64_t now) {
    std::vector<DueEntry> out;
    for (const auto& job : data.jobs) {
        if (!job.enabled) continue;
        for (const auto& state : job.targets)
            if (auto due = due_trigger(now, job.id, state)) out.push_back(std::move(*due));
    }
    return out;
}

// A report never published is due at once. Otherwise the comparison is strict: last published at
// 10000, it becomes due at 31601, not at 31600.
bool publish_due(const store::SyncData& data, std::int64_t now) {
    const auto& reporting = data.reporting;
    if (!reporting.place) return false;
    return !reporting.last_published_at || now - *reporting.last_published_at > publish_every;
}

// Keeps a report that stays due from being tried again in every pass. After a try at 5000 the next
// is allowed from 6801.
bool retry_allowed(std::optional<std::int64_t> last_attempt, std::int64_t now) {
    return !last_attempt || now - *last_attempt > publish_retry_after;
}

asio::awaitable<AppResult<std::string>> start(Wiring& wiring, std::shared_ptr<SyncService> service, std::string job_id,
                                              std::string target_id, model::Trigger trigger) {
    std::string run_id;
    model::SyncJob plan;
    runtime::Cancel cancel;
    {
        auto store = co_await service->store.write();
        // Under the store lock, so two starts of one destination never both pass.
        if (service->is_target_running(job_id, target_id))
            co_return std::unexpected(sentence("This destination is already being backed up."));
        run_id = util::uuid_v4();
        const std::int64_t now = service->now();
        auto reserve_step = [&](store::SyncData& data) {
            return store::reserve(data, job_id, target_id, trigger, run_id, now);
        };
        auto reserved = store->change(reserve_step);
        // Leaving here skips insert_running, so a refused reservation leaves no entry in the
        // running map.
        if (!reserved) co_return std::unexpected(reserved.error());
        plan = std::move(*reserved);
        // The entry holds the same cancel flag as the spawned task, which is how
        // SyncService::cancel reaches the run. It must go in before the write lock is released, or
        // a second start could pass the check above.
        service->insert_running(running_key(job_id, target_id), Running{run_id, job_id, target_id, cancel, std::nullopt});
    }
    // Comes after the block has released the write lock, because the tray list task spawned by
    // changed() reads the same store.
    changed(wiring);
    spawn_run(wiring, service, std::move(plan), target_id, run_id, trigger, cancel);
    co_return run_id;
}

// Copies the destination ids under a read lock, then starts them one by one without it. One
// success is enough for a list of run ids: with one destination running, one failing and one
// starting, the answer holds a single id and the error is dropped. If none started, the last error
// is the answer.
asio::awaitable<AppResult<std::vector<std::string>>> start_plan(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                                std::string job_id,
                                                                std::optional<std::string> target_id,
                                                                model::Trigger trigger) {
    std::vector<std::string> targets;
    {
        auto store = co_await service->store.read();
        if (const auto& error = store->error()) co_return std::unexpected(sentence(*error));
        // Points into the store's data, so it may be used only while the read lock of this block
        // is held.
        const model::SyncJob* job = nullptr;
        for (const auto& stored : store->data().jobs)
            if (stored.id == job_id) job = &stored;
        if (job == nullptr) co_return std::unexpected(sentence("Backup plan not found. Refresh the list."));
        if (target_id) {
            if (job->spec.target(*target_id) == nullptr)
                co_return std::unexpected(sentence("This destination is no longer in the plan."));
            targets.push_back(*target_id);
        } else {
            for (const auto& destination : job->spec.targets) targets.push_back(destination.id);
        }
    }
    std::vector<std::string> started;
    std::optional<AppError> last_error;
    for (const auto& id : targets) {
        // Skips silently only when the whole plan was asked for. A destination named by the caller
        // goes on to start(), whose error then says that it is already being backed up.
        if (!target_id && service->is_target_running(job_id, id)) continue;
        auto task = start(wiring, service, job_id, id, trigger);
        auto run_id = co_await std::move(task);
        if (run_id) started.push_back(std::move(*run_id));
        else last_error = run_id.error();
    }
    if (!started.empty()) co_return started;
    if (last_error) co_return std::unexpected(*last_error);
    co_return std::unexpected(sentence("Every destination of this plan is already being backed up."));
}

asio::awaitable<void> scheduler_pass(Wiring& wiring, std::shared_ptr<SyncService> service) {
    // One clock reading serves the whole pass, so all destinations are judged against the same
    // moment.
    const std::int64_t now = service->now();
    std::vector<DueEntry> due;
    {
        auto store = co_await service->store.read();
        if (!store->error()) due = due_list(store->data(), now);
    }
    for (const auto& entry : due) {
        // A destination still busy when its next time comes is passed over here; start() would
        // refuse it and log a warning in each pass.
        if (service->is_target_running(entry.job_id, entry.target_id)) continue;
        auto task = start(wiring, service, entry.job_id, entry.target_id, entry.trigger);
        auto started = co_await std::move(task);
        if (!started) logging::warn(target, "Scheduled backup not started: {}", started.error().display());
    }
    bool due_publish = false;
    {
        auto store = co_await service->store.read();
        due_publish = !store->error() && publish_due(store->data(), now);
    }
    if (due_publish && retry_allowed(service->report_attempt(), now)) {
        // Noted before the attempt, so a failed publication also has to wait out the retry delay.
        service->set_report_attempt(now);
        auto task = publish(wiring, std::nullopt);
        auto published = co_await std::move(task);
        if (!published) logging::warn(target, "Central report not written: {}", published.error().display());
    }
}

void start_scheduler(Wiring& wiring, std::shared_ptr<SyncService> service) {
    asio::co_spawn(wiring.runtime.io(), scheduler_loop(wiring, std::move(service)), asio::detached);
}

// Does nothing until the service is registered. The start itself runs on the runtime's io context,
// so the caller returns at once.
void run_from_tray(Wiring& wiring, std::string job_id) {
    auto registered = service(wiring);
    if (!registered) return;
    asio::co_spawn(wiring.runtime.io(), tray_start_task(wiring, std::move(registered), std::move(job_id)), asio::detached);
}

void publish_later(Wiring& wiring, model::RunRecord record) {
    asio::co_spawn(wiring.runtime.io(), publish_task(wiring, std::move(record)), asio::detached);
}

}  // namespace syncjobs
