#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace runtime {

// The asynchronous runtime: one io_context run by a few threads for tasks, and
// a separate pool for blocking work (file I/O, transfers, child processes).
class Runtime {
public:
    static constexpr unsigned default_blocking_threads = 8;

    explicit Runtime(unsigned task_threads = 4, unsigned blocking_threads = default_blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Grows the blocking pool to at least `total` threads; it never shrinks. Every request in
    // flight holds one of these threads, so whoever raises a request limit reserves for it.
    void reserve_blocking_threads(unsigned total);

    [[nodiscard]] asio::io_context& io() { return io_; }
    [[nodiscard]] asio::io_context::executor_type executor() { return io_.get_executor(); }

    // Runs f on the blocking pool and resumes the caller when it is done.
    // (Not itself a coroutine: g++ 12 destroys a temporary inside a co_await twice, so
    // callers also keep a work function that owns what it captures in a named variable.)
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
        return asio::co_spawn(blocking_, call(std::move(f)), asio::use_awaitable);
    }

    // Runs f(cancel) on the blocking pool for at most `limit`. When time runs
    // out the caller resumes at once with nothing, and cancel is set so that f
    // can give up; its late result is dropped.
    template <class F>
    asio::awaitable<std::optional<std::invoke_result_t<F, std::shared_ptr<std::atomic<bool>>>>> blocking_within(
        std::chrono::steady_clock::duration limit, F f) {
        using R = std::invoke_result_t<F, std::shared_ptr<std::atomic<bool>>>;
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        auto done = std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, R)>>(executor, 1);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        post_blocking(done, cancel, std::move(f));
        asio::steady_timer timer(executor, limit);
        auto first = co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) {
            cancel->store(true);
            co_return std::nullopt;
        }
        co_return std::move(std::get<0>(first));
    }

    // Waits on the calling (non-runtime) thread for a task to finish.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Stops accepting work and joins every thread; idempotent.
    void shutdown();

private:
    template <class F>
    static asio::awaitable<std::invoke_result_t<F>> call(F f) {
        co_return f();
    }

    // Built outside blocking_within: g++ 12 mishandles captures of lambdas made inside a coroutine.
    template <class Channel, class F>
    void post_blocking(std::shared_ptr<Channel> done, std::shared_ptr<std::atomic<bool>> cancel, F f) {
        asio::post(blocking_, [done, cancel, f = std::move(f)]() mutable { done->try_send(std::error_code{}, f(cancel)); });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    std::mutex blocking_mutex_;
    unsigned blocking_count_;
    std::vector<std::thread> extra_blocking_;  // attached to blocking_ after the start
};

}  // namespace runtime
