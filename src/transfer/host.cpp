/*
 * Supplies the default bodies of two host steps: a pause between attempts that is slept in slices
 * and stops early on a cancel, and a recording step that does nothing unless a host overrides it.
 */
#include "transfer/host.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace transfer {

asio::awaitable<void> TransferHost::retry_pause(std::chrono::seconds delay, std::shared_ptr<speed::Progress> progress,
                                                std::shared_ptr<speed::PartCounters> counters) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto until = speed::Clock::now() + delay;
    // Short slices, so that a cancel is seen within a tenth of a second.
    while (speed::Clock::now() < until && !progress->cancelled() && !(counters && counters->abandoned())) {
        // The smaller value keeps the last slice from running past the deadline: with 40 ms left
        // it sleeps 40 ms, not 100.
        timer.expires_after(std::min<speed::Clock::duration>(until - speed::Clock::now(), std::chrono::milliseconds(100)));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> TransferHost::record_download_part(std::string, std::optional<std::string>) { co_return; }

}  // namespace transfer
