#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "syncjobs/plans/plan.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/plans/runs.hpp"

// Before a run writes anything: does the planned change look like mass
// deletion or like files encrypted by ransomware?
namespace syncjobs::guard {

// Path (relative to the listed root) to size in bytes.
struct Listing {
    std::unordered_map<std::string, std::uint64_t> files;

    // Lines of a size, a tab and a path.
    [[nodiscard]] static Listing parse(std::string_view text);
};

// What a dry run would do, in the order it reported it.
struct Plan {
    std::vector<std::pair<std::string, std::int64_t>> copies;
    std::vector<std::string> deletes;

    void record(const rclone::LogLine& line);
};

// One inspected file; a finding marks it as suspicious.
struct ContentSample {
    std::string path;
    std::optional<std::string> finding;
};

struct Inputs {
    std::optional<std::uint64_t> previous_source_bytes;
    Plan plan;
    Listing source;
    Listing destination;
    model::GuardSettings settings;
    std::vector<ContentSample> samples;
    bool mirror = false;
};

struct SnapshotInputs {
    std::optional<std::uint64_t> previous_source_bytes;
    std::vector<std::string> new_files;
    std::vector<std::string> changed_files;
    model::GuardSettings settings;
    std::vector<ContentSample> samples;
    std::uint64_t files_new = 0;
    std::uint64_t files_changed = 0;
    std::uint64_t files_unchanged = 0;
    std::uint64_t bytes_processed = 0;
};

// A folder copy.
[[nodiscard]] model::GuardReport analyze(const Inputs& inputs);
// A new encrypted snapshot against the previous one.
[[nodiscard]] model::GuardReport analyze_snapshot(const SnapshotInputs& inputs);

// The lower-case extension of the path's file name (at most 12 bytes), if any.
[[nodiscard]] std::optional<std::string> extension(std::string_view path);
[[nodiscard]] std::string_view file_name(std::string_view path);
[[nodiscard]] bool looks_like_ransom_note(std::string_view path);
// Adds examples while the report holds fewer than 20, without repeats.
void add_samples(model::GuardReport& report, const std::vector<std::string>& paths);

}  // namespace syncjobs::guard
