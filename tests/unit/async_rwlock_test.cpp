/*
 * Checks a read-write lock for coroutines in two ways. The first test runs readers and a writer on
 * one thread and compares a log of entries and exits, which pins the exact order. The second lets
 * four threads run fifty writers and counts overlaps. In both, the coroutines suspend while they
 * hold the lock, so the others get their chance to break in.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "util/async_rwlock.hpp"

namespace {

using Lock = util::AsyncRwLock<std::vector<std::string>>;

asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Logs the size of the guarded list on entry, which tells whether a writer has finished before.
// The guard lives until the coroutine ends, so "out" is logged while the lock is still held.
asio::awaitable<void> reader(Lock& lock, std::string name, std::chrono::milliseconds hold, std::vector<std::string>& log) {
    auto guard = co_await lock.read();
    log.push_back(name + " in (" + std::to_string(guard->size()) + ")");
    co_await pause(hold);
    log.push_back(name + " out");
}

asio::awaitable<void> writer(Lock& lock, std::string name, std::chrono::milliseconds hold, std::vector<std::string>& log) {
    auto guard = co_await lock.write();
    log.push_back(name + " in");
    co_await pause(hold);
    // Written only after the pause, so a reader let in too early would log (0) instead of (1).
    guard->push_back(name);
    log.push_back(name + " out");
}

}  // namespace

TEST(AsyncRwLock, ReadersShareWritersExcludeInArrivalOrder) {
    asio::io_context io;
    Lock lock;
    std::vector<std::string> log;
    using std::chrono_literals::operator""ms;
    asio::co_spawn(io, reader(lock, "r1", 20ms, log), asio::detached);
    asio::co_spawn(io, reader(lock, "r2", 20ms, log), asio::detached);
    asio::co_spawn(io, writer(lock, "w1", 10ms, log), asio::detached);
    // Arrives after the waiting writer, so it must wait for it.
    asio::co_spawn(io, reader(lock, "r3", 1ms, log), asio::detached);
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"r1 in (0)", "r2 in (0)", "r1 out", "r2 out", "w1 in", "w1 out",
                                             "r3 in (1)", "r3 out"}));
}

TEST(AsyncRwLock, WritersAcrossThreadsNeverOverlap) {
    asio::io_context io;
    Lock lock;
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await lock.write();
                // A count other than 1 means that another writer is inside. The decrement below
                // runs before the guard is released, so the next writer starts from 0.
                if (++inside != 1) ++overlaps;
                co_await pause(std::chrono::milliseconds(0));
                guard->push_back("x");
                --inside;
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps, 0);
    asio::io_context check;
    // All 50 entries must be there, as overlapping calls of push_back could lose some.
    asio::co_spawn(check, [&]() -> asio::awaitable<void> { EXPECT_EQ((co_await lock.read())->size(), 50u); },
                   asio::detached);
    check.run();
}
