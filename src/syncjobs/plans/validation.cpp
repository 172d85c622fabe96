/*
 * Checks a whole backup plan and answers with the first broken rule as a message for the user,
 * changing nothing in the plan. JobSpec::validate drives it: name, source, destinations one by
 * one, then the filters, command and guard limits of the whole plan. The source check branches on
 * the kind of source; the destination check shares check_place with it and adds rules that depend
 * on the source and on earlier destinations. The volume and snapshot size helpers at the end are
 * public and also serve the source checks, so both apply one definition.
 */
#include "syncjobs/plans/validation.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "syncjobs/plans/plan.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace syncjobs::model {

namespace {

using Check = AppResult<void>;

Check fail(std::string_view message) { return std::unexpected(invalid(message)); }

// Compares ranges by hand, so the locale has no say and bytes above 127 are simply refused;
// std::isalnum is undefined for a negative char.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Empty text passes, so a caller that needs content must check the length itself.
bool only(std::string_view text, std::string_view extra) {
    for (const char c : text)
        if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

bool has_any(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

// LVM names may not begin with a hyphen, hence the extra test on the first character, which needs
// the empty check before it.
bool volume_part(std::string_view part) {
    return !part.empty() && part.size() <= 127 && part.front() != '-' && only(part, "+_.-");
}

// The phrase ends the user's sentence: "to back up" gives "Choose a folder on this computer to
// back up." The same rules thus serve the source and the numbered destinations.
Check check_place(const Place& place, std::string_view phrase) {
    if (const auto* local = std::get_if<LocalFolder>(&place.where)) {
        if (!local->path.empty() && local->path.front() == '/' && local->path.size() <= 4096) return {};
        return fail(fmt::format("Choose a folder on this computer {}.", phrase));
    }
    if (const auto* connection = std::get_if<ConnectionFolder>(&place.where)) {
        // An empty path is accepted here and stands for the connection's top folder; check_engine
        // refuses that later for encrypted destinations.
        if (!connection->connection_id.empty() && connection->path.size() <= 4096 && !text::has_control(connection->path))
            return {};
        return fail(fmt::format("Choose a connection and a folder on it {}.", phrase));
    }
    const auto& storage = std::get<KelPlace>(place.where);
    // An empty prefix means the bucket root. Otherwise it must end with a slash and not start with
    // one: "backup/" passes, while "backup", "/backup/" and "/" fail.
    const bool prefix_ok =
        storage.prefix.size() <= 1024 &&
        (storage.prefix.empty() || (storage.prefix.back() == '/' && storage.prefix.front() != '/'));
    if (!storage.profile_id.empty() && !storage.bucket.empty() && storage.bucket.size() <= 255 && prefix_ok) return {};
    return fail(fmt::format("Choose a storage profile, bucket and folder {}.", phrase));
}

Check check_database(const DatabaseSource& db) {
    constexpr std::string_view address = "Enter the database server address and port.";
    if (db.host.size() > 255 || text::trim(db.host).empty() || text::has_white_space(db.host) ||
        text::has_control(db.host) || db.port == 0)
        return fail(address);
    if (db.user.size() > 256 || text::has_control(db.user)) return fail("Enter a valid user name.");
    // MongoDB, and SQL Server with windows_auth set, may go without a user name; the other engines
    // need one that is not blank.
    const bool user_optional =
        db.engine == DatabaseEngine::mongodb || (db.engine == DatabaseEngine::sqlserver && db.windows_auth);
    if (!user_optional && text::trim(db.user).empty()) return fail("Enter the database user name.");
    // An empty list passes, because all_of holds for no elements; only names that are present are
    // checked.
    const bool names_ok = db.databases.size() <= 200 && std::ranges::all_of(db.databases, [](const std::string& name) {
                              return text::bounded(name, 128, true) && !has_any(name, "/\\\"`]");
                          });
    if (!names_ok) return fail("Database names must be 1 to 128 characters, without slashes or quotes.");
    if (db.auth_database.size() > 128 || text::has_control(db.auth_database))
        return fail("Enter a valid authentication database.");
    // The folder rules below concern SQL Server alone, so other engines are done here.
    if (db.engine != DatabaseEngine::sqlserver) return {};

    const auto server = text::trim(db.server_folder);
    // A drive path needs at least three characters, so "D:" alone is refused and "D:\SQLBackup"
    // passes.
    const bool drive = server.size() >= 3 && is_ascii_letter(server[0]) && server[1] == ':';
    // The explicit length 2 keeps the NUL byte in the searched set; built from the bare literal,
    // the view would stop before it and look for the quote only.
    const bool server_ok = (server.starts_with('/') || server.starts_with("\\\\") || drive) &&
                           db.server_folder.size() <= 1024 && !has_any(db.server_folder, std::string_view("'\0", 2));
    if (!server_ok)
        return fail("Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup.");
    const auto local = text::trim(db.local_folder);
    if (!(local.empty() || local.starts_with('/') || local.starts_with("\\\\")))
        return fail("Enter the same folder as this computer sees it, or leave it empty.");
    return {};
}

// For a collector, machines holds disk names, and an empty list is accepted, unlike in
// check_servers.
Check check_collector(const ImageSource& image) {
    if (!text::bounded(image.collector_id, 64)) return fail("Choose the server (K-EL Secure Data Collector).");
    const bool disks_ok = image.machines.size() <= 32 && std::ranges::all_of(image.machines, [](const std::string& disk) {
                              return text::bounded(disk, 64) && only(text::trim(disk), "._-");
                          });
    if (!disks_ok) return fail("Choose the disks to back up.");
    // The size is optional here: blank text passes, but anything else must parse. LVM sources in
    // check_servers must give one.
    if (!text::trim(image.snapshot_size).empty() && !snapshot_size(image.snapshot_size))
        return fail("Enter the snapshot size as a number with G or M, such as 10G.");
    const bool exclude_ok = image.exclude.size() <= 50 && std::ranges::all_of(image.exclude, [](const std::string& path) {
                                // A Windows path needs letter, colon and backslash: "C:\Temp"
                                // passes, "C:/Temp" and "Temp" do not.
                                const bool absolute = path.starts_with('/') || (path.size() >= 3 && is_ascii_letter(path[0]) &&
                                                                                path[1] == ':' && path[2] == '\\');
                                return !path.empty() && path.size() <= 1024 && absolute && !text::has_control(path);
                            });
    if (!exclude_ok) return fail("Enter each folder to leave out as a full path, such as /var/cache.");
    return {};
}

// Covers the platforms other than collector. OpenStack is reached through its identity address and
// returns early; the others need an SSH connection and a temporary folder on the server.
Check check_servers(const ImageSource& image) {
    const std::string_view machines_message = image.platform == ImagePlatform::kvm ? "Choose the virtual machines to back up."
                                              : image.platform == ImagePlatform::openstack
                                                  ? "Choose the instances to back up."
                                                  : "Choose the volumes to back up, as group/volume.";
    if (image.machines.empty() || image.machines.size() > 100) return fail(machines_message);
    for (const auto& machine : image.machines) {
        const bool plain = text::bounded(machine, 255) && !has_any(machine, "/\\'\"`$;&|");
        // The slash in "vg0/root" fails the plain test, so LVM gets a second chance through
        // valid_volume. A bare "root" passes as plain here and is caught by the stricter LVM check
        // below, which has the clearer message.
        if (!plain && !(image.platform == ImagePlatform::lvm && valid_volume(machine))) return fail(machines_message);
    }
    if (image.platform == ImagePlatform::openstack) {
        const auto address = util::url::parse(text::trim(image.auth_url));
        if (!address)
            return fail("Enter the identity (Keystone) address, such as https://keystone.example.com:5000/v3.");
        if (address->scheme != "https" && address->scheme != "http")
            return fail("The identity address must start with https://.");
        if (!text::bounded(image.credential_id, 128) || image.region.size() > 128)
            return fail("Enter the application credential ID.");
        return {};
    }
    if (image.connection_id.empty()) return fail("Choose the SSH (SFTP) connection of the server.");
    const auto temp = text::trim(image.temp_dir);
    // The root folder alone is too short to pass. Blanks inside the path and shell characters are
    // refused, since only letters, digits and "/._-" are allowed.
    if (!temp.starts_with('/') || temp.size() < 2 || temp.size() > 1024 || !only(temp, "/._-"))
        return fail("Enter a folder on the server for the images while they are copied, such as /var/backups/kel.");
    if (image.platform == ImagePlatform::lvm) {
        if (!snapshot_size(image.snapshot_size))
            return fail("Enter the snapshot size as a number with G or M, such as 10G.");
        if (!std::ranges::all_of(image.machines, [](const std::string& machine) { return valid_volume(machine); }))
            return fail("Enter each volume as group/volume, such as vg0/root.");
    }
    return {};
}

// Sources that are a place are settled first, then databases. What remains must be an image
// source, as std::get throws for any other alternative.
Check check_source(const Source& source) {
    if (const auto place = source.place()) return check_place(*place, "to back up");
    if (const auto* db = std::get_if<DatabaseSource>(&source.what)) return check_database(*db);
    const auto& image = std::get<ImageSource>(source.what);
    return image.platform == ImagePlatform::collector ? check_collector(image) : check_servers(image);
}

bool valid_time(std::uint8_t hour, std::uint8_t minute) { return hour <= 23 && minute <= 59; }

// A schedule that matches none of the branches, such as a manual one, has no time to check and
// passes because ok starts true.
Check check_schedule(const Schedule& schedule) {
    bool ok = true;
    if (const auto* interval = std::get_if<Interval>(&schedule.when)) {
        // The upper limit is 7 days of 24 hours of 60 minutes, 10,080 minutes; both ends are
        // allowed.
        if (interval->minutes < 15 || interval->minutes > 10'080) return fail("Repeat every 15 minutes to 7 days.");
    } else if (const auto* daily = std::get_if<Daily>(&schedule.when)) {
        ok = valid_time(daily->hour, daily->minute);
    } else if (const auto* weekly = std::get_if<Weekly>(&schedule.when)) {
        ok = weekly->weekday <= 6 && valid_time(weekly->hour, weekly->minute);
    } else if (const auto* monthly = std::get_if<Monthly>(&schedule.when)) {
        // Stopping at day 28 means the day exists in each month, February included, so no run date
        // has to be skipped or moved.
        ok = monthly->day >= 1 && monthly->day <= 28 && valid_time(monthly->hour, monthly->minute);
    } else if (const auto* yearly = std::get_if<Yearly>(&schedule.when)) {
        ok = yearly->month >= 1 && yearly->month <= 12 && yearly->day >= 1 && yearly->day <= 28 &&
             valid_time(yearly->hour, yearly->minute);
    }
    return ok ? Check{} : fail("Choose a valid time for the schedule.");
}

bool all_zero(const Retention& r) { return r.last == 0 && r.daily == 0 && r.weekly == 0 && r.monthly == 0 && r.yearly == 0; }

// Checks that the engine suits the source, then the limits that go with the pair. Unencrypted
// copies from a local folder, connection or storage pass without a rule of their own.
Check check_engine(const Source& source, const Target& target) {
    const auto kind = source.kind();
    const bool encrypted = target.engine == BackupEngine::encrypted;
    if ((kind == SourceKind::connection || kind == SourceKind::storage) && encrypted)
        return fail("Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are "
                    "for this source.");
    if (kind == SourceKind::image && encrypted)
        return fail("Server images are kept as compressed qcow2 files, not encrypted snapshots.");
    // Images and unencrypted database dumps are limited by a count of copies, so keep matters here
    // and the retention periods do not.
    if ((kind == SourceKind::image || kind == SourceKind::database) && !encrypted) {
        if (target.keep < 1 || target.keep > 1000) return fail("Keep 1 to 1,000 copies at each destination.");
        return {};
    }
    if ((kind == SourceKind::local || kind == SourceKind::database) && encrypted) {
        // With all five counts at zero, no rule would keep a snapshot; one count above zero is
        // enough.
        if (all_zero(target.retention))
            return fail("Keep at least one snapshot: set how many to keep per day, week, month or year.");
        if (const auto* connection = std::get_if<ConnectionFolder>(&target.destination.where)) {
            // Finding no character other than a slash means the top folder, so both "" and "//"
            // are refused.
            const auto first = connection->path.find_first_not_of('/');
            if (first == std::string::npos)
                return fail("Choose a folder on the server for the encrypted backup, not its top folder.");
        }
        if (const auto* storage = std::get_if<KelPlace>(&target.destination.where); storage && storage->prefix.empty())
            return fail("Choose a folder in the bucket for the encrypted backup, not the bucket root.");
    }
    return {};
}

// Index must be below targets.size(). Messages count from 1, so index 0 is "destination 1".
// Comparing only with earlier entries is enough, because validate calls this for each index in
// turn and so covers each pair once.
Check check_target(const JobSpec& spec, std::size_t index) {
    const auto& target = spec.targets[index];
    const auto n = index + 1;
    if (auto placed = check_place(target.destination, fmt::format("for destination {}", n)); !placed) return placed;
    if (auto scheduled = check_schedule(target.schedule); !scheduled) return scheduled;
    const auto& r = target.retention;
    if (r.last > 1000 || r.daily > 1000 || r.weekly > 1000 || r.monthly > 1000 || r.yearly > 1000)
        return fail("Keep at most 1,000 snapshots per period.");
    // Zero means unlimited and skips the range; 1 to 63 is refused rather than raised to 64.
    if (target.bandwidth_kib != 0 && (target.bandwidth_kib < 64 || target.bandwidth_kib > 1'048'576))
        return fail("Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s.");
    if (target.mode == Mode::mirror && target.skip_existing)
        return fail("\"Only add missing files\" works with Copy, not Mirror.");
    // Containment is asked both ways, so nesting in either direction is refused. Databases and
    // images have no place and skip this.
    if (const auto source = spec.source.place();
        source && (source->contains(target.destination) || target.destination.contains(*source)))
        return fail(fmt::format("Destination {} is the source folder, or inside it. Choose another folder.", n));
    if (auto engine = check_engine(spec.source, target); !engine) return engine;
    for (std::size_t earlier = 0; earlier < index; ++earlier)
        if (spec.targets[earlier].destination == target.destination)
            return fail(fmt::format("Destination {} is the same as an earlier one.", n));
    // Empty ids are exempt, so several destinations may come without one; ids that are given must
    // differ within the plan.
    if (!target.id.empty()) {
        bool repeated = target.id.size() > 64;
        for (std::size_t earlier = 0; earlier < index; ++earlier) repeated = repeated || spec.targets[earlier].id == target.id;
        if (repeated) return fail("Destinations need different ids.");
    }
    return {};
}

// Length is counted in characters, not bytes, to match the message. A backslash is refused because
// patterns separate folders with forward slashes.
bool valid_pattern(const std::string& pattern) {
    return text::char_count(pattern) <= 1024 && !text::trim(pattern).empty() && !text::has_control(pattern) &&
           pattern.find('\\') == std::string::npos;
}

}  // namespace

// Exactly one slash with a valid name on each side: "vg0/root" passes, while "vg0", "/root" and
// "vg0/a/b" fail.
bool valid_volume(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    return volume_part(text.substr(0, slash)) && volume_part(text.substr(slash + 1));
}

AppResult<void> JobSpec::validate() const {
    if (!text::bounded(name, 120, true)) return fail("Use a plan name of 1 to 120 characters.");
    if (auto source_ok = check_source(source); !source_ok) return source_ok;
    if (targets.empty()) return fail("Add at least one destination.");
    if (targets.size() > 10) return fail("A plan can have at most 10 destinations.");
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (auto target_ok = check_target(*this, i); !target_ok) return target_ok;
    // The limit of 100 covers both lists together: 60 to include and 41 to exclude are too many.
    const bool filters_ok = include.size() + exclude.size() <= 100 && std::ranges::all_of(include, valid_pattern) &&
                            std::ranges::all_of(exclude, valid_pattern);
    if (!filters_ok) return fail("Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes.");
    const bool any_encrypted =
        std::ranges::any_of(targets, [](const Target& target) { return target.engine == BackupEngine::encrypted; });
    // One encrypted destination is enough to refuse the include list, even when the others keep
    // plain files, since the list belongs to the whole plan.
    if (source.kind() == SourceKind::local && !include.empty() && any_encrypted)
        return fail("Encrypted backups take the whole folder; use \"Skip these files\" to leave files out.");
    // Tabs become blanks before the test, so they are allowed while a line break still fails. An
    // empty command passes.
    const bool one_line = text::char_count(before_command) <= 4096 &&
                          !text::has_control(util::replace_all(before_command, "\t", " "));
    if (!one_line) return fail("The command to run first must be one line of at most 4,096 characters.");
    if (guard.max_changed_percent < 1 || guard.max_changed_percent > 100 || guard.max_changed_files < 1 ||
        guard.max_changed_files > 1'000'000)
        return fail("The ransomware guard needs a limit of 1–100% and 1–1,000,000 files.");
    return {};
}

// Trims, splits off the unit, checks the number's form, parses it and writes it out again. For
// example " +1.5e1G " gives the number "+1.5e1", parsed as 15, and returns "15G"; "1e-3M" returns
// "0.001M".
std::optional<std::string> lvm_snapshot_size(std::string_view value) {
    const auto trimmed = text::trim(value);
    if (trimmed.size() < 2 || std::string_view("GMgm").find(trimmed.back()) == std::string_view::npos) return std::nullopt;
    std::string_view number = trimmed.substr(0, trimmed.size() - 1);
    // A sign, digits with an optional point, an optional exponent: no blank, hexadecimal, "inf" or "nan".
    static const std::regex decimal(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    // The pattern must come before from_chars, which would accept "inf" and "nan" by itself.
    if (!std::regex_match(number.begin(), number.end(), decimal)) return std::nullopt;
    // from_chars takes a leading minus but not a plus. A negative number gets through the parsing
    // and is refused by the range test.
    if (number.front() == '+') number.remove_prefix(1);
    double parsed = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // The negated comparison refuses zero, negatives and NaN alike. A number beyond double's
    // range, such as "1e999", is caught by the error code.
    if (error != std::errc{} || end != number.data() + number.size() || !(parsed > 0) || parsed > 1'000'000)
        return std::nullopt;
    // lvcreate refuses a leading point or sign; in plain fixed digits it reads the very number checked here.
    std::array<char, 512> written{};
    // The result needs no error check: the value has at most 7 digits before the point, and even
    // the smallest double takes under 350 characters in fixed form, within the 512 available.
    const auto out = std::to_chars(written.data(), written.data() + written.size(), parsed, std::chars_format::fixed);
    return std::string(written.data(), out.ptr) + trimmed.back();
}

// Asks the same parser that writes the size for lvcreate, so a size accepted here can also be
// written.
bool snapshot_size(std::string_view value) { return lvm_snapshot_size(value).has_value(); }

}  // namespace syncjobs::model
