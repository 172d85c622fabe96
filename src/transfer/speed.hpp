#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "s3/http.hpp"

// Counting, measuring and pacing the bytes of one transfer job.
namespace transfer::speed {

using Clock = std::chrono::steady_clock;

// The fields of a job's live progress, read and written under the record's mutex.
struct ProgressState {
    std::optional<Clock::time_point> paced_since{};  // start of a download's pacing
    std::uint64_t processed = 0;                     // the job's byte counter
    std::uint64_t generation = 0;                    // raised whenever the counter restarts lower
    std::uint64_t paced_bytes = 0;                   // bytes paced since paced_since
};

// The live progress of one job, shared by the job, its running step and the
// queue's tick. The cancel flag is the job's one flag: loops and the HTTP
// callbacks read it without the mutex.
class Progress {
public:
    Progress() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Runs f(ProgressState&) under the record's mutex; keep it to a few field accesses.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    [[nodiscard]] ProgressState snapshot() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Sets the counter; a value below the current one starts a new generation when `restart`.
    void set_processed(std::uint64_t bytes, bool restart = false) {
        std::lock_guard lock(mutex_);
        if (restart) ++state_.generation;
        state_.processed = bytes;
    }

    void cancel() { cancel_->store(true); }
    [[nodiscard]] bool cancelled() const { return cancel_->load(); }
    // The flag itself, for request options and curl's callbacks.
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }

private:
    mutable std::mutex mutex_;
    ProgressState state_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Turns byte counts sampled every tick into bytes per second over the last 2 seconds.
class SpeedWindow {
public:
    explicit SpeedWindow(Clock::time_point now) { samples_.emplace_back(now, 0); }

    // Adds a sample and answers the rate; a new generation or a falling count starts over.
    [[nodiscard]] double sample(Clock::time_point now, std::uint64_t processed, std::uint64_t generation);

private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    std::uint64_t generation_ = 0;
};

// One byte counter per planned part of a multipart upload, and their sum. The
// counters' lock is always taken before the progress record's.
class PartCounters {
public:
    PartCounters(std::size_t parts, std::uint64_t base) : parts_(parts, 0), base_(base) {}
    PartCounters(const PartCounters&) = delete;
    PartCounters& operator=(const PartCounters&) = delete;

    // A stored part counts whole; the progress record is left alone.
    void set_finished(std::size_t index, std::uint64_t length);
    // A part's body starts (again): takes back what its earlier attempt counted.
    void restart(std::size_t index, Progress& progress);
    void add(std::size_t index, std::uint64_t bytes, Progress& progress);
    [[nodiscard]] std::uint64_t base() const { return base_; }
    [[nodiscard]] std::uint64_t sum() const;
    [[nodiscard]] std::uint64_t counter(std::size_t index) const;

    // The run gave up on its parts: their bodies stop at the next chunk.
    void abandon() { abandoned_.store(true); }
    [[nodiscard]] bool abandoned() const { return abandoned_.load(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> parts_;
    std::uint64_t base_;
    std::uint64_t sum_ = 0;
    std::atomic<bool> abandoned_{false};
};

// A request body that counts the bytes handed to the network into the job's
// progress, paces them to a bandwidth limit and ends with "Transfer cancelled"
// once the job is cancelled. Every attempt of the HTTP layer reopens it, and
// each pass first takes back what the previous one had counted.
class TrackedBody final : public s3::http::BodySource {
public:
    struct PartSlot {
        std::shared_ptr<PartCounters> counters;
        std::size_t index = 0;
    };
    // How each pass counts and paces.
    struct Tracking {
        std::shared_ptr<Progress> progress;
        std::uint64_t position = 0;  // byte base of a single-part body
        std::uint64_t limit = 0;     // bytes per second, 0 unlimited
        std::size_t chunk = 0;       // largest read, the pacing granularity
        std::optional<PartSlot> part{};
    };

    TrackedBody(std::shared_ptr<const s3::http::BodySource> inner, Tracking tracking)
        : inner_(std::move(inner)), tracking_(std::move(tracking)) {}

    [[nodiscard]] std::expected<std::unique_ptr<s3::http::BodyReader>, std::string> open() const override;
    [[nodiscard]] std::uint64_t length() const override { return inner_->length(); }
    [[nodiscard]] bool replayable() const override { return inner_->replayable(); }

private:
    std::shared_ptr<const s3::http::BodySource> inner_;
    Tracking tracking_;
};

inline constexpr std::size_t single_part_chunk = 4'096;
inline constexpr std::size_t limited_part_chunk = 16'384;
inline constexpr std::size_t part_chunk = 1'048'576;

// The body of a single PutObject: counts byte_base plus the bytes sent, paced to limit (0: unlimited).
[[nodiscard]] std::shared_ptr<const s3::http::BodySource> track_limited(std::shared_ptr<const s3::http::BodySource> body,
                                                                       std::shared_ptr<Progress> progress,
                                                                       std::uint64_t byte_base, std::uint64_t limit);
// The body of one UploadPart: counts into the part's counter and the job's total.
[[nodiscard]] std::shared_ptr<const s3::http::BodySource> track_part(std::shared_ptr<const s3::http::BodySource> body,
                                                                    std::shared_ptr<Progress> progress,
                                                                    std::shared_ptr<PartCounters> counters,
                                                                    std::uint64_t limit, std::size_t part_index);

// Sleeps on the calling (blocking) thread until `until`, in short slices; false
// as soon as stop() answers true.
template <class Stop>
bool sleep_until(Clock::time_point until, Stop&& stop) {
    while (Clock::now() < until) {
        if (stop()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !stop();
}

}  // namespace transfer::speed
