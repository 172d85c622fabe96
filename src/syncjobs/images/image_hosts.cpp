#include "syncjobs/images/image_hosts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "syncjobs/images/left_elsewhere.hpp"
#include "syncjobs/plans/validation.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs::images {

namespace {

using namespace std::chrono_literals;
using ssh::quote;

constexpr std::string_view target = "kel_data_lib::syncjobs::images";
constexpr auto long_limit = std::chrono::seconds(43200);

AppError sync(std::string text) { return AppError::sync(std::move(text)); }

std::string virsh(std::string_view subcommand) { return fmt::format("virsh -c qemu:///system {}", subcommand); }

// An unsigned decimal number, a leading "+" allowed.
std::optional<std::uint64_t> read_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string first_word(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string word;
    in >> word;
    return word;
}

// What interrupted earlier runs of this installation left of one kind on the server.
std::vector<Made> earlier(const HostRun& run, Made::Kind kind, std::string_view machine = {}) {
    auto left = run.record.left(run.in_progress);
    std::erase_if(left, [&](const Made& made) {
        return made.run_id == run.run_id || made.kind != kind || (!machine.empty() && made.machine != machine);
    });
    return left;
}

// An entry of the record that names nothing its run made here: not acted on, whatever it names.
void leave_alone(HostRun& run, const Made& made, const std::vector<Made>& noted, const std::vector<VmDisk>& below = {}) {
    logging::warn(target, "Left {} alone: the image host record names it for run {}, which would not have made it there.",
                  made.path, made.run_id);
    name_if_left_elsewhere(run, made, noted, below);
}

bool exactly_made(HostRun& run, const Made& made, const std::optional<std::string>& derived,
                  const std::vector<Made>& noted = {}) {
    if (derived == made.path) return true;
    leave_alone(run, made, noted);
    return false;
}

AppResult<ssh::Output> run_checked(ssh::Ssh& session, const std::string& command,
                                   const std::optional<std::string>& input, const rclone::Cancel& cancel,
                                   std::chrono::steady_clock::duration limit, std::string_view action) {
    auto output = session.run(command, input, cancel, limit);
    if (!output) return std::unexpected(output.error());
    if (output->exit_status != 0u) return std::unexpected(sync(output->error(action)));
    return output;
}

}  // namespace

namespace {

// "/", then each folder down to the path: "/var", "/var/tmp", "/var/tmp/kel-data".
std::vector<std::string> folders_down_to(std::string_view path) {
    std::vector<std::string> out{"/"};
    std::string prefix;
    for (std::size_t at = 0; at < path.size();) {
        const auto next = std::min(path.find('/', at), path.size());
        if (next > at) {
            prefix += "/";
            prefix += path.substr(at, next - at);
            out.push_back(prefix);
        }
        at = next + 1;
    }
    return out;
}

// Root's qemu-img writes below the temporary folder, and later commands name its path again: no folder
// on the way may be one that another user could rename, replace or turn into a link. Answers whether
// every folder exists; refuses at the first one that is not sound, before anything is made below it.
AppResult<bool> check_folders(ssh::Ssh& session, const std::string& root, const rclone::Cancel& cancel) {
    const auto folders = folders_down_to(root);
    std::string listed;
    for (const auto& folder : folders) listed += " " + quote(folder);
    auto read = session.run(
        fmt::format("id -u && for f in{}; do stat -c '%u %f' -- \"$f\" 2>/dev/null || echo -; done", listed),
        std::nullopt, cancel, 60s);
    if (!read) return std::unexpected(read.error());
    if (read->exit_status != 0u) return std::unexpected(sync(read->error(fmt::format("Reading {}", root))));
    std::istringstream lines(read->text());
    std::string self;
    std::getline(lines, self);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& folder = folders[i];
        const bool last = i + 1 == folders.size();
        std::string line;
        if (!std::getline(lines, line) || line == "-") return false;
        std::istringstream fields(line);
        std::string owner, raw;
        fields >> owner >> raw;
        unsigned mode = 0;
        std::from_chars(raw.data(), raw.data() + raw.size(), mode, 16);
        if (S_ISLNK(mode))
            return std::unexpected(sync(fmt::format(
                "The temporary folder {} on the server {}. Choose a folder reached without symbolic links.", root,
                last ? std::string("is a symbolic link") : "is reached through the symbolic link " + folder)));
        if (!S_ISDIR(mode))
            return std::unexpected(sync(fmt::format(
                "Creating {} failed: {} is not a folder. Choose a temporary folder the SSH user can write to.", root,
                folder)));
        const bool trusted_owner = owner == self || owner == "0";
        const bool open = (mode & 022U) != 0;
        // In a sticky folder of root (/var/tmp) only root and an entry's owner may rename the entry; the
        // temporary folder itself holds names others could guess (the overlays), so it is never one.
        const bool sticky_of_root = (mode & S_ISVTX) != 0 && owner == "0";
        if (last && (!trusted_owner || open))
            return std::unexpected(sync(fmt::format(
                "The temporary folder {} on the server can be changed by other users. Choose a folder that only the "
                "SSH user or root can write to.",
                root)));
        if (!last && (!trusted_owner || (open && !sticky_of_root)))
            return std::unexpected(sync(fmt::format(
                "The folder {} above the temporary folder {} on the server can be changed by other users. Choose a "
                "temporary folder whose parent folders only the SSH user or root can change.",
                folder, root)));
    }
    return true;
}

}  // namespace

AppResult<void> prepare_run_dir(ssh::Ssh& session, const model::ImageSource& source, const std::string& run_dir,
                                const rclone::Cancel& cancel) {
    const std::string root = temp_root(source);
    if (!root.starts_with('/') || util::has_control_chars(root))
        return std::unexpected(
            sync("Enter the temporary folder on the server as an absolute path, such as /var/tmp/kel-data."));
    auto present = check_folders(session, root, cancel);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        // Below the last folder that passed, made owner-only by the SSH user, then read again.
        auto made = session.run(fmt::format("umask 077 && mkdir -p -- {}", quote(root)), std::nullopt, cancel, 60s);
        if (!made) return std::unexpected(made.error());
        if (made->exit_status != 0u)
            return std::unexpected(sync(made->error(fmt::format("Creating {}", root)) +
                                        " Choose a temporary folder the SSH user can write to."));
        present = check_folders(session, root, cancel);
        if (!present) return std::unexpected(present.error());
        if (!*present)
            return std::unexpected(sync(fmt::format(
                "Creating {} failed: it is not there afterwards. Choose a temporary folder the SSH user can write to.",
                root)));
    }
    // A fresh folder of this run only, made once: mkdir neither follows a link in its place nor takes
    // over a folder that is already there. Nobody else can change the folders above it any more, so
    // later commands reach it by its path without meeting a link.
    auto own = session.run(fmt::format("mkdir -m 700 -- {}", quote(run_dir)), std::nullopt, cancel, 60s);
    if (!own) return std::unexpected(own.error());
    if (own->exit_status != 0u)
        return std::unexpected(sync(own->error(fmt::format("Creating {}", run_dir)) +
                                    " Choose a temporary folder the SSH user can write to."));
    return {};
}

AppResult<bool> remove_run_folder(ssh::Ssh& session, const std::string& folder) {
    // Exit 3: no folder of ours is there (gone, or something else in its place, which is not ours to remove).
    // The SSH user looks; only rm runs as root, a program the sudoers rule lists.
    const auto [remove, input] = session.privileged(fmt::format("rm -rf -- {}", quote(folder)));
    auto removed = session.run(
        fmt::format("if [ -d {0} ] && [ ! -L {0} ]; then {1}; else exit 3; fi", quote(folder), remove), input,
        std::nullopt, std::chrono::seconds(600));
    if (!removed) return std::unexpected(removed.error());
    if (removed->exit_status == 3u) return false;
    if (removed->exit_status != 0u) return std::unexpected(sync(removed->error("Cleaning up")));
    return true;
}

std::string left_on_server(std::string_view what, const AppError& error) {
    return fmt::format("{} is left on the server ({}); remove it there.", what, error.text());
}

void clear_earlier_run_dirs(HostRun& run) {
    const auto noted = earlier(run, Made::Kind::folder);
    for (const auto& made : noted) {
        // Another plan's folder, in its own temporary folder, is removed by that plan's runs.
        if (!exactly_made(run, made, derived_path(made, run.source), noted)) continue;
        auto removed = remove_run_folder(run.session, made.path);
        if (!removed) {
            logging::warn(target, "{}", removed.error().text());
            run.left.push_back(left_on_server(made.path, removed.error()));
            continue;
        }
        run.record.strike(made);
        if (*removed)
            run.cleared.push_back(
                fmt::format("Removed {} on the server, which an interrupted earlier run left behind.", made.path));
    }
}

AppResult<void> make_run_dir(ssh::Ssh& session, const std::string& folder, const rclone::Cancel& cancel) {
    auto made = session.run(fmt::format("mkdir -p -m 700 {}", quote(folder)), std::nullopt, cancel, 60s);
    if (!made) return std::unexpected(made.error());
    if (made->exit_status != 0u)
        return std::unexpected(sync(fmt::format("{} Choose a temporary folder the SSH user can write to.",
                                                made->error(fmt::format("Creating {}", folder)))));
    return {};
}

AppResult<void> qemu_convert(ssh::Ssh& session, const std::string& from, const std::string& to, bool force_share,
                             const std::string& label, const Reporter& report, const rclone::Cancel& cancel) {
    const std::string command =
        fmt::format("qemu-img convert -p {}-c -O qcow2 {} {}", force_share ? "-U " : "", quote(from), quote(to));
    const std::string phase = fmt::format("Packing {}", label);
    report(phase, 0, 100);
    const ssh::Sink progress = [&](std::string_view block) -> AppResult<void> {
        if (const auto percent = qemu_percent(util::utf8_lossy(block)))
            report(phase, static_cast<std::uint64_t>(*percent), 100);
        return {};
    };
    auto output = session.run_as_root(command, cancel, long_limit, progress);
    if (!output) return std::unexpected(output.error());
    if (output->exit_status != 0u) return std::unexpected(sync(output->error(phase)));
    return {};
}

AppResult<void> take_over(ssh::Ssh& session, const std::string& folder, const rclone::Cancel& cancel) {
    if (!session.sudo()) return {};
    auto owned = session.run_privileged(fmt::format("chown -R \"$(id -u):$(id -g)\" {}", quote(folder)),
                                        "Taking over the images", cancel);
    if (!owned) return std::unexpected(owned.error());
    return {};
}

AppResult<std::uint64_t> server_checksums(ssh::Ssh& session, const std::string& folder, const rclone::Cancel& cancel) {
    auto summed = run_checked(session,
                              fmt::format("cd {} && sha256sum -- * > SHA256SUMS && du -cb -- * | tail -n 1", quote(folder)),
                              std::nullopt, cancel, long_limit, "Computing the checksums");
    if (!summed) return std::unexpected(summed.error());
    return read_count(first_word(summed->text())).value_or(0);
}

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

std::string snapshot_name(std::string_view volume, std::string_view run_id) {
    return fmt::format("{}-kel{}", volume, short_id(run_id, 8));
}

std::optional<std::string> derived_path(const Made& made, const model::ImageSource& source, const VmDisk& below) {
    if (!util::is_uuid(made.run_id)) return std::nullopt;
    switch (made.kind) {
        case Made::Kind::folder: return server_run_dir(source, made.run_id);
        case Made::Kind::snapshot: {
            const auto slash = made.machine.find('/');
            if (slash == std::string::npos || slash == 0 || slash + 1 == made.machine.size()) return std::nullopt;
            return made.machine.substr(0, slash) + "/" + snapshot_name(made.machine.substr(slash + 1), made.run_id);
        }
        case Made::Kind::overlay:
            if (below.source.empty() || below.target.empty() || (!made.disk.empty() && below.target != made.disk))
                return std::nullopt;
            return overlay_path(below, temp_root(source), made.run_id, folder_name(made.machine));
    }
    return std::nullopt;
}

namespace {

// Merges the active layer only: whatever the disk ran on before the snapshot (the user's own external
// snapshot, or another backup's overlay) is what it runs on afterwards.
std::string merge_command(std::string_view machine, std::string_view disk) {
    return virsh(fmt::format("blockcommit {} {} --active --shallow --pivot --wait", quote(machine), quote(disk)));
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
            auto merged = run.session.run_privileged(merge_command(machine, made.disk), "Merging the snapshot",
                                                     std::nullopt);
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
                return std::unexpected(sync(fmt::format(
                    "Virtual machine {} runs on {}, a snapshot file of another backup that has not merged it back yet, "
                    "so it is not backed up until that backup has finished.",
                    machine, disk.source)));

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
        run.report(fmt::format("Merging the snapshot of {}", machine), 0, 0);
        std::vector<std::string> stuck;
        // A snapshot taken on top of ours meanwhile is its taker's: merging the top would merge that one and
        // leave the machine on our file. Ours stays in its chain, and the images are good.
        auto now = session.run_privileged(virsh(fmt::format("domblklist --details {}", name)),
                                          fmt::format("Reading the disks of {}", machine), std::nullopt);
        const auto running = now ? parse_disks(*now) : std::vector<VmDisk>{};
        for (const auto& made : noted) {
            if (!now) {
                stuck.push_back(fmt::format("{} ({}): {}", made.disk, made.path, now.error().text()));
                continue;
            }
            const auto disk = std::ranges::find(running, made.disk, &VmDisk::target);
            // However the host spells the path we gave it.
            if (disk != running.end() && std::filesystem::path(disk->source).lexically_normal() !=
                                             std::filesystem::path(made.path).lexically_normal()) {
                run.left.push_back(fmt::format(
                    "{} is kept on the server: virtual machine {} runs on {}, a snapshot taken on top of it during the "
                    "backup. Merge it there with virsh blockcommit {} {} --top {} --shallow --wait; do not remove it.",
                    made.path, machine, disk->source, machine, made.disk, made.path));
                continue;
            }
            auto merged = session.run_privileged(merge_command(machine, made.disk), "Merging the snapshot", std::nullopt);
            if (merged) {
                drop_merged_overlay(run, made);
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

namespace {

// Steps 5 to 7 of a volume: pack the frozen snapshot on the server or here.
AppResult<PackedSet> pack_snapshot(HostRun& run, const std::string& entry, const std::string& device,
                                   std::uint64_t volume_size) {
    auto& session = run.session;
    const std::string folder = folder_name(entry);
    auto probe = session.run("command -v qemu-img", std::nullopt, run.cancel, 30s);
    if (!run.cancel.is_cancelled() && probe && probe->exit_status == 0u) {
        const std::string server_dir = fmt::format("{}/{}", run.run_dir, folder);
        if (auto made = make_run_dir(session, server_dir, run.cancel); !made) return std::unexpected(made.error());
        if (auto converted = qemu_convert(session, device, fmt::format("{}/{}.qcow2", server_dir, folder), false, entry,
                                          run.report, run.cancel);
            !converted)
            return std::unexpected(converted.error());
        if (auto owned = take_over(session, server_dir, run.cancel); !owned) return std::unexpected(owned.error());
        auto size = server_checksums(session, server_dir, run.cancel);
        if (!size) return std::unexpected(size.error());
        return PackedSet{.location = PackedSet::Location::server, .path = server_dir, .folder = folder, .notes = {},
                         .bytes = *size};
    }
    if (run.cancel.is_cancelled()) return std::unexpected(sync("Cancelled."));

    const auto local = run.work_dir / folder;
    std::error_code error;
    std::filesystem::create_directories(local, error);
    if (error) return std::unexpected(AppError::from_io(error));
    std::filesystem::permissions(local, std::filesystem::perms::owner_all, error);
    const auto image = local / (folder + ".qcow2");
    auto writer = spawn_writer(image, volume_size);
    const std::string phase = fmt::format("Packing {}", entry);
    auto streamed = session.stream_as_root(fmt::format("dd if={} bs=4M status=none", quote(device)), run.cancel,
                                           *writer.queue,
                                           [&](std::uint64_t bytes) { run.report(phase, bytes, volume_size); });
    writer.queue->close_sending();
    auto written = writer.result.get();
    if (!streamed) return std::unexpected(streamed.error());
    if (streamed->exit_status == 0u) {
        if (!written) return std::unexpected(sync(fmt::format("Packing {} failed: {}", entry, written.error().text())));
        if (auto listed = write_local_checksums(local); !listed) return std::unexpected(listed.error());
        std::uint64_t bytes = std::filesystem::file_size(image, error);
        if (error) bytes = 0;
        return PackedSet{.location = PackedSet::Location::local, .path = local.string(), .folder = folder,
                         .notes = {fmt::format("{} was packed on this computer (no qemu-img on the server).", entry)},
                         .bytes = bytes};
    }
    return std::unexpected(sync(fmt::format("{} If the volume changes a lot during the backup, give the snapshot more space.",
                                            streamed->error(fmt::format("Reading {}", entry)))));
}

// The snapshots of this volume that interrupted earlier runs made: each fills up and then breaks.
AppResult<void> remove_earlier_snapshots(HostRun& run, const std::string& entry, const std::string& group) {
    const auto left = earlier(run, Made::Kind::snapshot, entry);
    if (left.empty()) return {};
    auto listed = run.session.run_privileged("lvs --noheadings --separator '|' -o vg_name,lv_name,lv_size,lv_attr " + quote(group),
                                             fmt::format("Reading the snapshots of {}", entry), run.cancel);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> snapshots;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in{std::string(util::trim(line))};
        for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
        if (fields.size() >= 4 && (fields[3].starts_with('s') || fields[3].starts_with('S')))
            snapshots.push_back(fields[0] + "/" + fields[1]);
    }
    for (const auto& made : left) {
        if (!exactly_made(run, made, derived_path(made, run.source))) continue;
        // Gone already, or never made: a kill came before lvcreate.
        if (std::ranges::find(snapshots, made.path) == snapshots.end()) {
            run.record.strike(made);
            continue;
        }
        auto removed = run.session.run_privileged(fmt::format("lvremove -f {}", quote(made.path)),
                                                  fmt::format("Removing the snapshot {}", made.path), std::nullopt);
        if (!removed)
            return std::unexpected(sync(fmt::format("{} Remove {} on the server with lvremove before it fills up.",
                                                    removed.error().text(), made.path)));
        run.record.strike(made);
        run.cleared.push_back(fmt::format(
            "Removed the snapshot {} on the server, which an interrupted earlier run left behind.", made.path));
    }
    return {};
}

}  // namespace

AppResult<PackedSet> pack_lvm(HostRun& run, const std::string& entry) {
    if (auto refused = refuse_entry(entry)) return std::unexpected(sync(*refused));
    const auto slash = entry.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == entry.size())
        return std::unexpected(sync("Enter each volume as group/volume, such as vg0/root."));
    const std::string group = entry.substr(0, slash);
    const std::string volume = entry.substr(slash + 1);
    // Whatever a plan file holds, only a plain size reaches lvcreate.
    const auto snapshot_size = model::lvm_snapshot_size(run.source.snapshot_size);
    if (!snapshot_size) return std::unexpected(sync("Enter the snapshot size as a number with G or M, such as 10G."));
    auto& session = run.session;

    auto sized = session.run_privileged(fmt::format("lvs --noheadings --units b --nosuffix -o lv_size {}", quote(entry)),
                                        fmt::format("Reading volume {}", entry), run.cancel);
    if (!sized) return std::unexpected(sized.error());
    const auto volume_size = read_count(util::trim(*sized));
    if (!volume_size) return std::unexpected(sync(fmt::format("The size of {} could not be read.", entry)));

    const std::string snapshot = snapshot_name(volume, run.run_id);
    if (auto cleared = remove_earlier_snapshots(run, entry, group); !cleared) return std::unexpected(cleared.error());
    const Made made{.kind = Made::Kind::snapshot, .run_id = run.run_id, .path = group + "/" + snapshot, .machine = entry};
    if (auto noted = run.record.note(made); !noted)
        return std::unexpected(sync(fmt::format("Could not note the snapshot of {}: {}", entry, noted.error().display())));
    run.report(fmt::format("Snapshot of {}", entry), 0, 0);
    auto created = session.run_privileged(fmt::format("lvcreate --snapshot --size {} --name {} {}",
                                                      quote(*snapshot_size), quote(snapshot),
                                                      quote(entry)),
                                          fmt::format("Taking a snapshot of {}", entry), std::nullopt);
    if (!created) {
        // Refused, so not made: a snapshot of that name that lvcreate found in its way is not ours.
        run.record.strike(made);
        return std::unexpected(created.error());
    }
    // Made without the cancel flag, so that it is known to exist: a cancel is seen from here on.

    auto packed = pack_snapshot(run, entry, fmt::format("/dev/{}/{}", group, snapshot), *volume_size);
    // Without the cancel flag: a snapshot left behind fills up and breaks its volume group.
    auto removed = session.run_privileged(fmt::format("lvremove -f {}", quote(group + "/" + snapshot)),
                                          fmt::format("Removing the snapshot of {}", entry), std::nullopt);
    // One that stays noted is removed by a later run.
    if (removed) run.record.strike(made);
    if (!packed && !removed)
        return std::unexpected(sync(fmt::format("{} Also: {}. Remove {}/{} on the server with lvremove.",
                                                packed.error().text(), removed.error().text(), group, snapshot)));
    if (!packed) return packed;
    if (!removed) {
        if (packed->location == PackedSet::Location::local) {
            std::error_code ignored;
            std::filesystem::remove_all(packed->path, ignored);
        }
        return std::unexpected(sync(fmt::format("{} Remove {}/{} on the server with lvremove before it fills up.",
                                                removed.error().text(), group, snapshot)));
    }
    return packed;
}

AppResult<std::vector<MachineInfo>> list_host(ssh::Ssh& session, model::ImagePlatform platform) {
    if (platform == model::ImagePlatform::kvm) {
        auto listed = session.run_privileged(virsh("list --all"), "Listing the virtual machines", std::nullopt);
        if (!listed) return std::unexpected(listed.error());
        return parse_vm_list(*listed);
    }
    auto listed = session.run_privileged("lvs --noheadings --separator '|' --units g -o vg_name,lv_name,lv_size,lv_attr",
                                         "Listing the volumes", std::nullopt);
    if (!listed) return std::unexpected(listed.error());
    return parse_lvs(*listed);
}

}  // namespace syncjobs::images
