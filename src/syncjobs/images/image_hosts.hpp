#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/images/host_record.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/images/ssh.hpp"

// Libvirt machines and LVM volumes of a Linux host reached over SSH, packed into
// qcow2 sets on the server (qemu-img) or, without qemu-img there, on this
// computer. Every function blocks; the undo steps (merging overlays, removing
// snapshots) never take the cancel flag.
namespace syncjobs::images {

// Packing progress: a phase, done and total.
using Reporter = std::function<void(const std::string&, std::uint64_t, std::uint64_t)>;

// What one machine's packing needs to know about its run.
struct HostRun {
    ssh::Ssh& session;
    const model::ImageSource& source;
    std::string run_id;
    // The server run folder (already made by prepare_run_dir).
    std::string run_dir;
    // This computer's work folder of the run.
    std::filesystem::path work_dir;
    rclone::Cancel cancel;
    Reporter report;
    // What this installation made on the server: noted before it is made, struck once it is gone.
    const HostRecord& record;
    // Whether a run of this application is still going: what it made is in use.
    std::function<bool(std::string_view)> in_progress;
    // The temporary folders of the plans that back up machines of this server: what lies in one is that
    // plan's to clear.
    std::vector<std::string> plan_temp_roots{};
    // What this run cleared up after interrupted earlier runs, for the record.
    std::vector<std::string> cleared{};
    // What a clean-up could not remove on the server, for the run's warnings.
    std::vector<std::string> left{};
};

// The warning that names what a clean-up left on the server and why.
[[nodiscard]] std::string left_on_server(std::string_view what, const AppError& error);

// The temporary folder (made when missing, and refused when another user could
// swap it or what lies in it: every folder from "/" down is a real folder of root or
// the SSH user that only they can change, a sticky folder of root allowed above it),
// then the run's own folder in it, owner-only and made once.
[[nodiscard]] AppResult<void> prepare_run_dir(ssh::Ssh& session, const model::ImageSource& source,
                                              const std::string& run_dir, const rclone::Cancel& cancel);
// Removes the run folders that interrupted earlier runs of this installation left on the server.
void clear_earlier_run_dirs(HostRun& run);
// Removes a run folder, never following a link in its place (which stays); answers whether a folder went.
[[nodiscard]] AppResult<bool> remove_run_folder(ssh::Ssh& session, const std::string& folder);
[[nodiscard]] AppResult<void> make_run_dir(ssh::Ssh& session, const std::string& folder, const rclone::Cancel& cancel);
[[nodiscard]] AppResult<void> qemu_convert(ssh::Ssh& session, const std::string& from, const std::string& to,
                                           bool force_share, const std::string& label, const Reporter& report,
                                           const rclone::Cancel& cancel);
// Hands what qemu-img wrote as root back to the SSH user, who copies it over SFTP.
[[nodiscard]] AppResult<void> take_over(ssh::Ssh& session, const std::string& folder, const rclone::Cancel& cancel);
// Writes SHA256SUMS in the folder; answers the folder's size.
[[nodiscard]] AppResult<std::uint64_t> server_checksums(ssh::Ssh& session, const std::string& folder,
                                                        const rclone::Cancel& cancel);

// The overlay of one disk while a live machine is read.
[[nodiscard]] std::string overlay_path(const VmDisk& disk, const std::string& temp_root, std::string_view run_id,
                                       std::string_view folder);
// " --diskspec '...'" for each (target, overlay).
[[nodiscard]] std::string diskspecs(const std::vector<std::pair<std::string, std::string>>& overlays);
// Whether a file is named as the overlays this program puts under live machines are.
[[nodiscard]] bool overlay_named(std::string_view path);
// The LVM snapshot a run takes of a volume.
[[nodiscard]] std::string snapshot_name(std::string_view volume, std::string_view run_id);
// Where a run of this program puts what it makes, from the entry's run id and the plan: its temporary
// folder, the volume, and for an overlay the disk it went on. The record names what runs made, but an
// entry is acted on only when it names exactly this; nothing for a run id this program never gives.
[[nodiscard]] std::optional<std::string> derived_path(const Made& made, const model::ImageSource& source,
                                                      const VmDisk& below = {});

[[nodiscard]] AppResult<PackedSet> pack_kvm(HostRun& run, const std::string& machine);
[[nodiscard]] AppResult<PackedSet> pack_lvm(HostRun& run, const std::string& entry);

// The machines (kvm) or volumes (lvm) the host offers.
[[nodiscard]] AppResult<std::vector<MachineInfo>> list_host(ssh::Ssh& session, model::ImagePlatform platform);

}  // namespace syncjobs::images
