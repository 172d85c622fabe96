#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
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
    explicit Runtime(unsigned task_threads = 4, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] asio::io_context& io() { return io_; }
    [[nodiscard]] asio::io_context::executor_type executor() { return io_.get_executor(); }

    // Runs f on the blocking pool and resumes the caller when it is done.
    // (Not itself a coroutine: g++ 12 destroys a temporary inside a co_await twice, so
    // callers also keep a work function that owns what it captures in a named variable.)
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> blocking(F f) {
        return asio::co_spawn(blocking_, call(std::move(f)), asio::use_awaitable);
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

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace runtime
