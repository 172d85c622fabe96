#include "core/runtime.hpp"

#include <malloc.h>

namespace runtime {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads), blocking_count_(blocking_threads) {
    // glibc gives each new thread its own heap until 8 per core exist; with dozens of request
    // threads each keeping what it freed, memory grew fourfold for no gain in speed.
    mallopt(M_ARENA_MAX, 2);
    for (unsigned i = 0; i < task_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::reserve_blocking_threads(unsigned total) {
    std::lock_guard lock(blocking_mutex_);
    for (; blocking_count_ < total; ++blocking_count_) extra_blocking_.emplace_back([this] { blocking_.attach(); });
}

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    blocking_.stop();
    blocking_.join();
    std::lock_guard lock(blocking_mutex_);
    for (auto& thread : extra_blocking_)
        if (thread.joinable()) thread.join();
    extra_blocking_.clear();
}

}  // namespace runtime
