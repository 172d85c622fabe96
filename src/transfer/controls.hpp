#pragma once

#include <chrono>
#include <cstdint>

#include "error.hpp"

// The per-job bandwidth limit: which values are allowed and how long a number
// of bytes takes at a given rate.
namespace transfer::controls {

inline constexpr std::uint64_t min_bandwidth = 65'536;          // 64 KiB/s
inline constexpr std::uint64_t max_bandwidth = 1'073'741'824;  // 1 GiB/s

// Accepts 0 (unlimited) or 64 KiB/s to 1 GiB/s; anything else is a ConfigError.
[[nodiscard]] AppResult<void> validate_bandwidth(std::uint64_t bytes_per_second);

// The time `bytes` take at `rate` bytes per second (zero when unlimited), to the nanosecond.
[[nodiscard]] std::chrono::nanoseconds delay(std::uint64_t bytes, std::uint64_t rate);

}  // namespace transfer::controls
