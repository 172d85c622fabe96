#include "transfer/manager.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "shell/shell.hpp"
#include "transfer/controls.hpp"
#include "transfer/download.hpp"
#include "transfer/manager_internal.hpp"
#include "transfer/speed.hpp"

namespace transfer::manager {

namespace internal {

void set_job_status(TransferJob& job, TransferStatus status) {
    const bool terminal = status.is_terminal();
    // A finished download keeps no hidden file: it became the real one, or it goes now.
    if (terminal && job.download_part) {
        if (!status.is(TransferStatus::Kind::Completed)) download::remove_leftover(*job.download_part);
        job.download_part.reset();
    }
    job.status = std::move(status);
    job.bytes_per_second = 0;
    if (terminal) job.finished_at = now_ms();
}

}  // namespace internal

using namespace internal;

namespace {

using namespace std::chrono_literals;
using Kind = TransferStatus::Kind;
using BodyChannel = TaskHandle::Channel;

// Built outside the coroutines: g++ 12 mishandles captures of lambdas made inside one.
void spawn_body(const asio::any_io_executor& executor, asio::awaitable<AppResult<void>> body,
                std::shared_ptr<BodyChannel> done, std::shared_ptr<TransferSlotGuard> slot) {
    asio::co_spawn(executor, std::move(body),
                   [done, slot](std::exception_ptr failure, AppResult<void> result) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               result = std::unexpected(AppError::io(std::string("Transfer failed: ") + error.what()));
                           } catch (...) {
                               result = std::unexpected(AppError::io("Transfer failed"));
                           }
                       }
                       done->try_send(std::error_code{}, std::move(result));
                   });
}

// Counts one running background abort for as long as it lives.
struct AbortCount {
    explicit AbortCount(std::shared_ptr<std::atomic<unsigned>> count) : count_(std::move(count)) { ++*count_; }
    AbortCount(const AbortCount&) = delete;
    AbortCount& operator=(const AbortCount&) = delete;
    ~AbortCount() { --*count_; }
    std::shared_ptr<std::atomic<unsigned>> count_;
};

asio::awaitable<void> abort_upload(std::shared_ptr<ProfileState> profiles, std::shared_ptr<S3State> clients,
                                   runtime::Runtime* runtime, TransferJob job, std::shared_ptr<AbortCount> counted) {
    std::optional<credentials::manager::Profile> profile;
    {
        auto guard = co_await profiles->read();
        auto found = guard->get_profile(job.profile_id);
        if (!found) {
            logging::warn(target, "Could not abort multipart upload {} of job {}: {}", job.multipart->upload_id,
                          job.id, found.error().display());
            co_return;
        }
        profile = std::move(*found);
    }
    AppResult<s3::Client> client = std::unexpected(AppError::s3(""));
    {
        auto guard = co_await clients->write();
        client = job.bucket_region ? guard->get_client_for_region(*profile, *job.bucket_region)
                                   : guard->get_client(*profile);
    }
    if (!client) {
        logging::warn(target, "Could not abort multipart upload {} of job {}: {}", job.multipart->upload_id, job.id,
                      client.error().display());
        co_return;
    }
    s3::multipart::MultipartUploadGuard upload(runtime, std::move(*client), job.bucket, job.key,
                                               job.multipart->upload_id);
    auto aborted = co_await upload.abort_multipart_upload();
    if (aborted)
        logging::info(target, "Aborted multipart upload {} of removed job {}", job.multipart->upload_id, job.id);
    else
        logging::warn(target, "{}", aborted.error().display());
}

}  // namespace

TransferManager::TransferManager(runtime::Runtime& runtime, JobBody body) : runtime_(runtime), body_(std::move(body)) {
    if (!body_) body_ = run_job;
    reserve_request_threads();
}

void TransferManager::set_app_handle(shell::Shell* shell) {
    std::lock_guard lock(app_mutex_);
    app_handle_ = shell;
}

void TransferManager::attach_storage(std::shared_ptr<ProfileState> profiles, std::shared_ptr<S3State> clients) {
    std::lock_guard lock(storage_mutex_);
    profile_state_ = std::move(profiles);
    s3_state_ = std::move(clients);
}

void TransferManager::emit(std::string_view event, const json::Ordered& payload) {
    std::lock_guard lock(app_mutex_);
    if (app_handle_ != nullptr) app_handle_->emit(event, payload);
}

void TransferManager::emit_update(const TransferJob& job) { emit("transfer-update", transfer_event(job)); }

asio::awaitable<AppResult<void>> TransferManager::add_jobs(std::vector<TransferJob> jobs) {
    const auto limit = bandwidth();
    for (auto& job : jobs)
        if (!job.bandwidth_limit) job.bandwidth_limit = limit;
    {
        std::lock_guard lock(jobs_mutex_);
        for (const auto& job : jobs) jobs_.insert_or_assign(job.id, job);
    }
    auto saved = co_await persist_jobs();
    if (!saved) {
        const std::string text = "Could not save queued transfer: " + saved.error().display();
        std::lock_guard lock(jobs_mutex_);
        for (const auto& job : jobs)
            if (auto it = jobs_.find(job.id); it != jobs_.end()) it->second.status = TransferStatus::failed(text);
        co_return std::unexpected(AppError::io(text));
    }
    {
        std::lock_guard lock(queue_mutex_);
        for (const auto& job : jobs) queue_.push_back(job.id);
    }
    for (const auto& job : jobs) {
        emit("transfer-added", job.to_json());
        emit_update(job);
    }
    co_return AppResult<void>{};
}

void TransferManager::process_queue(std::shared_ptr<TransferManager> manager, std::shared_ptr<S3State> s3_state,
                                    std::shared_ptr<ProfileState> profile_state) {
    auto& io = manager->runtime_.io();
    auto* self = manager.get();
    spawn_detached(io, self->drain_owned(std::move(manager), std::move(s3_state), std::move(profile_state)));
}

asio::awaitable<void> TransferManager::drain_owned(std::shared_ptr<TransferManager> self,
                                                   std::shared_ptr<S3State> s3_state,
                                                   std::shared_ptr<ProfileState> profile_state) {
    for (;;) {
        std::string id;
        {
            std::lock_guard lock(queue_mutex_);
            if (queue_.empty() || closed()) co_return;
            id = std::move(queue_.front());
            queue_.pop_front();
        }
        if (!co_await wait_for_slot()) co_return;
        auto slot = std::make_shared<TransferSlotGuard>(active_, notify_);
        auto aborted = std::make_shared<TaskHandle>(runtime_.io().get_executor());
        {
            std::lock_guard lock(tasks_mutex_);
            tasks_.insert_or_assign(id, aborted);
        }
        spawn_detached(runtime_.io(), self->job_task_owned(self, id, slot, aborted, s3_state, profile_state));
    }
}

asio::awaitable<bool> TransferManager::wait_for_slot() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto wake = notify_->subscribe(executor);
        if (closed()) co_return false;
        const unsigned limit = std::max(1u, max_concurrency_->load(std::memory_order_acquire));
        unsigned current = active_->load(std::memory_order_acquire);
        if (current < limit) {
            if (active_->compare_exchange_strong(current, current + 1, std::memory_order_acq_rel)) co_return true;
            continue;
        }
        co_await wake->async_receive(asio::use_awaitable);
    }
}

// Progress reaches the job and the page every 250 ms while the job runs; missed
// ticks are skipped, not caught up in a burst.
asio::awaitable<void> TransferManager::progress_ticker(std::shared_ptr<TransferManager>, std::string id,
                                                       std::shared_ptr<speed::Progress> progress,
                                                       std::shared_ptr<std::atomic<bool>> stop) {
    auto executor = co_await asio::this_coro::executor;
    speed::SpeedWindow window(speed::Clock::now());
    asio::steady_timer timer(executor);
    auto next = speed::Clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (stop->load()) co_return;
        const auto state = progress->snapshot();
        const auto now = speed::Clock::now();
        tick(id, state.processed, window.sample(now, state.processed, state.generation));
        next += tick_period;
        if (next < now) next = now + tick_period;
    }
}

void TransferManager::tick(const std::string& id, std::uint64_t processed, double rate) {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.status.is(Kind::InProgress)) return;
    auto& job = it->second;
    job.processed_bytes = job.total_bytes > 0 ? std::min(processed, job.total_bytes) : processed;
    job.bytes_per_second = rate;
    emit_update(job);
}

asio::awaitable<void> TransferManager::job_task_owned(std::shared_ptr<TransferManager> self, std::string id,
                                                      std::shared_ptr<TransferSlotGuard> slot, AbortHandle aborted,
                                                      std::shared_ptr<S3State> s3_state,
                                                      std::shared_ptr<ProfileState> profile_state) {
    co_await run_task(self, id, slot, aborted, s3_state, profile_state);
    {
        std::lock_guard lock(tasks_mutex_);
        if (auto it = tasks_.find(id); it != tasks_.end() && it->second == aborted) tasks_.erase(it);
    }
}

asio::awaitable<void> TransferManager::run_task(std::shared_ptr<TransferManager> self, const std::string& id,
                                                std::shared_ptr<TransferSlotGuard> slot, AbortHandle aborted,
                                                std::shared_ptr<S3State> s3_state,
                                                std::shared_ptr<ProfileState> profile_state) {
    auto first = get_job(id);
    if (!first || !first->status.is(Kind::Pending)) co_return;
    co_await set_status(id, TransferStatus::in_progress());
    auto job = get_job(id);
    if (!job || !job->status.is(Kind::InProgress)) co_return;

    AppResult<void> outcome;
    std::optional<credentials::manager::Profile> profile;
    {
        auto guard = co_await profile_state->read();
        auto found = guard->get_profile(job->profile_id);
        if (found) profile = std::move(*found);
        else outcome = std::unexpected(found.error());
    }
    if (profile) {
        auto executor = co_await asio::this_coro::executor;
        // The body holds the slot too: a task that stops waiting for an aborted
        // body frees its slot only once the body has really stopped.
        JobContext context{self, *job, std::move(*profile), s3_state, profile_state};
        spawn_body(executor, body_(std::move(context)), aborted->done(), slot);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        spawn_detached(runtime_.io(), progress_ticker(self, id, job->progress, stop));
        auto received = co_await aborted->done()->async_receive(asio::use_awaitable);
        stop->store(true);
        outcome = std::move(received);
    }
    if (aborted->aborted()) co_return;

    auto after = get_job(id);
    if (!after || after->status.is(Kind::Cancelled)) co_return;
    if (outcome) {
        co_await set_status(id, TransferStatus::completed());
    } else {
        const auto text = outcome.error().display();
        logging::error(target, "Transfer job {} failed: {}", id, text);
        co_await set_status(id, TransferStatus::failed(text));
    }
}

std::optional<TransferJob> TransferManager::get_job(const std::string& id) const {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::vector<TransferJob> TransferManager::list_jobs() const {
    std::vector<TransferJob> out;
    {
        std::lock_guard lock(jobs_mutex_);
        out.reserve(jobs_.size());
        for (const auto& [id, job] : jobs_) out.push_back(job);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TransferJob& a, const TransferJob& b) { return a.created_at > b.created_at; });
    return out;
}

bool TransferManager::has_queued_work() const {
    std::lock_guard lock(queue_mutex_);
    return !queue_.empty();
}

asio::awaitable<void> TransferManager::set_status(const std::string& id, TransferStatus status) {
    {
        std::lock_guard lock(jobs_mutex_);
        if (closed()) co_return;
        auto it = jobs_.find(id);
        if (it != jobs_.end()) {
            if (it->second.status.is_terminal() && it->second.status != status) co_return;
            set_job_status(it->second, std::move(status));
        }
        // Asked for before the change is visible, so whoever sees it can wait for its save.
        save_journal();
    }
    if (auto job = get_job(id)) emit_update(*job);
}

void TransferManager::set_phase(const std::string& id, std::string phase, std::uint64_t total,
                                std::uint64_t processed) {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    auto& job = it->second;
    job.phase = std::move(phase);
    job.total_bytes = total;
    job.processed_bytes = processed;
    job.bytes_per_second = 0;
    job.progress->set_processed(processed, true);
    emit_update(job);
}

asio::awaitable<void> TransferManager::set_processed_bytes(std::string id, std::uint64_t bytes) {
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || !it->second.status.is(Kind::InProgress)) co_return;
        it->second.processed_bytes = bytes;
        it->second.progress->set_processed(bytes);
    }
    if (auto job = get_job(id)) emit_update(*job);
}

asio::awaitable<void> TransferManager::set_total_bytes(std::string id, std::uint64_t total) {
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) co_return;
        it->second.total_bytes = total;
    }
    if (auto job = get_job(id)) emit_update(*job);
}

AppResult<void> TransferManager::check_active(const std::string& id) const {
    auto job = get_job(id);
    if (!job || job->status.is(Kind::Cancelled)) return std::unexpected(AppError::config("Multipart upload was cancelled"));
    if (!job->status.is(Kind::InProgress))
        return std::unexpected(AppError::config("Multipart upload stopped because the transfer is no longer active (" +
                                                job->status.diagnostic() + ")"));
    return {};
}

asio::awaitable<AppResult<void>> TransferManager::ensure_active(std::string id) { co_return check_active(id); }

asio::awaitable<std::optional<MultipartResume>> TransferManager::saved_multipart(std::string id) {
    auto job = get_job(id);
    co_return job ? job->multipart : std::nullopt;
}

asio::awaitable<void> TransferManager::record_uploaded_part(std::string id, std::int32_t number, std::string etag) {
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || !it->second.multipart) co_return;
        auto& parts = it->second.multipart->completed;
        std::erase_if(parts, [number](const UploadedPart& part) { return part.number == number; });
        parts.push_back(UploadedPart{number, std::move(etag)});
    }
    save_journal();
}

asio::awaitable<void> TransferManager::set_multipart(std::string id, std::optional<MultipartResume> resume) {
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.multipart == resume) co_return;
        it->second.multipart = std::move(resume);
    }
    save_journal();
}

asio::awaitable<AppResult<void>> TransferManager::commit_download(std::string id, download::PendingDownload pending) {
    AppResult<void> committed;
    {
        // Under the job map's lock, so a cancel cannot slip in between the rename and Completed.
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        const bool exists = it != jobs_.end();
        committed = download::commit_for_job(std::move(pending), exists, exists && it->second.status.is(Kind::InProgress));
        if (committed) {
            set_job_status(it->second, TransferStatus::completed());
            save_journal();
        }
    }
    co_return committed;
}


asio::awaitable<void> TransferManager::record_download_part(std::string id, std::optional<std::string> path) {
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.download_part == path) co_return;
        it->second.download_part = std::move(path);
    }
    save_journal();
}

asio::awaitable<bool> TransferManager::cancel_job(const std::string& id) {
    std::optional<TransferJob> cancelled;
    {
        std::lock_guard lock(jobs_mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || !is_running(it->second)) co_return false;
        auto& job = it->second;
        job.status = TransferStatus::cancelled();
        job.bytes_per_second = 0;
        job.progress->cancel();
        cancelled = job;
        const bool multipart = is_multipart_upload_job(job);
        {
            std::lock_guard queue(queue_mutex_);
            std::erase(queue_, id);
        }
        std::lock_guard tasks(tasks_mutex_);
        if (auto task = tasks_.find(id); task != tasks_.end()) {
            if (multipart) {
                logging::info(target,
                              "Cancellation requested for multipart job {}; waiting for the current part so the "
                              "server-side upload can be aborted cleanly",
                              id);
            } else {
                task->second->abort();
                logging::info(target, "Aborted job task: {}", id);
            }
            tasks_.erase(task);
        }
        save_journal();
    }
    emit_update(*cancelled);
    co_return true;
}

asio::awaitable<bool> TransferManager::remove_job(const std::string& id) {
    const auto before = get_job(id);
    const bool multipart = before && is_multipart_upload_job(*before);
    {
        std::lock_guard queue(queue_mutex_);
        std::erase(queue_, id);
    }
    {
        std::lock_guard tasks(tasks_mutex_);
        if (auto task = tasks_.find(id); task != tasks_.end()) {
            if (!multipart) task->second->abort();
            tasks_.erase(task);
        }
    }
    std::optional<TransferJob> removed;
    {
        std::lock_guard lock(jobs_mutex_);
        if (auto it = jobs_.find(id); it != jobs_.end()) {
            it->second.progress->cancel();
            removed = std::move(it->second);
            jobs_.erase(it);
        }
    }
    save_journal();
    if (removed) abort_orphaned_uploads({*removed});
    co_return removed.has_value();
}

asio::awaitable<std::size_t> TransferManager::clear_completed() {
    std::vector<TransferJob> removed;
    {
        std::lock_guard lock(jobs_mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (is_running(it->second)) {
                ++it;
                continue;
            }
            removed.push_back(std::move(it->second));
            it = jobs_.erase(it);
        }
    }
    save_journal();
    const auto count = removed.size();
    abort_orphaned_uploads(std::move(removed));
    co_return count;
}

void TransferManager::abort_orphaned_uploads(std::vector<TransferJob> departed) {
    std::shared_ptr<ProfileState> profiles;
    std::shared_ptr<S3State> clients;
    {
        std::lock_guard lock(storage_mutex_);
        profiles = profile_state_;
        clients = s3_state_;
    }
    for (auto& job : departed) {
        // A running download removes its own file when it sees the cancel flag.
        if (job.download_part && !is_running(job)) download::remove_leftover(*job.download_part);
        // A running upload aborts its own upload when it sees the cancel flag.
        if (!job.multipart || job.status.is(Kind::InProgress)) continue;
        if (!profiles || !clients) {
            logging::warn(target, "Multipart upload {} of job {} is left on the server", job.multipart->upload_id,
                          job.id);
            continue;
        }
        auto counted = std::make_shared<AbortCount>(pending_aborts_);
        spawn_detached(runtime_.io(), abort_upload(profiles, clients, &runtime_, std::move(job), std::move(counted)));
    }
}

void TransferManager::close() {
    std::vector<AbortHandle> stopped;
    {
        std::lock_guard lock(jobs_mutex_);
        closed_.store(true, std::memory_order_release);
        {
            std::lock_guard queue(queue_mutex_);
            queue_.clear();
        }
        std::lock_guard tasks(tasks_mutex_);
        for (auto& [id, task] : tasks_) {
            auto job = jobs_.find(id);
            // A resumable upload keeps its server-side upload and parts for the next start.
            if (job != jobs_.end() && is_multipart_upload_job(job->second)) continue;
            if (job != jobs_.end()) job->second.progress->cancel();
            stopped.push_back(task);
        }
    }
    notify_->close();
    for (auto& task : stopped) task->abort();
    // The stopped bodies let go of their files and requests within moments; a resumable upload
    // still holding its slot is left to the runtime's own stop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (active() > 0 && std::chrono::steady_clock::now() < deadline) {
        unsigned resumable = 0;
        {
            std::lock_guard lock(jobs_mutex_);
            for (const auto& [id, job] : jobs_)
                if (job.status.is(Kind::InProgress) && is_multipart_upload_job(job)) ++resumable;
        }
        if (active() <= resumable) break;
        std::this_thread::sleep_for(20ms);
    }
    runtime_.block_on(flush_journal());
}

void TransferManager::set_max_concurrency(unsigned n) {
    max_concurrency_->store(std::clamp(n, 1u, 20u), std::memory_order_release);
    reserve_request_threads();
    notify_->notify_all();
}

void TransferManager::set_part_concurrency(unsigned n) {
    part_concurrency_.store(std::clamp(n, 1u, 16u), std::memory_order_release);
    reserve_request_threads();
}

// Each request in flight blocks one thread of the pool: room for every job's parts at once, and
// the pool's first threads stay free for file and listing work.
void TransferManager::reserve_request_threads() {
    const unsigned requests = max_concurrency_->load(std::memory_order_acquire) * part_concurrency();
    runtime_.reserve_blocking_threads(runtime::Runtime::default_blocking_threads + requests);
}

AppResult<void> TransferManager::set_bandwidth(std::uint64_t bytes_per_second) {
    if (auto valid = controls::validate_bandwidth(bytes_per_second); !valid) return valid;
    bandwidth_.store(bytes_per_second, std::memory_order_release);
    return {};
}

bool is_multipart_upload_job(const TransferJob& job) {
    if (job.transfer_type == TransferType::Download) return false;
    if (job.total_bytes >= multipart_threshold) return true;
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::path(job.local_path), error);
    return !error && size >= multipart_threshold;
}

}  // namespace transfer::manager
