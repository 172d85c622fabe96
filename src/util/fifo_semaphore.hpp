/*
 * Hands out permits to coroutines in the order they ask. acquire awaits wait_turn, which takes a
 * free permit at once or parks the coroutine's handler in a queue; give_back, reached through
 * Permit, wakes the head of that queue or raises the free count. One mutex guards both the count
 * and the queue, and it is unlocked before a handler is posted or resumed.
 */
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "util/async_waiter.hpp"

namespace util {

// A counting semaphore for coroutines whose waiters get their permit in the
// order they asked for it (std::counting_semaphore promises no order).
class FifoSemaphore {
public:
    explicit FifoSemaphore(std::size_t permits) : free_(permits) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Gives its permit back when dropped, unless released earlier.
    class Permit {
    public:
        // The moved-from permit is left with a null owner, so its destructor gives nothing back.
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() { release(); }
        void release() {
            // owner_ is cleared before give_back runs, so a second release, or the destructor
            // after a release, does nothing.
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
        }

    private:
        friend class FifoSemaphore;
        explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
        FifoSemaphore* owner_;
    };

    asio::awaitable<Permit> acquire();

    [[nodiscard]] std::size_t available() const {
        std::lock_guard lock(mutex_);
        return free_;
    }

private:
    auto wait_turn() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (free_ > 0 && waiters_.empty()) {
                    --free_;
                    lock.unlock();
                    auto executor = asio::get_associated_executor(handler);
                    // Posting, rather than calling the handler here, lets the initiation return
                    // before the coroutine goes on.
                    asio::post(executor, std::move(handler));
                    return;
                }
                waiters_.push_back(std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
            },
            asio::use_awaitable);
    }

    // A freed permit passes straight to the longest waiter, so no late comer overtakes it.
    void give_back() {
        std::unique_ptr<AsyncWaiter> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                ++free_;
                return;
            }
            // free_ stays as it is: the permit changes hands without ever counting as free.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->resume();
    }

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::unique_ptr<AsyncWaiter>> waiters_;
};

inline asio::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
    co_await wait_turn();
    // The permit is already taken by now, so Permit only records the duty to return it. It holds a
    // plain pointer, so the semaphore must outlive it.
    co_return Permit(this);
}

}  // namespace util
