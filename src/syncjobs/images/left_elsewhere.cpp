#include "syncjobs/images/left_elsewhere.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace syncjobs::images {

namespace {

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Whether a path is there as far as the SSH user can tell: gone only where the nearest folder above it that is
// there can be searched.
bool still_there(ssh::Ssh& session, const std::string& path) {
    auto looked = session.run(fmt::format("p={0}; while [ -n \"$p\" ] && [ ! -e \"$p\" ]; do p=${{p%/*}}; done; "
                                          "[ \"$p\" != {0} ] && [ -x \"${{p:-/}}\" ] && exit 3; exit 0",
                                          ssh::quote(path)),
                              std::nullopt, std::nullopt, std::chrono::seconds(60));
    return !looked || looked->exit_status != 3u;
}

}  // namespace

bool made_elsewhere(const Made& made, const model::ImageSource& source, const std::vector<VmDisk>& below) {
    model::ImageSource there = source;
    there.temp_dir = parent_of(made.path);
    if (made.kind != Made::Kind::overlay) return derived_path(made, there) == made.path;
    return std::ranges::any_of(below, [&](const VmDisk& disk) { return derived_path(made, there, disk) == made.path; });
}

std::string left_elsewhere(const Made& made) {
    constexpr std::string_view cleared = "a run of the plan whose temporary folder holds it";
    if (made.kind == Made::Kind::overlay && !made.disk.empty())
        return fmt::format(
            "{0} is left on the server: virtual machine {1} runs on it, a snapshot file that an interrupted run made "
            "outside this plan's temporary folder, and no backup is running for it. Merge it there with virsh "
            "blockcommit {1} {2} --active --shallow --pivot, then remove the file; {3} also merges it.",
            made.path, made.machine, made.disk, cleared);
    if (made.kind == Made::Kind::overlay)
        return fmt::format("{} is left on the server: an interrupted run of virtual machine {} made it outside this "
                           "plan's temporary folder, and no disk runs on it any more. Remove it there, or {} removes it.",
                           made.path, made.machine, cleared);
    return fmt::format("{} is left on the server: an interrupted run made it outside this plan's temporary folder. It "
                       "holds copies of the machines' disks; remove it there, or {} removes it.",
                       made.path, cleared);
}

void name_if_left_elsewhere(HostRun& run, const Made& made, const std::vector<Made>& noted,
                            const std::vector<VmDisk>& below) {
    if (!made_elsewhere(made, run.source, below)) return;
    // In the temporary folder of another plan of this server, whose runs clear it.
    if (std::ranges::find(run.plan_temp_roots, parent_of(made.path)) != run.plan_temp_roots.end()) return;
    // A run makes one run folder, and one overlay a disk: a second entry names nothing it made.
    if (std::ranges::any_of(noted, [&](const Made& other) {
            return other.path != made.path && other.run_id == made.run_id && other.kind == made.kind &&
                   other.machine == made.machine && other.disk == made.disk;
        }))
        return;
    if (still_there(run.session, made.path)) run.left.push_back(left_elsewhere(made));
    else run.record.strike(made);
}

}  // namespace syncjobs::images
