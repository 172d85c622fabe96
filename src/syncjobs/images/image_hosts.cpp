#include "syncjobs/images/image_hosts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "syncjobs/images/image_hosts_internal.hpp"
#include "syncjobs/images/left_elsewhere.hpp"
#include "syncjobs/plans/validation.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs::images {

namespace internal {

std::vector<Made> earlier(const HostRun& run, Made::Kind kind, std::string_view machine) {
    auto left = run.record.left(run.in_progress);
    std::erase_if(left, [&](const Made& made) {
        return made.run_id == run.run_id || made.kind != kind || (!machine.empty() && made.machine != machine);
    });
    return left;
}

void leave_alone(HostRun& run, const Made& made, const std::vector<Made>& noted, const std::vector<VmDisk>& below) {
    logging::warn(target, "Left {} alone: the image host record names it for run {}, which would not have made it there.",
                  made.path, made.run_id);
    name_if_left_elsewhere(run, made, noted, below);
}

bool exactly_made(HostRun& run, const Made& made, const std::optional<std::string>& derived,
                  const std::vector<Made>& noted) {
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

}  // namespace internal

namespace {

using namespace std::chrono_literals;
using namespace internal;
using ssh::quote;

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
        fmt::format("id -u && for f in{}; do stat -c '%u %f %U' -- \"$f\" 2>/dev/null || echo -; done", listed),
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
        std::string owner, raw, owner_name;
        fields >> owner >> raw >> owner_name;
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
        // Another SSH user's folder, such as the one a plan of another connection to this server made: that
        // user could swap what lies in it, and ours could not be made there.
        if (last && !trusted_owner)
            return std::unexpected(sync(fmt::format(
                "The temporary folder {} on the server belongs to the user {}; each SSH user needs a temporary folder "
                "of its own, so choose another one.",
                root, owner_name.empty() || owner_name == "UNKNOWN" ? "with the ID " + owner : owner_name)));
        if (last && open)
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

namespace {

// A mount point as /proc/self/mountinfo writes it, with blanks, tabs, newlines and backslashes as "\ooo".
std::string unescape_mount_point(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto octal = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '7'; };
        if (text[at] == '\\' && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
            out += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0'));
            at += 3;
        } else {
            out += text[at];
        }
    }
    return out;
}

// The file systems mounted at the folder or below it on the server; none when the mount table cannot be read.
std::vector<std::string> mounts_in(ssh::Ssh& session, const std::string& folder) {
    auto table = session.run("cat /proc/self/mountinfo", std::nullopt, std::nullopt, 60s);
    if (!table || table->exit_status != 0u) return {};
    // However the plan spells it: the table holds each path as the kernel resolved it.
    const std::string inside = std::filesystem::path(folder).lexically_normal().string();
    std::vector<std::string> out;
    std::istringstream lines(table->text());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field, point;
        for (int i = 0; i < 5 && fields >> field; ++i) point = field;
        point = unescape_mount_point(point);
        if (point == inside || point.starts_with(inside + "/")) out.push_back(point);
    }
    return out;
}

AppError mounted_in(const std::vector<std::string>& mounts) {
    std::string listed;
    for (const auto& point : mounts) listed += (listed.empty() ? "" : ", ") + point;
    return sync(fmt::format("a file system is mounted at {} in it, which the clean-up does not enter; unmount it first",
                            listed));
}

}  // namespace

AppResult<bool> remove_run_folder(ssh::Ssh& session, const std::string& folder) {
    // rm stays on the folder's own file system, but a bind mount of that same file system looks like
    // part of it: with anything mounted inside, nothing is removed.
    if (const auto mounts = mounts_in(session, folder); !mounts.empty()) return std::unexpected(mounted_in(mounts));
    // Exit 3: no folder of ours is there (gone, or something else in its place, which is not ours to remove).
    // The SSH user looks; only rm runs as root, a program the sudoers rule lists.
    const auto [remove, input] = session.privileged(fmt::format("rm -rf --one-file-system -- {}", quote(folder)));
    auto removed = session.run(
        fmt::format("if [ -d {0} ] && [ ! -L {0} ]; then {1}; else exit 3; fi", quote(folder), remove), input,
        std::nullopt, std::chrono::seconds(600));
    if (!removed) return std::unexpected(removed.error());
    if (removed->exit_status == 3u) return false;
    if (removed->exit_status != 0u) {
        // Something mounted there after the look above, which rm did not enter.
        if (const auto mounts = mounts_in(session, folder); !mounts.empty()) return std::unexpected(mounted_in(mounts));
        return std::unexpected(sync(removed->error("Cleaning up")));
    }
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