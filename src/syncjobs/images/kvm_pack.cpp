#include "syncjobs/images/image_hosts.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "syncjobs/images/image_hosts_internal.hpp"
#include "syncjobs/images/left_elsewhere.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

// The KVM packer: a live machine is read through overlays that a snapshot puts under it, merged back after.
namespace syncjobs::images {

namespace {

using namespace std::chrono_literals;
using namespace internal;
using ssh::quote;

}  // namespace

std::string overlay_path(const VmDisk& disk, const std::string& temp_root, std::string_view run_id,
                         std::string_view folder) {
    const std::string id = short_id(run_id, 8);
    if (disk.kind == "file") return fmt::format("{}.kel-{}", disk.source, id);
    // Beside the run folder, never in it: the run folder is removed at the end of every run,
    // and a machine whose merge failed still writes to its overlay.
    return fmt::format("{}/kel-overlay-{}-{}-{}.qcow2", temp_root, id, folder, disk.target);
}

std::string diskspecs(const std::vector<std::pair<std::string, std::string>>& overlays) {
    std::string out;
    for (const auto& [disk_target, overlay] : overlays)
        out += " --diskspec " +
               quote(fmt::format("{},snapshot=external,file={}", disk_target, util::replace_all(overlay, ",", ",,")));
    return out;
}

namespace {

bool lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool overlay_named(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    // "{disk}.kel-{8 of the run id}", or "kel-overlay-{8 of the run id}-{machine}-{target}.qcow2".
    constexpr std::string_view mark = ".kel-";
    if (const auto at = name.rfind(mark); at != std::string_view::npos && at > 0) {
        const auto id = name.substr(at + mark.size());
        if (id.size() == 8 && lower_hex(id)) return true;
    }
    constexpr std::string_view prefix = "kel-overlay-";
    return name.starts_with(prefix) && name.ends_with(".qcow2") && name.size() > prefix.size() + 9 &&
           lower_hex(name.substr(prefix.size(), 8)) && name[prefix.size() + 8] == '-';
}

namespace {

// Merges the active layer only: whatever the disk ran on before the snapshot (the user's own external
// snapshot, or another backup's overlay) is what it runs on afterwards. Naming the overlay as the top makes
// virsh refuse, merging nothing, once a snapshot has gone on top of it since the disks were read.
std::string merge_command(std::string_view machine, std::string_view disk, std::string_view overlay) {
    return virsh(fmt::format("blockcommit {} {} --top {} --active --shallow --pivot --wait", quote(machine),
                             quote(disk), quote(overlay)));
}

// How the user merges the file a disk runs on (its active layer) into what lies below it.
std::string merge_hint(std::string_view machine, std::string_view disk) {
    return fmt::format("virsh blockcommit {} {} --active --shallow --pivot --wait", machine, disk);
}

// The refusal of a machine that runs on another backup's overlay: that backup merges it back when it ends.
std::string another_backups_overlay(std::string_view machine, std::string_view disk, std::string_view file) {
    return fmt::format(
        "Virtual machine {} runs on {}, a snapshot file of another backup that has not merged it back yet, so it is not "
        "backed up until that backup has finished; if no backup is running for it any more, merge it on the host "
        "with {}.",
        machine, file, merge_hint(machine, disk));
}

// A disk merged back from its overlay: the file is ours and nothing reads it any more.
void drop_merged_overlay(HostRun& run, const Made& made) {
    Made merged = made;
    merged.disk.clear();
    // Not noted as merged: the next run leaves the file, as it would one still in a chain.
    if (made != merged && !run.record.replace(made, merged)) return;
    auto removed = run.session.run_privileged(fmt::format("rm -f -- {}", quote(made.path)), "Removing", std::nullopt);
    if (removed) run.record.strike(merged);
    else run.left.push_back(left_on_server(made.path, removed.error()));
}

// The image an overlay was put on, as its header names it; nothing when that cannot be read.
std::optional<std::string> backing_file(HostRun& run, const std::string& overlay) {
    auto info = run.session.run_as_root(fmt::format("qemu-img info -U --output=json -- {}", quote(overlay)),
                                        std::nullopt, 60s);
    if (!info || info->exit_status != 0u) return std::nullopt;
    const auto value = json::parse_strict(info->stdout_bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find("backing-filename");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Whether the recorded overlay is the one its run put on this disk, running on it or not any more.
bool overlay_made_by(HostRun& run, const Made& made, const std::vector<Made>& noted, const std::vector<VmDisk>& disks,
                     bool in_use) {
    std::vector<VmDisk> below;
    if (in_use) {
        // The disk runs on the overlay: what the overlay was put on is the disk as it was then.
        if (auto backing = backing_file(run, made.path))
            for (const char* kind : {"file", "block"}) below.push_back({kind, made.disk, *backing});
    } else {
        // Merged back already: the disk is on what the overlay was put on.
        below = disks;
    }
    for (const auto& disk : below)
        if (derived_path(made, run.source, disk) == made.path) return true;
    // One the machine runs on fails the machine instead.
    if (!in_use || !made_elsewhere(made, run.source, below)) leave_alone(run, made, noted, below);
    return false;
}

// Merges each disk that still runs on an overlay an interrupted earlier run made; answers whether any was.
AppResult<bool> merge_earlier_overlays(HostRun& run, const std::string& machine, const std::vector<VmDisk>& disks) {
    bool merged_any = false;
    const auto noted = earlier(run, Made::Kind::overlay, machine);
    for (const auto& made : noted) {
        const bool in_use = std::ranges::any_of(
            disks, [&](const VmDisk& disk) { return disk.target == made.disk && disk.source == made.path; });
        if (!made.disk.empty() && !in_use) {
            // No disk runs on it: never made, or part of a chain made since, which is not ours to cut.
            run.record.strike(made);
            continue;
        }
        if (!overlay_made_by(run, made, noted, disks, in_use)) {
            // Not another backup's, which the machine would wait for: none runs, and only the user can merge it.
            if (in_use && made_elsewhere(made, run.source, {{"block", made.disk, made.path}}))
                return std::unexpected(sync(left_elsewhere(made)));
            continue;
        }
        if (in_use) {
            auto merged = run.session.run_privileged(merge_command(machine, made.disk, made.path),
                                                     "Merging the snapshot", std::nullopt);
            if (!merged)
                return std::unexpected(sync(fmt::format(
                    "IMPORTANT: virtual machine {} still writes to {}, a snapshot file an interrupted earlier run left: "
                    "{}. Merge it on the host with virsh blockcommit {} {} --active --shallow --pivot.",
                    machine, made.path, merged.error().text(), machine, made.disk)));
            run.cleared.push_back(fmt::format("{}: disk {} was merged back from {}, which an interrupted earlier run left.",
                                              machine, made.disk, made.path));
            merged_any = true;
        }
        drop_merged_overlay(run, made);
    }
    return merged_any;
}

bool same_file(std::string_view a, std::string_view b) {
    // However the host spells the path we gave it.
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Whether another backup's overlay is on top of one of this run's.
bool backup_on_top(const std::vector<VmDisk>& running, const std::vector<Made>& noted) {
    return std::ranges::any_of(noted, [&](const Made& made) {
        const auto disk = std::ranges::find(running, made.disk, &VmDisk::target);
        return disk != running.end() && !same_file(disk->source, made.path) && overlay_named(disk->source);
    });
}

// Merges the layers this run put under the machine back into what they were put on; a disk whose merge
// fails leaves the machine writing to its overlay, which the error names.
AppResult<void> merge_back(HostRun& run, const std::string& machine, const std::vector<Made>& noted) {
    const std::string name = quote(machine);
    run.report(fmt::format("Merging the snapshot of {}", machine), 0, 0);
    std::vector<std::string> stuck;
    // A snapshot taken on top of ours meanwhile is its taker's: merging the top would merge that one and
    // leave the machine on our file. Ours stays in its chain, and the images are good.
    const auto list = [&] {
        return run.session.run_privileged(virsh(fmt::format("domblklist --details {}", name)),
                                          fmt::format("Reading the disks of {}", machine), std::nullopt);
    };
    auto now = list();
    // Another backup that snapshotted on top of ours merges its layer back as soon as it sees ours below it:
    // ours is kept only when that layer stays.
    for (int look = 0; now && look < 5 && backup_on_top(parse_disks(*now), noted); ++look) {
        std::this_thread::sleep_for(2s);
        now = list();
    }
    const auto running = now ? parse_disks(*now) : std::vector<VmDisk>{};
    // Whether the disk runs on another file, put on top of our overlay, which is then kept and named.
    const auto kept_under = [&](const Made& made, const std::vector<VmDisk>& disks) {
        const auto disk = std::ranges::find(disks, made.disk, &VmDisk::target);
        if (disk == disks.end() || same_file(disk->source, made.path)) return false;
        // The top may be another backup's overlay that nothing merges any more, as when that backup was killed.
        const std::string top_too = overlay_named(disk->source)
                                        ? fmt::format(" Once no backup is running for {}, merge that with {}.",
                                                      disk->source, merge_hint(machine, made.disk))
                                        : "";
        run.left.push_back(fmt::format(
            "{} is kept on the server: virtual machine {} runs on {}, a snapshot taken on top of it during the "
            "backup. Merge it there with virsh blockcommit {} {} --top {} --shallow --wait; do not remove it.{}",
            made.path, machine, disk->source, machine, made.disk, made.path, top_too));
        return true;
    };
    for (const auto& made : noted) {
        if (!now) {
            stuck.push_back(fmt::format("{} ({}): {}", made.disk, made.path, now.error().text()));
            continue;
        }
        if (kept_under(made, running)) continue;
        auto merged = run.session.run_privileged(merge_command(machine, made.disk, made.path), "Merging the snapshot",
                                                 std::nullopt);
        if (merged) {
            drop_merged_overlay(run, made);
        } else if (auto again = list(); again && kept_under(made, parse_disks(*again))) {
            // A snapshot went on top of ours after the listing above: the merge refused, and ours stays below it.
        } else {
            // Still noted: a later run merges it once it can.
            stuck.push_back(fmt::format("{} ({}): {}", made.disk, made.path, merged.error().text()));
            logging::warn(target, "{} still runs on the overlay {}; it is kept", machine, made.path);
        }
    }
    if (!stuck.empty()) {
        std::string joined;
        for (const auto& item : stuck) joined += (joined.empty() ? "" : "; ") + item;
        return std::unexpected(sync(fmt::format(
            "IMPORTANT: virtual machine {} still writes to its snapshot files: {}. Merge them on the host with "
            "virsh blockcommit {} <disk> --active --shallow --pivot. The snapshot files are kept outside the backup's "
            "temporary folder, which is removed.",
            machine, joined, machine)));
    }
    return {};
}

// The other backup's overlay that one of this run's overlays was put on, if any.
std::optional<Made> on_another_backups_overlay(HostRun& run, const std::vector<Made>& noted) {
    for (const auto& made : noted)
        if (const auto below = backing_file(run, made.path); below && overlay_named(*below))
            return Made{.kind = Made::Kind::overlay, .run_id = {}, .path = *below, .machine = made.machine,
                        .disk = made.disk};
    return std::nullopt;
}

}  // namespace

AppResult<PackedSet> pack_kvm(HostRun& run, const std::string& machine) {
    if (auto refused = refuse_entry(machine)) return std::unexpected(sync(*refused));
    auto& session = run.session;
    const std::string name = quote(machine);
    const std::string folder = folder_name(machine);
    const std::string machine_dir = fmt::format("{}/{}", run.run_dir, folder);
    if (auto made = make_run_dir(session, machine_dir, run.cancel); !made) return std::unexpected(made.error());

    auto state = session.run_privileged(virsh(fmt::format("domstate {}", name)), fmt::format("Reading {}", machine),
                                        run.cancel);
    if (!state) return std::unexpected(state.error());
    const auto trimmed = util::trim(*state);
    const bool live = trimmed == "running" || trimmed == "paused";

    auto listed = session.run_privileged(virsh(fmt::format("domblklist --details {}", name)),
                                         fmt::format("Reading the disks of {}", machine), run.cancel);
    if (!listed) return std::unexpected(listed.error());
    auto disks = parse_disks(*listed);
    for (const auto& disk : disks)
        if (disk.kind != "file" && disk.kind != "block")
            return std::unexpected(sync(fmt::format(
                "Disk {} of {} is a {} disk (Ceph or network storage); only file and block disks can be packed over SSH.",
                disk.target, machine, disk.kind)));
    if (disks.empty()) return std::unexpected(sync(fmt::format("{} has no disk to back up.", machine)));
    // A run killed while the machine ran on its overlays left them in use: merged before a new snapshot
    // goes on top of them.
    if (auto merged = merge_earlier_overlays(run, machine, disks); !merged) return std::unexpected(merged.error());
    else if (*merged) {
        auto relisted = session.run_privileged(virsh(fmt::format("domblklist --details {}", name)),
                                               fmt::format("Reading the disks of {}", machine), run.cancel);
        if (!relisted) return std::unexpected(relisted.error());
        disks = parse_disks(*relisted);
    }
    // Another backup's overlay (another installation's, or one of this computer's that is still going)
    // is its to merge back: a snapshot on top of it would be merged from under it, or leave a chain it
    // does not know.
    if (live)
        for (const auto& disk : disks)
            if (overlay_named(disk.source))
                return std::unexpected(sync(another_backups_overlay(machine, disk.target, disk.source)));

    auto definition = session.run_as_root(virsh(fmt::format("dumpxml {}", name)), run.cancel, 120s);
    if (!definition) return std::unexpected(definition.error());
    if (definition->exit_status != 0u)
        return std::unexpected(sync(definition->error(fmt::format("Reading the definition of {}", machine))));

    PackedSet set{.location = PackedSet::Location::server, .path = machine_dir, .folder = folder, .notes = {}, .bytes = 0};
    std::vector<std::pair<std::string, std::string>> overlays;
    std::vector<Made> noted;
    const auto strike_all = [&] {
        for (const auto& made : noted) run.record.strike(made);
    };
    if (live) {
        const std::string snapshot = "kel-" + short_id(run.run_id, 8);
        for (const auto& disk : disks) {
            overlays.emplace_back(disk.target, overlay_path(disk, temp_root(run.source), run.run_id, folder));
            noted.push_back({.kind = Made::Kind::overlay, .run_id = run.run_id, .path = overlays.back().second,
                             .machine = machine, .disk = disk.target});
            if (auto written = run.record.note(noted.back()); !written) {
                noted.pop_back();
                strike_all();
                return std::unexpected(
                    sync(fmt::format("Could not note the snapshot of {}: {}", machine, written.error().display())));
            }
        }
        run.report(fmt::format("Snapshot of {}", machine), 0, 0);
        const std::string create = virsh(fmt::format("snapshot-create-as {} {} --disk-only --atomic --no-metadata{}",
                                                     name, quote(snapshot), diskspecs(overlays)));
        // Never abandoned halfway: a snapshot that completes after a cancel would leave the
        // machine on overlays that nobody merges.
        if (!session.run_privileged(create + " --quiesce", "Snapshot", std::nullopt)) {
            auto plain = session.run_privileged(create, fmt::format("Taking a snapshot of {}", machine), std::nullopt);
            // --atomic: a snapshot that failed made no overlay.
            if (!plain) {
                strike_all();
                return std::unexpected(plain.error());
            }
            set.notes.push_back(fmt::format(
                "{}: file systems were not frozen (no qemu-guest-agent); the image is crash-consistent.", machine));
        }
        // Another backup may have snapshotted the machine between the check above and ours: our layer then
        // sits on its overlay, and is merged back at once so that the other backup finds its own on top.
        if (const auto under = on_another_backups_overlay(run, noted)) {
            if (auto merged = merge_back(run, machine, noted); !merged) return std::unexpected(merged.error());
            return std::unexpected(sync(another_backups_overlay(machine, under->disk, under->path)));
        }
    }

    std::optional<AppError> failure;
    for (const auto& disk : disks) {
        auto converted = qemu_convert(session, disk.source, fmt::format("{}/{}.qcow2", machine_dir, disk.target), true,
                                      fmt::format("{} {}", machine, disk.target), run.report, run.cancel);
        if (!converted) {
            failure = converted.error();
            break;
        }
    }

    if (live) {
        // Without the cancel flag: a cancelled run still returns the machine to its own disks.
        if (auto merged = merge_back(run, machine, noted); !merged) return std::unexpected(merged.error());
    }
    if (failure) return std::unexpected(*failure);

    auto saved = run_checked(session, fmt::format("cat > {}", quote(machine_dir + "/domain.xml")), definition->text(),
                             run.cancel, 60s, "Saving domain.xml");
    if (!saved) return std::unexpected(saved.error());
    if (auto owned = take_over(session, machine_dir, run.cancel); !owned) return std::unexpected(owned.error());
    auto size = server_checksums(session, machine_dir, run.cancel);
    if (!size) return std::unexpected(size.error());
    set.bytes = *size;
    return set;
}

}  // namespace syncjobs::images
