#pragma once

#include <memory>

#include "util/fd.hpp"

namespace runtime {

// A cancel flag shared by a task, the loops it runs and every child process it
// starts. It only ever goes from false to true.
class Cancel {
public:
    Cancel();

    [[nodiscard]] bool is_cancelled() const;
    // Sets the flag and wakes every waiter.
    void cancel() const;

    // A descriptor that becomes readable once the flag is set (at once when it
    // already is); it stops being signalled when the subscription is dropped.
    class Subscription {
    public:
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription();
        [[nodiscard]] int fd() const { return fd_.get(); }

    private:
        friend class Cancel;
        struct State;
        Subscription(std::shared_ptr<State> state, util::UniqueFd fd) : state_(std::move(state)), fd_(std::move(fd)) {}
        std::shared_ptr<State> state_;
        util::UniqueFd fd_;
    };
    [[nodiscard]] Subscription subscribe() const;

    friend bool operator==(const Cancel& a, const Cancel& b) { return a.state_ == b.state_; }

private:
    std::shared_ptr<Subscription::State> state_;
};

}  // namespace runtime
