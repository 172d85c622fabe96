#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "syncjobs/images/image_hosts.hpp"

// What the image host steps and the KVM packer, kept in separate files, share.
namespace syncjobs::images::internal {

inline constexpr std::string_view target = "kel_data_lib::syncjobs::images";
inline constexpr auto long_limit = std::chrono::seconds(43200);

inline AppError sync(std::string text) { return AppError::sync(std::move(text)); }

inline std::string virsh(std::string_view subcommand) {
    return fmt::format("virsh -c qemu:///system {}", subcommand);
}

// What interrupted earlier runs of this installation left of one kind on the server.
[[nodiscard]] std::vector<Made> earlier(const HostRun& run, Made::Kind kind, std::string_view machine = {});
// An entry of the record that names nothing its run made here: not acted on, whatever it names (noted: the
// record's entries of its kind, below: the disks it may have gone on).
void leave_alone(HostRun& run, const Made& made, const std::vector<Made>& noted, const std::vector<VmDisk>& below = {});
[[nodiscard]] bool exactly_made(HostRun& run, const Made& made, const std::optional<std::string>& derived,
                                const std::vector<Made>& noted = {});
[[nodiscard]] AppResult<ssh::Output> run_checked(ssh::Ssh& session, const std::string& command,
                                                 const std::optional<std::string>& input, const rclone::Cancel& cancel,
                                                 std::chrono::steady_clock::duration limit, std::string_view action);

}  // namespace syncjobs::images::internal
