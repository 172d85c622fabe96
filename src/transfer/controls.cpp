#include "transfer/controls.hpp"

#include <cmath>

namespace transfer::controls {

AppResult<void> validate_bandwidth(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0 || (bytes_per_second >= min_bandwidth && bytes_per_second <= max_bandwidth)) return {};
    return std::unexpected(
        AppError::config("Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer."));
}

std::chrono::nanoseconds delay(std::uint64_t bytes, std::uint64_t rate) {
    if (rate == 0) return std::chrono::nanoseconds(0);
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace transfer::controls
