#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "util/json.hpp"

// Per-job controls: the bandwidth limit (which values are allowed and how long
// a number of bytes takes at a given rate) and the file filters of a folder sync.
namespace transfer::controls {

inline constexpr std::uint64_t min_bandwidth = 65'536;          // 64 KiB/s
inline constexpr std::uint64_t max_bandwidth = 1'073'741'824;  // 1 GiB/s

// Accepts 0 (unlimited) or 64 KiB/s to 1 GiB/s; anything else is a ConfigError.
[[nodiscard]] AppResult<void> validate_bandwidth(std::uint64_t bytes_per_second);

// The time `bytes` take at `rate` bytes per second (zero when unlimited), to the nanosecond.
[[nodiscard]] std::chrono::nanoseconds delay(std::uint64_t bytes, std::uint64_t rate);

// What the page chose for one folder sync: which files take part, and whether
// objects that already exist are left alone.
struct SyncOptions {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool skip_existing = false;

    // Unknown or repeated keys are refused; a missing key takes its default.
    [[nodiscard]] static json::Result<SyncOptions> from_json(const json::Value& value);
};

// One compiled pattern: path components, each a whole-component "**" or a
// run of literal characters, "?", "*" and sets. A slash is matched only by
// the slash between two components.
class Pattern {
public:
    // Nothing, or the reason with its byte position in the pattern.
    [[nodiscard]] static std::expected<Pattern, std::string> compile(std::string_view text);
    [[nodiscard]] bool matches(std::string_view path) const;

    struct Range {
        char32_t first;
        char32_t last;
    };
    struct Set {
        std::vector<Range> ranges;
        bool negated = false;
    };
    struct AnyOne {};
    struct AnyRun {};
    using Token = std::variant<char32_t, AnyOne, AnyRun, Set>;
    struct Component {
        bool globstar = false;
        std::vector<Token> tokens;
    };

private:
    std::vector<Component> components_;
};

// The include and exclude patterns of one sync, compiled.
class Filters {
public:
    [[nodiscard]] static AppResult<Filters> create(const SyncOptions& options);
    // Whether the file at this path (relative, "/" separators) takes part.
    [[nodiscard]] bool accepts(std::string_view path) const;

private:
    std::vector<Pattern> include_;
    std::vector<Pattern> exclude_;
};

}  // namespace transfer::controls
