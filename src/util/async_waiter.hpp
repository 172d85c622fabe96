#pragma once

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace util {

// A suspended coroutine's completion handler, kept in a waiter queue.
struct AsyncWaiter {
    virtual ~AsyncWaiter() = default;
    virtual void resume() = 0;
};

template <class Handler>
struct HandlerWaiter final : AsyncWaiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    // Resumed through its own executor, never inside the releasing call.
    void resume() override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
    }
    Handler handler;
};

}  // namespace util
