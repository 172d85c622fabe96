/*
 * Counts the bytes of a request body as the HTTP layer reads it, paces them to a limit and turns
 * the counts into a rate. Each open of a TrackedBody makes a fresh TrackedReader, which reports
 * either to the PartCounters of a multipart upload or straight to the job's Progress. PartCounters
 * publishes its base plus the sum of its parts. The generation number tells SpeedWindow that a
 * counter went back, so bytes sent again do not distort the rate.
 */
#include "transfer/speed.hpp"

#include "transfer/controls.hpp"

namespace transfer::speed {

// With samples (0 s, 0), (1 s, 500) and a new one at (2.5 s, 2000), the first is older than 2
// seconds and drops out, so the rate is 1500 bytes over 1.5 s, or 1000 per second.
double SpeedWindow::sample(Clock::time_point now, std::uint64_t processed, std::uint64_t generation) {
    if (generation != generation_ || (!samples_.empty() && processed < samples_.back().second)) {
        samples_.clear();
        generation_ = generation;
    }
    samples_.emplace_back(now, processed);
    while (samples_.size() > 1 && now - samples_.front().first > std::chrono::seconds(2)) samples_.pop_front();
    const auto& [oldest_at, oldest_bytes] = samples_.front();
    // After a reset the new sample is also the oldest, so this answers 0 and avoids dividing by
    // zero.
    if (now <= oldest_at) return 0;
    const double elapsed = std::chrono::duration<double>(now - oldest_at).count();
    const double bytes = processed > oldest_bytes ? static_cast<double>(processed - oldest_bytes) : 0.0;
    return bytes / elapsed;
}

// Replaces the part's count instead of adding to it, so a repeated call does not count the part
// twice. An index out of range is ignored.
void PartCounters::set_finished(std::size_t index, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    if (index >= parts_.size()) return;
    sum_ = sum_ - parts_[index] + length;
    parts_[index] = length;
}

// With base 100 and parts 50 and 30, restarting the first publishes 130 and raises the generation.
// A part that had counted nothing leaves the generation alone, so the speed window carries on.
void PartCounters::restart(std::size_t index, Progress& progress) {
    std::lock_guard lock(mutex_);
    std::uint64_t taken = 0;
    if (index < parts_.size()) taken = std::exchange(parts_[index], 0);
    sum_ -= taken;
    progress.set_processed(base_ + sum_, taken > 0);
}

void PartCounters::add(std::size_t index, std::uint64_t bytes, Progress& progress) {
    std::lock_guard lock(mutex_);
    if (index < parts_.size()) {
        parts_[index] += bytes;
        sum_ += bytes;
    }
    // Published while the counters' lock is still held; otherwise a slower thread could overwrite
    // a newer total with an older one.
    progress.set_processed(base_ + sum_);
}

std::uint64_t PartCounters::sum() const {
    std::lock_guard lock(mutex_);
    return sum_;
}

std::uint64_t PartCounters::counter(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < parts_.size() ? parts_[index] : 0;
}

namespace {

// One pass over a tracked body; see TrackedBody.
class TrackedReader final : public s3::http::BodyReader {
public:
    TrackedReader(std::unique_ptr<s3::http::BodyReader> inner, TrackedBody::Tracking tracking)
        : inner_(std::move(inner)), t_(std::move(tracking)) {}

    std::expected<std::size_t, std::string> read(std::span<char> into) override {
        if (stopped()) return std::unexpected(std::string("Transfer cancelled"));
        // Counting starts at the first read, so a body that is opened but never read takes nothing
        // back.
        if (!begun_) begin();
        auto got = inner_->read(into.first(std::min(into.size(), t_.chunk)));
        if (!got || *got == 0) return got;
        if (t_.limit > 0) {
            sent_ += *got;
            // The due time comes from all bytes sent in this pass, not from the last chunk, so a
            // late chunk does not push back the ones after it.
            const auto due = started_at_ + controls::delay(sent_, t_.limit);
            if (!sleep_until(due, [this] { return stopped(); })) return std::unexpected(std::string("Transfer cancelled"));
        }
        // Counted only after the wait, so progress does not run ahead of the pacing.
        record(*got);
        return got;
    }

private:
    bool stopped() const { return t_.progress->cancelled() || (t_.part && t_.part->counters->abandoned()); }

    void begin() {
        begun_ = true;
        started_at_ = Clock::now();
        if (t_.part) {
            t_.part->counters->restart(t_.part->index, *t_.progress);
            return;
        }
        t_.progress->with([&](ProgressState& state) {
            if (t_.position < state.processed) ++state.generation;
            state.processed = t_.position;
        });
    }

    void record(std::uint64_t bytes) {
        t_.position += bytes;
        if (t_.part) t_.part->counters->add(t_.part->index, bytes, *t_.progress);
        else t_.progress->set_processed(t_.position);
    }

    std::unique_ptr<s3::http::BodyReader> inner_;
    TrackedBody::Tracking t_;
    bool begun_ = false;
    Clock::time_point started_at_{};
    std::uint64_t sent_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<s3::http::BodyReader>, std::string> TrackedBody::open() const {
    auto reader = inner_->open();
    if (!reader) return std::unexpected(reader.error());
    // The reader gets its own copy of the tracking, so each pass starts again from the original
    // byte base.
    return std::make_unique<TrackedReader>(std::move(*reader), tracking_);
}

std::shared_ptr<const s3::http::BodySource> track_limited(std::shared_ptr<const s3::http::BodySource> body,
                                                         std::shared_ptr<Progress> progress, std::uint64_t byte_base,
                                                         std::uint64_t limit) {
    return std::make_shared<TrackedBody>(std::move(body),
                                         TrackedBody::Tracking{std::move(progress), byte_base, limit, single_part_chunk});
}

std::shared_ptr<const s3::http::BodySource> track_part(std::shared_ptr<const s3::http::BodySource> body,
                                                      std::shared_ptr<Progress> progress,
                                                      std::shared_ptr<PartCounters> counters, std::uint64_t limit,
                                                      std::size_t part_index) {
    // A limited part waits after each read, so smaller reads spread the traffic more evenly;
    // without a limit, large reads cost fewer calls and locks.
    const std::size_t chunk = limit > 0 ? limited_part_chunk : part_chunk;
    return std::make_shared<TrackedBody>(
        std::move(body), TrackedBody::Tracking{std::move(progress), 0, limit, chunk,
                                               TrackedBody::PartSlot{std::move(counters), part_index}});
}

}  // namespace transfer::speed
