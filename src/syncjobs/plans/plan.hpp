#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/plans/runs.hpp"
#include "syncjobs/plans/schedule.hpp"
#include "syncjobs/plans/wire.hpp"

// A backup plan: one source copied to one or more destinations.
namespace syncjobs::model {

enum class Mode : std::uint8_t { copy, mirror };
enum class BackupEngine : std::uint8_t { files, encrypted };
enum class DataKind : std::uint8_t { business_data, database, system_config, server_image };
// Read only, from plans that had one destination described by a direction.
enum class Direction : std::uint8_t { to_kel, from_kel };

// How many snapshots an encrypted destination keeps per rule; 0 turns a rule off.
struct Retention {
    std::uint32_t last = 0;
    std::uint32_t daily = 7;
    std::uint32_t weekly = 4;
    std::uint32_t monthly = 12;
    std::uint32_t yearly = 5;

    [[nodiscard]] json::Ordered to_json() const;
    // Inside a given object every count missing is 0.
    [[nodiscard]] static json::Result<Retention> from_json(const json::Value& value);
    friend bool operator==(const Retention&, const Retention&) = default;
};

// The change guard's limits for one plan.
struct GuardSettings {
    std::uint8_t max_changed_percent = 20;
    std::uint32_t max_changed_files = 500;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<GuardSettings> from_json(const json::Value& value);
    friend bool operator==(const GuardSettings&, const GuardSettings&) = default;
};

// One destination of a plan.
struct Target {
    std::string id;
    Place destination;
    Schedule schedule;
    BackupEngine engine = BackupEngine::files;
    Mode mode = Mode::copy;
    bool skip_existing = false;
    Retention retention;
    std::uint32_t keep = 14;
    std::uint32_t bandwidth_kib = 0;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Target> from_json(const json::Value& value);
    friend bool operator==(const Target&, const Target&) = default;
};

// What the user edits.
struct JobSpec {
    std::string name;
    Source source;
    std::vector<Target> targets;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    GuardSettings guard;
    DataKind data_kind = DataKind::business_data;
    std::string before_command;
    bool use_vss = false;

    [[nodiscard]] const Target* target(std::string_view id) const;
    // Gives every destination without an id 12 random lower-case hex digits.
    void assign_target_ids();
    // The editor's rules; the first that fails names the problem.
    [[nodiscard]] AppResult<void> validate() const;

    [[nodiscard]] json::Ordered to_json() const;
    // Both the current form and the older one-destination form.
    [[nodiscard]] static json::Result<JobSpec> from_json(const json::Value& value);
    friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

// A saved plan.
struct SyncJob {
    std::string id;
    JobSpec spec;
    bool enabled = true;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<TargetState> targets;

    [[nodiscard]] const TargetState* state(std::string_view target_id) const;
    [[nodiscard]] TargetState* state_mut(std::string_view target_id);
    // One state per destination, in their order; a state follows its destination by id.
    void match_targets();

    [[nodiscard]] json::Ordered to_json() const;
    // Also reads the older layout with one run state for the whole plan.
    [[nodiscard]] static json::Result<SyncJob> from_json(const json::Value& value);
    friend bool operator==(const SyncJob&, const SyncJob&) = default;
};

// The error of every plan check: its text alone.
[[nodiscard]] AppError invalid(std::string_view text);

}  // namespace syncjobs::model

namespace syncjobs::wire {
template <>
struct Names<model::Mode> {
    static constexpr std::array<std::string_view, 2> names{"copy", "mirror"};
};
template <>
struct Names<model::BackupEngine> {
    static constexpr std::array<std::string_view, 2> names{"files", "encrypted"};
};
template <>
struct Names<model::DataKind> {
    static constexpr std::array<std::string_view, 4> names{"business_data", "database", "system_config",
                                                           "server_image"};
};
template <>
struct Names<model::Direction> {
    static constexpr std::array<std::string_view, 2> names{"to_kel", "from_kel"};
};
}  // namespace syncjobs::wire
