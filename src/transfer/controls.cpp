/*
 * Compiles the file filters of a folder sync, matches paths against them, and turns a bandwidth
 * limit into waiting time. SyncOptions::from_json reads the raw pattern texts, Filters::create
 * checks and compiles them once, and Filters::accepts tests a path against the result. Patterns
 * and paths are both split at slashes and compared by code point, so "?" takes one code point,
 * however many bytes it has. The bandwidth functions share no state with the filters.
 */
#include "transfer/controls.hpp"

#include <cmath>
#include <optional>

#include "util/text.hpp"

namespace transfer::controls {

namespace {

// Counts include and exclude patterns together. The message in Filters::create spells the number
// out, so change both together.
constexpr std::size_t max_patterns = 100;
constexpr std::size_t max_pattern_bytes = 1'024;

// One code point and its length; a byte that starts no valid sequence stands for itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
    // The position must lie inside text. The top bits of the lead byte give the length: 0xC3 >> 5
    // is 6, so the sequence has two bytes.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Catches a continuation byte in lead position and a sequence cut off by the end of text. The
    // length is still 1, so callers' loops move on.
    if (length == 0 || at + length > text.size()) return {lead, 1};
    // The mask keeps the lead's payload bits. For the bytes C3 A9, 0xC3 & 0x1F is 3, and (3 << 6)
    // | 0x29 gives 0xE9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if ((byte & 0xC0) != 0x80) return {lead, 1};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length};
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        auto [value, length] = next_code_point(text, at);
        out.push_back(value);
        at += length;
    }
    return out;
}

std::string at_position(std::string_view reason, std::size_t position) {
    return std::string(reason) + " at position " + std::to_string(position);
}

// A pattern as the error shows it: in double quotes, quotes and backslashes escaped.
std::string quoted_pattern(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A negated set flips the result: for [!a-c], 'b' is found and so refused, while 'x' is not found
// and so accepted.
bool in_set(const Pattern::Set& set, char32_t c) {
    bool found = false;
    for (const auto& range : set.ranges)
        if (c >= range.first && c <= range.last) found = true;
    return found != set.negated;
}

// Wildcard match of one component's tokens against one path component.
bool match_component(const std::vector<Pattern::Token>& tokens, const std::vector<char32_t>& name) {
    // Greedy matching that goes back to the latest star only, so there is no recursion. For "*ab"
    // against "aab", 'b' fails on the second 'a'; the star then takes one character and "ab"
    // matches the rest.
    std::size_t t = 0, n = 0;
    std::optional<std::size_t> star_token, star_name;
    while (n < name.size()) {
        if (t < tokens.size()) {
            const auto& token = tokens[t];
            if (std::holds_alternative<Pattern::AnyRun>(token)) {
                // The star takes nothing at first; its place is kept so that a later mismatch can
                // let it take more.
                star_token = t++;
                star_name = n;
                continue;
            }
            const bool one = std::holds_alternative<Pattern::AnyOne>(token) ||
                             (std::holds_alternative<char32_t>(token) && std::get<char32_t>(token) == name[n]) ||
                             (std::holds_alternative<Pattern::Set>(token) && in_set(std::get<Pattern::Set>(token), name[n]));
            if (one) {
                ++t;
                ++n;
                continue;
            }
        }
        // Reached on a mismatch, or when the tokens run out before the name does. Without an
        // earlier star nothing can be retried.
        if (!star_token) return false;
        t = *star_token + 1;
        n = ++*star_name;
    }
    while (t < tokens.size() && std::holds_alternative<Pattern::AnyRun>(tokens[t])) ++t;
    return t == tokens.size();
}

// Matches pattern components from p against path components from c. Each call moves p on by one,
// so the depth is bounded by the number of pattern components.
bool match_from(const std::vector<Pattern::Component>& pattern, std::size_t p,
                const std::vector<std::vector<char32_t>>& path, std::size_t c) {
    if (p == pattern.size()) return c == path.size();
    if (pattern[p].globstar) {
        for (std::size_t skip = c; skip <= path.size(); ++skip)
            if (match_from(pattern, p + 1, path, skip)) return true;
        return false;
    }
    return c < path.size() && match_component(pattern[p].tokens, path[c]) && match_from(pattern, p + 1, path, c + 1);
}

}  // namespace

json::Result<SyncOptions> SyncOptions::from_json(const json::Value& value) {
    if (value.is_null()) return SyncOptions{};
    auto fields = json::Fields::of(value, "struct SyncOptions");
    if (!fields) return std::unexpected(fields.error());
    // Refusing unknown keys keeps a misspelled "exclude" from silently dropping a filter.
    for (const auto& [key, item] : value.items())
        if (key != "include" && key != "exclude" && key != "skip_existing")
            return std::unexpected(json::Error{"unknown field `" + key +
                                               "`, expected one of `include`, `exclude`, `skip_existing`"});
    SyncOptions out;
    auto include = fields->or_default<std::vector<std::string>>("include", {});
    if (!include) return std::unexpected(include.error());
    auto exclude = fields->or_default<std::vector<std::string>>("exclude", {});
    if (!exclude) return std::unexpected(exclude.error());
    auto skip = fields->or_default<bool>("skip_existing", false);
    if (!skip) return std::unexpected(skip.error());
    out.include = std::move(*include);
    out.exclude = std::move(*exclude);
    out.skip_existing = *skip;
    return out;
}

// Splits at slashes before looking at anything else, so a set cannot span one: "[a/b]" fails as
// unclosed at position 0.
std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
    Pattern out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        Component component;
        if (part == "**") {
            component.globstar = true;
        } else {
            for (std::size_t at = 0; at < part.size();) {
                // Counted from the start of the whole pattern, not the component: in "a/b[c" the
                // bracket is at 2 + 1 = 3.
                const std::size_t position = start + at;
                if (part[at] == '*') {
                    std::size_t run = 1;
                    while (at + run < part.size() && part[at + run] == '*') ++run;
                    // A component of exactly two stars was taken above, so a run of two here has
                    // other characters beside it, as in "a**".
                    if (run >= 3) return std::unexpected(at_position("three or more stars in a row", position));
                    if (run == 2)
                        return std::unexpected(at_position("`**` must be a whole path component", position));
                    component.tokens.emplace_back(AnyRun{});
                    ++at;
                } else if (part[at] == '?') {
                    component.tokens.emplace_back(AnyOne{});
                    ++at;
                } else if (part[at] == '[') {
                    Set set;
                    std::size_t i = at + 1;
                    if (i < part.size() && part[i] == '!') {
                        set.negated = true;
                        ++i;
                    }
                    bool closed = false;
                    // A "]" in first place, after any "!", is a member of the set: "[]a]" holds
                    // ']' and 'a'.
                    for (bool first = true; i < part.size(); first = false) {
                        if (part[i] == ']' && !first) {
                            closed = true;
                            ++i;
                            break;
                        }
                        auto [low, low_length] = next_code_point(part, i);
                        i += low_length;
                        char32_t high = low;
                        // A dash makes a range only when an end follows it inside the set; in
                        // "[a-]" it is an ordinary member.
                        if (i + 1 < part.size() && part[i] == '-' && part[i + 1] != ']') {
                            auto [last, last_length] = next_code_point(part, i + 1);
                            if (last < low) return std::unexpected(at_position("invalid range in set", start + i));
                            high = last;
                            i += 1 + last_length;
                        }
                        set.ranges.push_back({low, high});
                    }
                    if (!closed) return std::unexpected(at_position("unclosed `[`", position));
                    component.tokens.emplace_back(std::move(set));
                    at = i;
                } else {
                    auto [value, length] = next_code_point(part, at);
                    component.tokens.emplace_back(value);
                    at += length;
                }
            }
        }
        // A leading, doubled or trailing slash yields a component without tokens, which matches
        // only an empty path component.
        out.components_.push_back(std::move(component));
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

bool Pattern::matches(std::string_view path) const {
    std::vector<std::vector<char32_t>> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(code_points(path.substr(start, end - start)));
        if (end == path.size()) break;
        start = end + 1;
    }
    return match_from(components_, 0, parts, 0);
}

AppResult<Filters> Filters::create(const SyncOptions& options) {
    if (options.include.size() + options.exclude.size() > max_patterns)
        return std::unexpected(AppError::config("Use at most 100 filter patterns."));
    Filters out;
    const auto compile_all = [](const std::vector<std::string>& texts,
                                std::vector<Pattern>& into) -> AppResult<void> {
        // Stops at the first bad pattern, so the error names just that one. The emptiness test
        // must come before front().
        for (const auto& text : texts) {
            if (text.empty() || text.size() > max_pattern_bytes || text.front() == '/' ||
                text.find('\\') != std::string::npos || util::has_c0_c1_controls(text))
                return std::unexpected(AppError::config(
                    "Patterns must be relative paths of 1 to 1,024 bytes, using forward slashes."));
            auto pattern = Pattern::compile(text);
            if (!pattern) return std::unexpected(AppError::config("Invalid filter " + quoted_pattern(text) + ": " + pattern.error()));
            into.push_back(std::move(*pattern));
        }
        return {};
    };
    if (auto done = compile_all(options.include, out.include_); !done) return std::unexpected(done.error());
    if (auto done = compile_all(options.exclude, out.exclude_); !done) return std::unexpected(done.error());
    return out;
}

bool Filters::accepts(std::string_view path) const {
    const auto any = [path](const std::vector<Pattern>& patterns) {
        for (const auto& pattern : patterns)
            if (pattern.matches(path)) return true;
        return false;
    };
    // Without include patterns every path is a candidate. Exclusion is tested last and wins over a
    // matching include.
    if (!include_.empty() && !any(include_)) return false;
    return !any(exclude_);
}

AppResult<void> validate_bandwidth(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0 || (bytes_per_second >= min_bandwidth && bytes_per_second <= max_bandwidth)) return {};
    return std::unexpected(
        AppError::config("Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer."));
}

std::chrono::nanoseconds delay(std::uint64_t bytes, std::uint64_t rate) {
    if (rate == 0) return std::chrono::nanoseconds(0);
    // Dividing in floating point avoids the overflow that bytes * 1e9 would meet in 64 bits.
    // 131,072 bytes at 65,536 bytes per second give 2 s, or 2,000,000,000 ns.
    const double seconds = static_cast<double>(bytes) / static_cast<double>(rate);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace transfer::controls
