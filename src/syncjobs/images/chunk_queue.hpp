#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace syncjobs {

// A bounded queue of blocks between a network reader and a disk writer on two
// threads: a full queue makes the reader wait, so memory in flight stays flat.
template <class Block>
class BlockQueue {
public:
    explicit BlockQueue(std::size_t capacity = 16) : capacity_(capacity) {}

    // Waits while the queue is full; false once the receiving side has gone.
    bool push(Block block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_gone_ || blocks_.size() < capacity_; });
        if (receiver_gone_) return false;
        blocks_.push_back(std::move(block));
        changed_.notify_all();
        return true;
    }

    // Waits while the queue is empty; nothing once the sender is done and all is taken.
    std::optional<Block> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sender_done_ || !blocks_.empty(); });
        if (blocks_.empty()) return std::nullopt;
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        changed_.notify_all();
        return block;
    }

    void close_sending() {
        const std::lock_guard lock(mutex_);
        sender_done_ = true;
        changed_.notify_all();
    }

    void close_receiving() {
        const std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        blocks_.clear();
        changed_.notify_all();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> blocks_;
    bool sender_done_ = false;
    bool receiver_gone_ = false;
};

using ChunkQueue = BlockQueue<std::string>;

}  // namespace syncjobs
