/*
 * Keeps a line-per-entry JSON record of the things runs make on image hosts, so that a later run
 * can find what was not removed. Adding and striking both load the file's lines, change the list
 * and write it back while holding the file lock. Reading goes through a stricter path that parses
 * each line, keeps the entries of the given server names and drops those whose paths do not have
 * the expected shape. New entries are written under a server's first name, while striking and
 * reading cover its other names too.
 */
#include "syncjobs/images/host_record.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "credentials/private_file.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/images/ssh.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace syncjobs::images {

namespace {

constexpr std::string_view target = "kel_data_lib::syncjobs::images";

constexpr std::string_view kind_name(Made::Kind kind) {
    switch (kind) {
        case Made::Kind::folder: return "folder";
        case Made::Kind::snapshot: return "snapshot";
        case Made::Kind::overlay: return "overlay";
    }
    return "folder";
}

// A missing or non-string member reads as empty text, so the caller rejects an incomplete entry
// through its ordinary checks instead of handling a parse error.
std::string member(const json::Value& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The leading dash is refused because a command would take such a word for an option.
bool plain_word(std::string_view text) {
    return !text.empty() && !text.starts_with('-') && !util::has_control_chars(text) &&
           text.find('/') == std::string_view::npos;
}

// An absolute path without "." or ".." parts, whose last part is one this program names.
bool named_path(std::string_view path, const std::function<bool(std::string_view)>& named) {
    if (!path.starts_with('/') || util::has_control_chars(path)) return false;
    std::string_view last;
    // Walks the path part by part and leaves the final part in last. Empty parts fail, so "/",
    // "/var//x" and a trailing slash are all refused.
    for (std::string_view rest = path.substr(1);;) {
        const auto slash = rest.find('/');
        last = rest.substr(0, slash);
        if (last.empty() || last == "." || last == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return named(last);
}

// A first sieve of damaged lines. Every name reaches a command run as root on the server, so what is
// acted on must also be exactly what its run would have named (derived_path, at the point of use).
bool safe(const Made& made) {
    if (made.run_id.empty() || util::has_control_chars(made.run_id) || util::has_control_chars(made.machine))
        return false;
    switch (made.kind) {
        case Made::Kind::folder:
            return named_path(made.path, [](std::string_view name) { return name.starts_with("kel-data-"); });
        // Splits at the first slash. In "vg0/root/x" the second half is "root/x", which plain_word
        // refuses, so exactly two parts can pass.
        case Made::Kind::snapshot: {
            const auto slash = made.path.find('/');
            return slash != std::string::npos && plain_word(made.path.substr(0, slash)) &&
                   plain_word(made.path.substr(slash + 1)) && !made.machine.empty();
        }
        case Made::Kind::overlay:
            // An empty disk is valid here: it marks an overlay that no disk runs on any more.
            return named_path(made.path,
                              [](std::string_view name) {
                                  return name.find(".kel-") != std::string_view::npos ||
                                         (name.starts_with("kel-overlay-") && name.ends_with(".qcow2"));
                              }) &&
                   !refuse_entry(made.machine) && (made.disk.empty() || plain_word(made.disk));
    }
    return false;
}

// The record is shared by every run of the installation: each change is read, made and written whole
// under its lock.
using Locked = util::FileLock;

AppResult<std::vector<std::string>> lines_of(const std::filesystem::path& file) {
    auto text = read_host_record_file(file);
    if (!text) return std::unexpected(text.error());
    return credentials::state_lines(*text);
}


}  // namespace

// The text doubles as the entry's identity, since strike compares whole lines. Changing the keys,
// their order or the formatting would leave lines already on disk that can no longer be struck.
std::string host_record_line(std::string_view server, const Made& made) {
    json::Ordered line;
    line["server"] = std::string(server);
    line["run"] = made.run_id;
    line["kind"] = std::string(kind_name(made.kind));
    line["path"] = made.path;
    line["machine"] = made.machine;
    line["disk"] = made.disk;
    return json::dump_compact(line);
}

AppResult<std::string> read_host_record_file(const std::filesystem::path& file) {
    return credentials::read_record_file(file, "image host record");
}

std::vector<Made> read_host_record(std::string_view text, const std::vector<std::string>& servers) {
    std::vector<Made> out;
    for (const auto& line : credentials::state_lines(text)) {
        auto value = json::parse_strict(line);
        if (!value || !value->is_object() || std::ranges::find(servers, member(*value, "server")) == servers.end())
            continue;
        // The kind is a placeholder until the text is matched below; an unknown kind skips the
        // line rather than passing as a folder.
        Made made{.kind = Made::Kind::folder, .run_id = member(*value, "run"), .path = member(*value, "path"),
                  .machine = member(*value, "machine"), .disk = member(*value, "disk")};
        const auto kind = member(*value, "kind");
        if (kind == "snapshot") made.kind = Made::Kind::snapshot;
        else if (kind == "overlay") made.kind = Made::Kind::overlay;
        else if (kind != "folder") continue;
        if (!safe(made)) {
            logging::warn(target, "Skipped an entry of the image host record that names nothing this program makes.");
            continue;
        }
        // Made carries no server, so one thing noted under two names of the same host comes out
        // once.
        if (std::find(out.begin(), out.end(), made) == out.end()) out.push_back(std::move(made));
    }
    return out;
}

// The order matters: host_record takes the first name for new entries and the rest as earlier
// ones. Each path returns at least one name, which its call to front() relies on.
std::vector<std::string> server_names(const model::Connection& connection) {
    const auto* sftp = std::get_if<model::Sftp>(&connection.kind.account);
    if (sftp == nullptr) return {connection.id};
    const std::string saved = sftp->host_keys.value_or("");
    std::vector<std::string> out;
    if (const auto pinned = ssh::pinned_key(saved); !pinned.empty()) out.push_back("key " + pinned);
    for (const auto& key : ssh::known_keys(saved))
        if (std::ranges::find(out, "key " + key) == out.end()) out.push_back("key " + key);
    // Port 0 counts as 22, so "nas" with port 0 gives "nas:22", the same name as with 22 typed in.
    out.push_back(fmt::format("{}:{}", util::trim(sftp->host), sftp->port == 0 ? 22 : sftp->port));
    return out;
}

HostRecord host_record(std::filesystem::path file, const model::Connection& connection) {
    auto names = server_names(connection);
    std::string server = std::move(names.front());
    names.erase(names.begin());
    return {std::move(file), std::move(server), std::move(names)};
}

std::vector<std::string> HostRecord::names() const {
    std::vector<std::string> out{server_};
    out.insert(out.end(), earlier_names_.begin(), earlier_names_.end());
    return out;
}

AppResult<void> HostRecord::note(const Made& made) const {
    const Locked lock(file_);
    auto lines = lines_of(file_);
    // An unreadable record stops here; going on with an empty list would overwrite the entries of
    // other runs.
    if (!lines) return std::unexpected(lines.error());
    lines->push_back(host_record_line(server_, made));
    return credentials::write_state_lines(file_, *lines);
}

// Failures are only logged. The entry then stays in the record, and a later run meets it again.
void HostRecord::strike(const Made& made) const {
    const Locked lock(file_);
    auto lines = lines_of(file_);
    if (!lines) {
        logging::warn(target, "{}", lines.error().display());
        return;
    }
    // Covers each name of the server, because the entry may have been noted under an earlier one.
    // Identical repeated lines go together.
    for (const auto& name : names()) std::erase(*lines, host_record_line(name, made));
    if (auto written = credentials::write_state_lines(file_, *lines); !written)
        logging::warn(target, "Could not update {}: {}", file_.string(), written.error().display());
}

AppResult<void> HostRecord::replace(const Made& old, const Made& now) const {
    // The lock is taken once for each half, not across both. A kill in between leaves both
    // entries, and a failed note leaves the old one in place.
    if (auto noted = note(now); !noted) return noted;
    strike(old);
    return {};
}

std::vector<Made> HostRecord::left(const std::function<bool(std::string_view)>& in_progress) const {
    const Locked lock(file_);
    auto text = read_host_record_file(file_);
    // An unreadable record yields nothing to clean up, and the file is left as it is.
    if (!text) {
        logging::warn(target, "{}", text.error().display());
        return {};
    }
    auto out = read_host_record(*text, names());
    // Drops entries of runs still going, whose folders and snapshots are in use. The callback runs
    // with the record's lock held.
    std::erase_if(out, [&](const Made& made) { return in_progress(made.run_id); });
    return out;
}

}  // namespace syncjobs::images
