/*
 * Lets coroutines share one value, with many readers or a single writer at a time. read() and
 * write() suspend in acquire() and come back with a guard, whose destructor calls release() to
 * pass the lock on. A plain mutex covers only the bookkeeping (readers_, writer_ and waiters_) and
 * is not held while a coroutine uses the value. Guards and queued waits point back at the lock, so
 * it must outlive them.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace util {

// A read-write lock for coroutines: waiting suspends the task instead of a
// thread. Waiters are served in arrival order, so a writer is not starved by
// a stream of readers. The lock owns the value it guards.
template <class T>
class AsyncRwLock {
public:
    template <class... Args>
    explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
    // Guards keep the lock's address, so it must stay in place; deleting the copy operations also
    // leaves it without implicit moves.
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    class ReadGuard {
    public:
        // Empties the source, so just one guard releases the lock. A moved-from guard must not be
        // dereferenced.
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) lock_->release(false);
        }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (lock_) lock_->release(true);
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_;
    };

    // Shared access; several readers at once.
    asio::awaitable<ReadGuard> read() {
        // The reader is already counted when this resumes; the guard only takes over the duty to
        // release.
        co_await acquire(false);
        co_return ReadGuard(this);
    }

    // Exclusive access.
    asio::awaitable<WriteGuard> write() {
        co_await acquire(true);
        co_return WriteGuard(this);
    }

    // Called with the value each time a writer lets go, before anyone waiting is let in;
    // set before the lock is first taken.
    void on_write_released(std::function<void(const T&)> hook) { write_released_ = std::move(hook); }

private:
    // Hides the handler's type, so one queue can hold waits from different coroutines.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
        bool exclusive = false;
    };

    template <class Handler>
    struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
        // Resumed through its own executor, never inside release().
        void resume() override {
            auto executor = asio::get_associated_executor(handler);
            // The handler is moved out, so resume() works only once per waiter.
            asio::post(executor, std::move(handler));
        }
        Handler handler;
    };

    auto acquire(bool exclusive) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, exclusive](auto handler) {
                std::unique_lock lock(mutex_);
                // A reader queues behind anyone already waiting, even while other readers hold the
                // lock. With reader A inside and writer B queued, a new reader C waits for B.
                const bool free = exclusive ? (!writer_ && readers_ == 0 && waiters_.empty())
                                            : (!writer_ && waiters_.empty());
                if (free) {
                    // The place is claimed under the mutex, before the handler is posted, so no
                    // other caller can take it in between.
                    if (exclusive) writer_ = true;
                    else ++readers_;
                    lock.unlock();
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, std::move(handler));
                    return;
                }
                auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
                waiter->exclusive = exclusive;
                waiters_.push_back(std::move(waiter));
            },
            asio::use_awaitable);
    }

    void release(bool exclusive) {
        // Runs while writer_ is still set, so the value cannot change under the hook, and without
        // mutex_ held. An exception from the hook would leave a guard's destructor and end the
        // program.
        if (exclusive && write_released_) write_released_(value_);
        std::deque<std::unique_ptr<Waiter>> granted;
        {
            std::lock_guard lock(mutex_);
            if (exclusive) writer_ = false;
            else --readers_;
            // Lets in the readers at the front, or one writer. After a writer leaves a queue of
            // R1, R2, W, R3, both R1 and R2 enter, W stops the loop because readers_ is 2, and R3
            // stays behind it. W enters when the last of the two leaves.
            while (!waiters_.empty() && !writer_) {
                auto& next = waiters_.front();
                if (next->exclusive) {
                    if (readers_ != 0) break;
                    writer_ = true;
                } else {
                    ++readers_;
                }
                // Moved out before the pop, which destroys the element next refers to.
                granted.push_back(std::move(next));
                waiters_.pop_front();
            }
        }
        // Resumed after the mutex is free; each waiter is already recorded as a holder, so it need
        // not compete for the lock again.
        for (auto& waiter : granted) waiter->resume();
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
    std::function<void(const T&)> write_released_;
    T value_;
};

}  // namespace util
