/*
 * Wakes coroutines waiting on the queue through one-slot channels: a waiter receives true after a
 * notification and false once closed.
 */
#include "transfer/manager.hpp"

namespace transfer::manager {

std::shared_ptr<Notify::Channel> Notify::subscribe(const asio::any_io_executor& executor) {
    auto channel = std::make_shared<Channel>(executor, 1);
    std::lock_guard lock(mutex_);
    // Closed: the waiter finds its wake-up at once and sees the queue closed.
    if (closed_) channel->try_send(std::error_code{}, false);
    else waiters_.push_back(channel);
    return channel;
}

void Notify::notify_all() {
    std::vector<std::shared_ptr<Channel>> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waiters_);
    }
    // Sending happens after the mutex is released, on a list already emptied by the swap, so a
    // waiter must subscribe again for its next wake-up.
    for (auto& channel : waiting) channel->try_send(std::error_code{}, true);
}

void Notify::close() {
    std::vector<std::shared_ptr<Channel>> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiting.swap(waiters_);
    }
    for (auto& channel : waiting) channel->try_send(std::error_code{}, false);
}

}  // namespace transfer::manager
