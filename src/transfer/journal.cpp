#include "transfer/manager.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "transfer/download.hpp"
#include "transfer/manager_internal.hpp"
#include "util/random.hpp"

// The recovery journal: the queue as it stands, written after changes and read at start-up.
namespace transfer::manager {

using namespace internal;

namespace {

constexpr std::string_view interrupted_download =
    "Interrupted when the app closed. Queue the download again to choose its destination.";
constexpr std::string_view interrupted_upload =
    "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.";

// The file names the journal is moved aside to when it cannot be read.
std::filesystem::path aside_path(const std::filesystem::path& path) {
    return path.parent_path() / ("transfers.invalid-" + util::uuid_v4() + ".json");
}

}  // namespace

std::vector<std::string> jobs_to_prune(const std::unordered_map<std::string, TransferJob>& jobs, std::size_t keep) {
    std::vector<std::pair<std::int64_t, std::string>> finished;
    for (const auto& [id, job] : jobs)
        if (job.status.is_terminal()) finished.emplace_back(job.finished_at.value_or(job.created_at), id);
    if (finished.size() <= keep) return {};
    std::sort(finished.begin(), finished.end());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < finished.size() - keep; ++i) out.push_back(std::move(finished[i].second));
    return out;
}

namespace {

// Made outside the coroutine: g++ 12 destroys a lambda's captures made inside one twice.
auto journal_write(std::filesystem::path path, std::shared_ptr<const std::vector<TransferJob>> jobs) {
    return [path = std::move(path), jobs = std::move(jobs)] {
        json::Ordered all = json::Ordered::array();
        for (const auto& job : *jobs) all.push_back(job.to_json());
        return credentials::write_private_file(path, json::dump_compact(all));
    };
}

}  // namespace

asio::awaitable<AppResult<void>> TransferManager::persist_jobs() {
    auto journal = co_await journal_.write();
    if (!journal->path || journal->read_only) co_return AppResult<void>{};
    std::vector<TransferJob> pruned;
    auto snapshot = std::make_shared<std::vector<TransferJob>>();
    {
        // Only copied under the lock: turning 10,000 jobs into text takes long enough
        // to stall every running job that reports progress meanwhile.
        std::lock_guard lock(jobs_mutex_);
        for (const auto& id : jobs_to_prune(jobs_)) {
            auto it = jobs_.find(id);
            pruned.push_back(std::move(it->second));
            jobs_.erase(it);
        }
        snapshot->reserve(jobs_.size());
        for (const auto& [id, job] : jobs_) snapshot->push_back(job);
    }
    abort_orphaned_uploads(std::move(pruned));
    auto write = journal_write(*journal->path, std::move(snapshot));
    auto written = co_await runtime_.blocking(std::move(write));
    if (written) journal_writes_.fetch_add(1);
    co_return written;
}

void TransferManager::save_journal() {
    {
        std::lock_guard lock(flush_mutex_);
        save_requested_ = true;
        if (flusher_running_) return;
        flusher_running_ = true;
    }
    spawn_detached(runtime_.io(), journal_flusher());
}

// Saves asked for within one tick share one write, so that thousands of small
// jobs finishing do not rewrite (and sync) the journal thousands of times.
asio::awaitable<void> TransferManager::journal_flusher() {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, tick_period);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
        {
            std::lock_guard lock(flush_mutex_);
            if (!save_requested_) {
                flusher_running_ = false;
                co_return;
            }
            save_requested_ = false;
        }
        const auto started = std::chrono::steady_clock::now();
        if (auto saved = co_await persist_jobs(); !saved)
            logging::error(target, "Transfer recovery journal could not be saved: {}", saved.error().display());
        // A journal of thousands of jobs takes a while to write: the writes then come further
        // apart, so that they stay a small share of the work.
        const auto took = std::chrono::steady_clock::now() - started;
        timer.expires_after(std::max<std::chrono::steady_clock::duration>(tick_period, 4 * took));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Writes what is still waiting for the flusher's next tick now, rather than after it.
asio::awaitable<void> TransferManager::flush_journal() {
    bool requested = false;
    {
        std::lock_guard lock(flush_mutex_);
        requested = std::exchange(save_requested_, false);
    }
    if (requested) {
        if (auto saved = co_await persist_jobs(); !saved)
            logging::error(target, "Transfer recovery journal could not be saved: {}", saved.error().display());
        co_return;
    }
    // A write the flusher has begun holds the journal until it is on disk.
    auto journal = co_await journal_.write();
}

asio::awaitable<AppResult<void>> TransferManager::configure_journal(std::filesystem::path path) {
    std::vector<std::string> resume;
    {
        auto journal = co_await journal_.write();
        journal->path = std::move(path);
        auto loaded = load_journal(*journal);
        if (!loaded) co_return std::unexpected(loaded.error());
        resume = std::move(*loaded);
    }
    if (auto saved = co_await persist_jobs(); !saved) co_return saved;
    if (!resume.empty()) {
        logging::info(target, "Continuing {} interrupted multipart upload(s)", resume.size());
        std::lock_guard lock(queue_mutex_);
        for (auto& id : resume) queue_.push_back(std::move(id));
    }
    co_return AppResult<void>{};
}

AppResult<std::vector<std::string>> TransferManager::load_journal(JournalState& journal) {
    const auto& path = *journal.path;
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) return std::vector<std::string>{};

    // A journal that cannot be used is kept: moved aside, or, when even that
    // fails, left in place untouched while this run records nothing.
    auto keep_aside = [&](std::string_view problem, const std::string& reason) -> AppResult<void> {
        const auto aside = aside_path(path);
        std::error_code rename_error;
        std::filesystem::rename(path, aside, rename_error);
        if (rename_error) {
            journal.read_only = true;
            return std::unexpected(AppError::io(
                std::string(problem) + " and could not be moved aside (" + system_message(rename_error) +
                "); it is left unchanged and transfers are not recorded until it is removed: " + reason));
        }
        logging::error(target, "Invalid transfer journal preserved at {}: {}", aside.string(), reason);
        return {};
    };

    std::vector<TransferJob> stored;
    auto text = credentials::read_state_file(path);
    if (!text) {
        if (auto kept = keep_aside("The transfer journal cannot be read", text.error().display()); !kept)
            return std::unexpected(kept.error());
    } else {
        auto parsed = json::parse_strict(*text);
        auto decoded = parsed ? json::decode<std::vector<TransferJob>>(*parsed)
                              : json::Result<std::vector<TransferJob>>(std::unexpected(parsed.error()));
        if (!decoded) {
            if (auto kept = keep_aside("The transfer journal is not valid", decoded.error().message); !kept)
                return std::unexpected(kept.error());
        } else {
            stored = std::move(*decoded);
        }
    }

    std::vector<std::string> resume;
    std::unordered_map<std::string, TransferJob> loaded;
    for (auto& job : stored) {
        job.bytes_per_second = 0;
        // Nothing runs yet: a hidden download file still recorded was left by a run that ended.
        if (job.download_part) {
            download::remove_leftover(*job.download_part);
            job.download_part.reset();
        }
        if (is_running(job)) {
            if (job.transfer_type == TransferType::Download) {
                set_job_status(job, TransferStatus::failed(std::string(interrupted_download)));
            } else if (job.url_import || job.sync_source || job.remote_source || job.restore_guard || !job.multipart) {
                set_job_status(job, TransferStatus::failed(std::string(interrupted_upload)));
            } else {
                job.status = TransferStatus::pending();
                job.phase.reset();
                resume.push_back(job.id);
            }
        }
        auto id = job.id;
        loaded.insert_or_assign(std::move(id), std::move(job));
    }
    // A later record of the same id wins; resume each id once, in file order.
    std::vector<std::string> unique;
    for (auto& id : resume)
        if (loaded.at(id).status.is(TransferStatus::Kind::Pending) && std::find(unique.begin(), unique.end(), id) == unique.end())
            unique.push_back(std::move(id));
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_ = std::move(loaded);
    }
    return unique;
}

}  // namespace transfer::manager
