/*
 * Runs blocking callables on a runtime, and checks that their captures are released and that
 * enough of them run side by side. One test waits in a coroutine under block_on, the other through
 * futures.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"

namespace {

TEST(Runtime, BlockingWorkMayOwnWhatItCaptures) {
    runtime::Runtime rt(1, 2);
    auto owned = std::make_shared<std::string>(100, 'x');
    const std::weak_ptr<std::string> watch = owned;
    const auto size = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        // Holds a copy of the text and a second owner, so the result is 100 + 100 = 200.
        auto work = [text = *owned, keep = owned] { return text.size() + keep->size(); };
        co_return co_await rt.blocking(std::move(work));
    }());
    EXPECT_EQ(size, 200u);
    owned.reset();
    // Expires only if the finished work, with its captured owner, was already destroyed.
    EXPECT_TRUE(watch.expired());
}

// Requests in flight each hold a blocking thread: a grown pool runs that many at once.
TEST(Runtime, ReservedBlockingThreadsRunAtOnce) {
    runtime::Runtime rt(1, 2);
    rt.reserve_blocking_threads(6);
    std::atomic<int> arrived{0};
    // Each call waits for the other five; with too few threads, the early ones give up after ten
    // seconds and return false.
    const auto meet = [&] {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < 6 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return arrived.load() == 6;
    };
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 6; ++i) waits.push_back(asio::co_spawn(rt.io(), rt.blocking(meet), asio::use_future));
    for (auto& wait : waits) EXPECT_TRUE(wait.get());
}

}  // namespace
