#pragma once

#include <filesystem>

#include "collector/client.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/images.hpp"

// A disk-image run through a paired collector: the server takes snapshots, each
// disk arrives as a stream of pieces and becomes a qcow2 image here, described by
// machine.json and checked by SHA256SUMS.
namespace syncjobs::collector {

// Blocks for the whole set; on failure the job is cancelled on the server and the
// local folder removed. The set is made inside base. The job is noted in job_record until
// it has ended, and the jobs an interrupted earlier run noted there are cancelled first.
[[nodiscard]] AppResult<images::PackedSet> pack(const model::CollectorLink& link, const tls::Identity& identity,
                                                const model::ImageSource& source, const std::filesystem::path& base,
                                                const images::Reporter& report, const rclone::Cancel& cancel,
                                                const std::filesystem::path& job_record);

// machine.json of a set: the server, the collector and every disk taken.
[[nodiscard]] std::string machine_json(const pb::HostInfo& info, const pb::Job& job, const std::vector<std::string>& notes,
                                       std::string_view packed_at);

// One row per disk of the server for the plan editor.
[[nodiscard]] std::vector<images::MachineInfo> disk_rows(const pb::HostInfo& info);

}  // namespace syncjobs::collector
