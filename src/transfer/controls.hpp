#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace transfer::controls {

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
