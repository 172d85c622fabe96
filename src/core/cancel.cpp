/*
 * Implements a cancel flag that can be polled or waited on through a descriptor. Copies of a
 * Cancel share one state, and its mutex orders cancelling, subscribing and unsubscribing.
 */
#include "core/cancel.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace runtime {

struct Cancel::Subscription::State {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::vector<int> waiters;
};

namespace {

void signal_fd(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

}  // namespace

Cancel::Cancel() : state_(std::make_shared<Subscription::State>()) {}

bool Cancel::is_cancelled() const { return state_->set.load(); }

void Cancel::cancel() const {
    std::lock_guard lock(state_->mutex);
    state_->set.store(true);
    for (const int fd : state_->waiters) signal_fd(fd);
}

Cancel::Subscription Cancel::subscribe() const {
    // If no eventfd can be created, the subscription holds no valid descriptor and is not
    // registered; is_cancelled still works.
    util::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::lock_guard lock(state_->mutex);
    if (fd) {
        state_->waiters.push_back(fd.get());
        // Tested under the lock cancel() takes, so a cancellation falls either before this test or
        // after the registration, never unseen between them.
        if (state_->set.load()) signal_fd(fd.get());
    }
    return Subscription(state_, std::move(fd));
}

Cancel::Subscription::~Subscription() {
    // A moved-from subscription has no state and nothing to unregister.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Runs before fd_ is destroyed, so the number leaves the list while the descriptor is still
    // open.
    std::erase(state_->waiters, fd_.get());
}

}  // namespace runtime
