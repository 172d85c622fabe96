#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "util/fifo_semaphore.hpp"

namespace util {

// One holder at a time for each key, in the order they asked; holders of
// different keys never wait for each other.
class KeyedTurns {
public:
    // Held until dropped or released.
    class Turn {
    public:
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn() = default;
        void release() { permit_.release(); }

    private:
        friend class KeyedTurns;
        Turn(std::shared_ptr<FifoSemaphore> owner, FifoSemaphore::Permit permit)
            : owner_(std::move(owner)), permit_(std::move(permit)) {}
        // Declared first, so the permit goes back before its semaphore can go.
        std::shared_ptr<FifoSemaphore> owner_;
        FifoSemaphore::Permit permit_;
    };

    // waiting is called first when another holds the key's turn or waits for it.
    asio::awaitable<Turn> take(std::string key, std::function<void()> waiting = {}) {
        std::shared_ptr<FifoSemaphore> owner;
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            // A key nobody holds or waits for is forgotten.
            std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
            auto& slot = turns_[std::move(key)];
            owner = slot.lock();
            taken = owner != nullptr;
            if (!owner) {
                owner = std::make_shared<FifoSemaphore>(1);
                slot = owner;
            }
        }
        if (taken && waiting) waiting();
        auto permit = co_await owner->acquire();
        co_return Turn(std::move(owner), std::move(permit));
    }

    [[nodiscard]] std::size_t keys() const {
        std::lock_guard lock(mutex_);
        return std::ranges::count_if(turns_, [](const auto& entry) { return !entry.second.expired(); });
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<FifoSemaphore>> turns_;
};

}  // namespace util
