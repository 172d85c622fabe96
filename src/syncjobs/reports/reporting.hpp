#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/s3_client.hpp"
#include "syncjobs/plans/same_repository.hpp"
#include "syncjobs/plans/store.hpp"

namespace runtime {
class Runtime;
}

// Machine reports: the status record every computer keeps in the reports
// folder, the keys of its records there, and the listing of every computer.
namespace syncjobs::reporting {

inline constexpr std::string_view status_format = "kel-data-machine-status";
inline constexpr std::size_t max_machines = 500;
inline constexpr std::size_t reads_in_flight = 8;
inline constexpr std::size_t max_status_bytes = 4'194'304;
// All records of one overview together: any computer can write a large one, and the
// overview of every other computer must still load.
inline constexpr std::size_t max_overview_bytes = 33'554'432;

// One destination of one plan, as other computers see it.
struct PlanReport {
    std::string id;
    std::string target_id;
    std::string name;
    model::DataKind data_kind = model::DataKind::business_data;
    model::BackupEngine engine = model::BackupEngine::files;
    std::string source_kind;
    model::Schedule schedule;
    bool enabled = true;
    std::int64_t created_at = 0;
    std::string source;
    std::string destination;
    std::string destination_kind;
    std::string bucket;
    std::string prefix;
    std::optional<model::RunStatus> last_status;
    std::optional<std::int64_t> last_run_at;
    std::optional<std::int64_t> last_success_at;
    bool blocked = false;
    bool second_copy = false;
    std::optional<model::Retention> retention;
    std::optional<bool> key_saved;

    [[nodiscard]] json::Ordered to_json() const;
    // An object, or an array of the 21 values in member order.
    [[nodiscard]] static json::Result<PlanReport> from_json(const json::Value& value);
    friend bool operator==(const PlanReport&, const PlanReport&) = default;
};

// One computer's status record ("status.json").
struct MachineReport {
    std::string format{status_format};
    std::uint32_t version = 1;
    std::string machine_id;
    std::string machine_name;
    std::string os;
    std::string app_version;
    std::int64_t published_at = 0;
    std::vector<PlanReport> plans;

    [[nodiscard]] json::Ordered to_json() const;
    // An object, or an array of the 8 values in member order; the format is not checked here.
    [[nodiscard]] static json::Result<MachineReport> from_json(const json::Value& value);
    friend bool operator==(const MachineReport&, const MachineReport&) = default;
};

// The platform this program was built for, as "linux x86_64".
[[nodiscard]] std::string build_os();

// Both ask the file system for an encrypted destination's known repository (known_at), which may hang on a
// network folder.
[[nodiscard]] MachineReport machine_report(const store::SyncData& data, std::string machine_name,
                                           std::int64_t published_at, const StorageEndpoints& endpoints);
[[nodiscard]] PlanReport plan_report(const model::SyncJob& job, const model::Target& target,
                                     const store::SyncData& data, const StorageEndpoints& endpoints);
[[nodiscard]] std::string place_text(const model::Place& place, const store::SyncData& data);
[[nodiscard]] std::string source_text(const model::SyncJob& job, const store::SyncData& data);
// Whether another destination also holds what target holds.
[[nodiscard]] bool has_second_copy(const model::SyncJob& job, const model::Target& target,
                                   const std::vector<model::SyncJob>& plans);

// "{prefix}machines/{machine id}/"
[[nodiscard]] std::string machine_folder(const model::KelPlace& place, std::string_view machine_id);
[[nodiscard]] std::string status_key(const model::KelPlace& place, std::string_view machine_id);
// The machine folder, then "runs/%Y/%m/%Y%m%dT%H%M%SZ-{run id}.json" of the run's start in UTC.
[[nodiscard]] std::string run_key(const model::KelPlace& place, std::string_view machine_id,
                                  const model::RunRecord& record);

// A status record of the reports folder, or nothing when it is unreadable or of another format.
[[nodiscard]] std::optional<MachineReport> read_status(std::string_view body);

// What the overview read of the reports folder.
struct MachineListing {
    // Sorted by machine name.
    std::vector<MachineReport> machines;
    // The folder names of computers whose record was not read once the overview's total was spent.
    std::vector<std::string> unread;
    // More computers report than the overview reads.
    bool cut = false;

    [[nodiscard]] json::Ordered to_json() const;
};

// Every computer's status record in the reports folder, within the overview's bounds.
[[nodiscard]] AppResult<MachineListing> list_machines_blocking(const s3::Client& client, const model::KelPlace& place);
[[nodiscard]] asio::awaitable<AppResult<MachineListing>> list_machines(runtime::Runtime& runtime, s3::Client client,
                                                                      model::KelPlace place);

}  // namespace syncjobs::reporting
