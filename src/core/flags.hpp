#pragma once

#include <atomic>

// Process-wide one-byte flags shared by start-up, the window handler, the
// translations and the tray. Written with release, read with acquire; never locked.
namespace run::flags {

class Flag {
public:
    void set(bool on) { value_.store(on, std::memory_order_release); }
    [[nodiscard]] bool get() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> value_{false};
};

inline Flag vietnamese;
inline Flag tray_ready;
inline Flag window_in_tray;
inline Flag quitting;

}  // namespace run::flags
