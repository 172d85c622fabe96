/*
 * Lets transfer code run against a host without a queue, journal or job list. The transfer calls
 * the overrides from runtime threads; they store what they are given in public fields, which a
 * test sets beforehand to steer the run and reads to check it. Job ids are ignored, since there is
 * a single job.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "transfer/download.hpp"
#include "transfer/host.hpp"

namespace test {

// Stands in for the transfer queue: one running job whose calls are recorded.
class FakeHost final : public transfer::TransferHost {
public:
    // Kept by reference, so the runtime must outlive this host.
    explicit FakeHost(runtime::Runtime& runtime) : runtime_(runtime) {}

    runtime::Runtime& runtime() override { return runtime_; }
    asio::awaitable<AppResult<void>> ensure_active(std::string) override {
        // Clearing running is how a test cancels: the next check gets this error, and
        // commit_download passes the same flag on.
        if (!running) co_return std::unexpected(AppError::config("Multipart upload was cancelled"));
        co_return AppResult<void>{};
    }
    asio::awaitable<void> set_processed_bytes(std::string, std::uint64_t bytes) override {
        processed = bytes;
        co_return;
    }
    asio::awaitable<void> set_total_bytes(std::string, std::uint64_t bytes) override {
        total = bytes;
        co_return;
    }
    asio::awaitable<std::optional<transfer::MultipartResume>> saved_multipart(std::string) override {
        std::lock_guard lock(mutex);
        co_return saved;
    }
    asio::awaitable<void> set_multipart(std::string, std::optional<transfer::MultipartResume> state) override {
        std::lock_guard lock(mutex);
        saved = std::move(state);
        co_return;
    }
    asio::awaitable<void> record_uploaded_part(std::string, std::int32_t number, std::string etag) override {
        {
            std::lock_guard lock(mutex);
            if (saved) {
                // A part uploaded again replaces its earlier entry, so completed holds each number
                // once. With no saved state the etag is dropped.
                std::erase_if(saved->completed, [&](const auto& part) { return part.number == number; });
                saved->completed.push_back({number, std::move(etag)});
            }
        }
        // Called after the lock is released, so the callback may lock mutex itself; std::mutex
        // cannot be locked twice by one thread.
        if (after_part) after_part();
        co_return;
    }
    asio::awaitable<void> flush_journal() override {
        std::lock_guard lock(mutex);
        // A copy per flush shows a test what would have been on disk at that moment, including
        // flushes with no saved state.
        flushed.push_back(saved);
        co_return;
    }
    unsigned part_concurrency() override { return parts; }
    asio::awaitable<AppResult<void>> commit_download(std::string,
                                                     transfer::download::PendingDownload pending) override {
        co_return transfer::download::commit_for_job(std::move(pending), true, running.load());
    }
    asio::awaitable<void> retry_pause(std::chrono::seconds delay, std::shared_ptr<transfer::speed::Progress> progress,
                                      std::shared_ptr<transfer::speed::PartCounters> counters) override {
        {
            std::lock_guard lock(mutex);
            pauses.push_back(delay);
        }
        // By default the delay is recorded and not waited for, which keeps retry tests fast.
        if (real_pauses) {
            auto pause = TransferHost::retry_pause(delay, std::move(progress), std::move(counters));
            co_await std::move(pause);
        }
    }

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> total{0};
    // These three plain fields have no lock, so set them before the transfer starts.
    unsigned parts = 4;
    bool real_pauses = false;
    std::function<void()> after_part;  // runs after each stored part, on a runtime thread
    // Guards saved, flushed and pauses; a test reading them during a transfer must hold it too.
    std::mutex mutex;
    std::optional<transfer::MultipartResume> saved;
    std::vector<std::optional<transfer::MultipartResume>> flushed;  // the saved state at each journal flush
    std::vector<std::chrono::seconds> pauses;

private:
    runtime::Runtime& runtime_;
};

}  // namespace test
