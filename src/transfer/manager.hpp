#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "credentials/manager.hpp"
#include "core/error.hpp"
#include "s3/client.hpp"
#include "transfer/host.hpp"
#include "transfer/job.hpp"
#include "transfer/upload.hpp"
#include "util/async_rwlock.hpp"

namespace runtime {
class Runtime;
}
namespace shell {
class Shell;
}

// The single transfer queue of the application: every job in memory, a FIFO
// of pending ids, one task per running job under a concurrency limit, the
// events to the page, and the recovery journal transfers.json.
namespace transfer::manager {

inline constexpr std::string_view target = "kel_data_lib::transfer::manager";
inline constexpr std::size_t kept_finished_jobs = 1'000;

using ProfileState = credentials::manager::ProfileState;
using S3State = s3::client::S3State;

// Wakes every task waiting for a free slot. A waiter registers before it reads
// the counters, so a wake-up between its check and its wait is not lost.
class Notify {
public:
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
    [[nodiscard]] std::shared_ptr<Channel> subscribe(const asio::any_io_executor& executor);
    void notify_all();
    // Wakes every waiter one last time; later wake-ups send nothing, so a slot released while the
    // runtime tears down its tasks never hands work to an executor that is going away.
    void close();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> waiters_;
    bool closed_ = false;
};

// One taken slot; releasing it frees the slot and wakes the drain loops.
class TransferSlotGuard {
public:
    TransferSlotGuard(std::shared_ptr<std::atomic<unsigned>> active, std::shared_ptr<Notify> notify)
        : active_(std::move(active)), notify_(std::move(notify)) {}
    TransferSlotGuard(const TransferSlotGuard&) = delete;
    TransferSlotGuard& operator=(const TransferSlotGuard&) = delete;
    ~TransferSlotGuard() {
        active_->fetch_sub(1, std::memory_order_acq_rel);
        notify_->notify_all();
    }

private:
    std::shared_ptr<std::atomic<unsigned>> active_;
    std::shared_ptr<Notify> notify_;
};

class TransferManager;

// What a job body is handed: the manager, a clone of the running job, the
// job's profile with its secret, and the two shared storage managers.
struct JobContext {
    std::shared_ptr<TransferManager> manager;
    TransferJob job;
    credentials::manager::Profile profile;
    std::shared_ptr<S3State> s3_state;
    std::shared_ptr<ProfileState> profile_state;
};
using JobBody = std::function<asio::awaitable<AppResult<void>>(JobContext)>;

// The abort handle of a started job task. Aborting wakes the task, which then
// stops waiting for its body; the body itself stops on the job's cancel flag.
class TaskHandle {
public:
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, AppResult<void>)>;
    explicit TaskHandle(const asio::any_io_executor& executor) : done_(std::make_shared<Channel>(executor, 2)) {}

    void abort() {
        aborted_.store(true);
        done_->try_send(std::error_code{}, std::unexpected(AppError::config("Transfer aborted")));
    }
    [[nodiscard]] bool aborted() const { return aborted_.load(); }
    [[nodiscard]] const std::shared_ptr<Channel>& done() const { return done_; }

private:
    std::shared_ptr<Channel> done_;
    std::atomic<bool> aborted_{false};
};
using AbortHandle = std::shared_ptr<TaskHandle>;

// The job body of every real transfer: checks, clients, then the upload or download step.
[[nodiscard]] asio::awaitable<AppResult<void>> run_job(JobContext context);

// The bucket's region as the service names it, now cached; none when it could not be found.
[[nodiscard]] asio::awaitable<AppResult<std::optional<std::string>>> rediscover_bucket_region(
    runtime::Runtime& runtime, S3State& clients, const credentials::manager::Profile& profile,
    const std::string& bucket);

class TransferManager final : public TransferHost, public std::enable_shared_from_this<TransferManager> {
public:
    // body: what a job does when it runs; the real transfer unless a test gives another.
    explicit TransferManager(runtime::Runtime& runtime, JobBody body = {});

    [[nodiscard]] runtime::Runtime& runtime() override { return runtime_; }

    // The shell through which events reach the page; none: nothing is emitted.
    void set_app_handle(shell::Shell* shell);
    // The storage managers, for the background abort of uploads that leave the journal.
    void attach_storage(std::shared_ptr<ProfileState> profiles, std::shared_ptr<S3State> clients);

    // Admits new jobs: recorded in the journal, queued, announced. When the
    // journal cannot be written the jobs turn Failed, are not queued, and the
    // error is returned so that the command fails instead of answering ids.
    [[nodiscard]] asio::awaitable<AppResult<void>> add_jobs(std::vector<TransferJob> jobs);
    // Starts one drain loop as a detached task and returns at once.
    static void process_queue(std::shared_ptr<TransferManager> manager, std::shared_ptr<S3State> s3_state,
                              std::shared_ptr<ProfileState> profile_state);

    [[nodiscard]] std::optional<TransferJob> get_job(const std::string& id) const;
    // Newest first; equal times keep the map's order.
    [[nodiscard]] std::vector<TransferJob> list_jobs() const;
    [[nodiscard]] bool has_queued_work() const;

    // Called by the job task only.
    // Once the queue is closed a status no longer changes: the journal keeps each job as it was.
    asio::awaitable<void> set_status(const std::string& id, TransferStatus status);
    void set_phase(const std::string& id, std::string phase, std::uint64_t total, std::uint64_t processed);
    void emit_update(const TransferJob& job);
    // Succeeds while the job is InProgress.
    [[nodiscard]] AppResult<void> check_active(const std::string& id) const;

    // What the upload and download steps use of the queue.
    [[nodiscard]] asio::awaitable<AppResult<void>> ensure_active(std::string job_id) override;
    asio::awaitable<void> set_processed_bytes(std::string job_id, std::uint64_t bytes) override;
    asio::awaitable<void> set_total_bytes(std::string job_id, std::uint64_t total) override;
    [[nodiscard]] asio::awaitable<std::optional<MultipartResume>> saved_multipart(std::string job_id) override;
    asio::awaitable<void> set_multipart(std::string job_id, std::optional<MultipartResume> resume) override;
    asio::awaitable<void> record_uploaded_part(std::string job_id, std::int32_t number, std::string etag) override;
    [[nodiscard]] unsigned part_concurrency() override { return part_concurrency_.load(std::memory_order_acquire); }
    [[nodiscard]] asio::awaitable<AppResult<void>> commit_download(std::string job_id,
                                                                  download::PendingDownload pending) override;
    asio::awaitable<void> record_download_part(std::string job_id, std::optional<std::string> path) override;

    asio::awaitable<bool> cancel_job(const std::string& id);
    asio::awaitable<bool> remove_job(const std::string& id);
    asio::awaitable<std::size_t> clear_completed();

    // Ends the queue before the runtime goes: nothing more starts, the drain loops and the waits
    // for a slot end, running jobs other than resumable uploads stop, and every unfinished job stays
    // Pending or InProgress in the journal, so that the next start reports it as interrupted.
    // Called once, on a thread outside the runtime.
    void close();
    [[nodiscard]] bool closed() const { return closed_.load(std::memory_order_acquire); }

    void set_max_concurrency(unsigned n);
    void set_part_concurrency(unsigned n);
    [[nodiscard]] AppResult<void> set_bandwidth(std::uint64_t bytes_per_second);
    [[nodiscard]] unsigned max_concurrency() const { return max_concurrency_->load(std::memory_order_acquire); }
    [[nodiscard]] std::uint64_t bandwidth() const { return bandwidth_.load(std::memory_order_acquire); }
    [[nodiscard]] unsigned active() const { return active_->load(std::memory_order_acquire); }

    // Journal. configure_journal loads it once at start; persist_jobs prunes
    // and writes it now; save_journal asks for a write that is coalesced with
    // the others of the same tick, and only logs a failure.
    [[nodiscard]] asio::awaitable<AppResult<void>> configure_journal(std::filesystem::path path);
    [[nodiscard]] asio::awaitable<AppResult<void>> persist_jobs();
    void save_journal();
    // Waits until every requested save has been written.
    asio::awaitable<void> flush_journal();
    [[nodiscard]] std::uint64_t journal_writes() const { return journal_writes_.load(); }
    // Background aborts of uploads that left the journal, still running.
    [[nodiscard]] unsigned pending_aborts() const { return pending_aborts_->load(); }

private:
    void reserve_request_threads();
    struct JournalState {
        std::optional<std::filesystem::path> path;
        bool read_only = false;
    };

    asio::awaitable<void> drain_owned(std::shared_ptr<TransferManager> self, std::shared_ptr<S3State> s3_state,
                                      std::shared_ptr<ProfileState> profile_state);
    // False once the queue is closed.
    asio::awaitable<bool> wait_for_slot();
    asio::awaitable<void> job_task_owned(std::shared_ptr<TransferManager> self, std::string id,
                                         std::shared_ptr<TransferSlotGuard> slot, AbortHandle aborted,
                                         std::shared_ptr<S3State> s3_state, std::shared_ptr<ProfileState> profile_state);
    asio::awaitable<void> run_task(std::shared_ptr<TransferManager> self, const std::string& id,
                                   std::shared_ptr<TransferSlotGuard> slot, AbortHandle aborted,
                                   std::shared_ptr<S3State> s3_state, std::shared_ptr<ProfileState> profile_state);
    // Reads transfers.json into the job map; answers the ids to resume.
    [[nodiscard]] AppResult<std::vector<std::string>> load_journal(JournalState& journal);
    void tick(const std::string& id, std::uint64_t processed, double rate);
    asio::awaitable<void> progress_ticker(std::shared_ptr<TransferManager> self, std::string id,
                                          std::shared_ptr<speed::Progress> progress,
                                          std::shared_ptr<std::atomic<bool>> stop);
    asio::awaitable<void> journal_flusher();
    // Uploads that leave the journal with a resumable id are aborted on the server, and the
    // hidden file of a download that no longer runs is removed.
    void abort_orphaned_uploads(std::vector<TransferJob> departed);
    void emit(std::string_view event, const json::Ordered& payload);

    runtime::Runtime& runtime_;
    JobBody body_;

    mutable std::mutex jobs_mutex_;  // lock order: journal, jobs, queue, tasks; jobs, app handle
    std::unordered_map<std::string, TransferJob> jobs_;
    mutable std::mutex queue_mutex_;
    std::deque<std::string> queue_;
    std::mutex tasks_mutex_;
    std::unordered_map<std::string, AbortHandle> tasks_;

    std::shared_ptr<std::atomic<unsigned>> max_concurrency_ = std::make_shared<std::atomic<unsigned>>(5);
    std::shared_ptr<std::atomic<unsigned>> active_ = std::make_shared<std::atomic<unsigned>>(0);
    std::shared_ptr<Notify> notify_ = std::make_shared<Notify>();
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> bandwidth_{0};
    std::atomic<unsigned> part_concurrency_{4};

    std::mutex app_mutex_;
    shell::Shell* app_handle_ = nullptr;

    std::mutex storage_mutex_;
    std::shared_ptr<ProfileState> profile_state_;
    std::shared_ptr<S3State> s3_state_;

    util::AsyncRwLock<JournalState> journal_;
    std::mutex flush_mutex_;
    bool save_requested_ = false;
    bool flusher_running_ = false;
    std::atomic<std::uint64_t> journal_writes_{0};
    std::shared_ptr<std::atomic<unsigned>> pending_aborts_ = std::make_shared<std::atomic<unsigned>>(0);
};

// An upload big enough to go up in parts, by its total or by its local file.
[[nodiscard]] bool is_multipart_upload_job(const TransferJob& job);

// The terminal jobs dropped from the journal beyond the newest `keep`: oldest
// finish (or creation) time first, ties by id.
[[nodiscard]] std::vector<std::string> jobs_to_prune(const std::unordered_map<std::string, TransferJob>& jobs,
                                                     std::size_t keep = kept_finished_jobs);

}  // namespace transfer::manager
