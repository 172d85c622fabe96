/*
 * Starts the task threads on one io_context, and stops them together with the blocking pool.
 */
#include "runtime.hpp"

namespace runtime {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

// Must not be called from a task thread, which would then join itself.
void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    // Drops blocking work that has not started; join still waits for calls already running.
    blocking_.stop();
    blocking_.join();
}

}  // namespace runtime
