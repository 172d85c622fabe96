/*
 * Loads the updater's small records from the data directory, decides whether this copy can fetch
 * updates for itself, and turns the shared state into the JSON shown to the interface and the
 * tray. Updates::open() settles the feed target first, then fills the inner state from disk before
 * a caller holds the object. After that, changes go through change() or set_phase() under one
 * mutex, while view() and emit() work from a copy taken under it. A record that cannot be read or
 * parsed counts as absent, so callers fall back to defaults or drop it.
 */
#include "updates/updates.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <fstream>

#include "credentials/data_dir.hpp"
#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "updates/package.hpp"

namespace updates {

namespace {

constexpr std::string_view log_target = "kel_data_lib::updates";
constexpr std::int64_t restart_record_lifetime = 900;

// A failed read and text that is not strict JSON both give nothing, so callers have one failure
// case to handle.
std::optional<json::Value> read_json(const std::filesystem::path& path) {
    auto text = credentials::read_state_file(path);
    if (!text) return std::nullopt;
    auto parsed = json::parse_strict(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The error is dropped, so a missing file needs no check beforehand, but the file may still exist
// afterwards.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// optional() answers on two levels: the outer result is empty when the value present is unusable,
// which refuses the whole record, while the inner one is empty when the key is missing, which is
// fine for notes.
std::optional<Installed> parse_installed(const json::Value& value) {
    auto fields = json::Fields::of(value);
    if (!fields) return std::nullopt;
    auto version = fields->required<std::string>("version");
    auto notes = fields->optional<std::string>("notes");
    if (!version || !notes) return std::nullopt;
    return Installed{std::move(*version), std::move(*notes)};
}

std::optional<Restart> parse_restart(const json::Value& value) {
    auto fields = json::Fields::of(value);
    if (!fields) return std::nullopt;
    auto at = fields->required<std::int64_t>("at");
    auto version = fields->required<std::string>("version");
    auto hidden = fields->required<bool>("hidden");
    if (!at || !version || !hidden) return std::nullopt;
    return Restart{*at, std::move(*version), *hidden};
}

// The updater's name for this system and processor, when it has one.
std::optional<std::string> target_name() {
    struct utsname name {};
    if (::uname(&name) != 0) return std::nullopt;
    const std::string_view machine = name.machine;
    // x86_64 gives linux-x86_64, the three 32-bit x86 names below share linux-i686, and an armv7l
    // machine gives linux-armv7.
    if (machine == "x86_64" || machine == "aarch64") return "linux-" + std::string(machine);
    if (machine == "i386" || machine == "i586" || machine == "i686") return std::string("linux-i686");
    if (machine.starts_with("armv7")) return std::string("linux-armv7");
    return std::nullopt;
}

// Compares the path with whole lines of each .list file, so a longer path that merely contains it
// does not match. When the directory cannot be opened or a step fails, the loop ends and the
// answer is false, as on a system without dpkg.
bool listed_by_dpkg(const std::filesystem::path& executable) {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/var/lib/dpkg/info", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".list") continue;
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);)
            if (line == executable.string()) return true;
    }
    return false;
}

}  // namespace

json::Ordered to_json(const UpdateSettings& settings) {
    json::Ordered out;
    out["automatic"] = settings.automatic;
    out["install_in_background"] = settings.install_in_background;
    return out;
}

UpdateSettings read_settings(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return {};
    auto fields = json::Fields::of(*parsed);
    if (!fields) return {};
    auto automatic = fields->optional<bool>("automatic");
    auto background = fields->optional<bool>("install_in_background");
    if (!automatic || !background) return {};
    // {"automatic": false} gives false and true. A bad value under one key has already returned
    // above, discarding the other key as well.
    return UpdateSettings{automatic->value_or(true), background->value_or(true)};
}

json::Ordered to_json(const Installed& installed) {
    json::Ordered out;
    out["version"] = installed.version;
    out["notes"] = json::or_null(installed.notes);
    return out;
}

json::Ordered to_json(const Restart& restart) {
    json::Ordered out;
    out["at"] = restart.at;
    out["version"] = restart.version;
    out["hidden"] = restart.hidden;
    return out;
}

// Fields not set here keep their defaults, so nothing of an earlier phase carries over when this
// value replaces it.
Phase Phase::downloading(std::string version, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    Phase phase{State::downloading, std::move(version)};
    phase.downloaded = downloaded;
    phase.total = total;
    return phase;
}

Phase Phase::ready(std::string version, std::optional<std::string> notes) {
    Phase phase{State::ready, std::move(version)};
    phase.notes = std::move(notes);
    return phase;
}

Phase Phase::installing(std::string version) { return Phase{State::installing, std::move(version)}; }

Phase Phase::failed(std::string message) {
    Phase phase{State::failed};
    phase.message = std::move(message);
    return phase;
}

// Writes only the keys that belong to the state, so a reader must look at "state" before expecting
// "version" or "message". An absent total or notes is sent as null, not left out.
json::Ordered to_json(const Phase& phase) {
    using enum Phase::State;
    json::Ordered out;
    switch (phase.state) {
    case idle: out["state"] = "idle"; break;
    case checking: out["state"] = "checking"; break;
    case up_to_date: out["state"] = "up_to_date"; break;
    case downloading:
        out["state"] = "downloading";
        out["version"] = phase.version;
        out["downloaded"] = phase.downloaded;
        out["total"] = json::or_null(phase.total);
        break;
    case ready:
        out["state"] = "ready";
        out["version"] = phase.version;
        out["notes"] = json::or_null(phase.notes);
        break;
    case installing:
        out["state"] = "installing";
        out["version"] = phase.version;
        break;
    case failed:
        out["state"] = "failed";
        out["message"] = phase.message;
        break;
    }
    return out;
}

std::string_view manual_name(Manual manual) {
    // There is no default case, so a compiler can warn when an enumerator is added without a name;
    // the return after the switch covers only values outside the enumeration.
    switch (manual) {
    case Manual::portable: return "portable";
    case Manual::package: return "package";
    case Manual::translocated: return "translocated";
    case Manual::development: return "development";
    }
    return "development";
}

Installation this_installation() {
    Installation installation;
    installation.portable = credentials::is_portable();
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, executable stays empty and feed_target() reports a
    // non-portable copy as development.
    if (!error && executable.is_absolute()) installation.executable = std::move(executable);
    return installation;
}

std::variant<std::string, Manual> feed_target(const Installation& installation) {
    if (installation.portable) return Manual::portable;
    if (!installation.executable || !installation.executable->has_parent_path()) return Manual::development;
    const auto& executable = *installation.executable;
    // A copy the system's package manager put in place is updated by it, never replaced here.
    if (executable.string().starts_with("/usr/")) return Manual::package;
    std::error_code error;
    // The overload taking an error code answers false for a missing or unreachable marker instead
    // of throwing. Testing it before dpkg means the package lists are read only for a copy that
    // has the marker.
    if (!std::filesystem::is_regular_file(executable.parent_path() / package::marker_name, error))
        return Manual::development;
    // A package can install outside /usr, for instance under /opt, where the prefix test above
    // does not see it.
    if (listed_by_dpkg(executable)) return Manual::package;
    auto name = target_name();
    if (!name) return Manual::development;
    return *name + "-app";
}

namespace {

std::optional<Manual> reason_of(const std::variant<std::string, Manual>& target) {
    if (const auto* reason = std::get_if<Manual>(&target)) return *reason;
    return std::nullopt;
}

std::string name_of(const std::variant<std::string, Manual>& target) {
    if (const auto* name = std::get_if<std::string>(&target)) return *name;
    return {};
}

}  // namespace

// Splits the variant into two constant members: either manual is set and target is empty, or the
// reverse. Both helpers read the parameter target, not the member of that name, and neither moves
// from it.
Updates::Updates(std::filesystem::path dir, std::string current_version, Installation installation, feed::Config feed,
                 std::variant<std::string, Manual> target)
    : dir(std::move(dir)), current_version(std::move(current_version)), installation(std::move(installation)),
      feed(std::move(feed)), manual(reason_of(target)), target(name_of(target)) {}

std::shared_ptr<Updates> Updates::open(std::filesystem::path dir, std::string current_version,
                                       Installation installation, feed::Config feed) {
    // Must come before the constructor call, which moves installation away.
    auto target = feed_target(installation);
    // The constructor is private, so std::make_shared cannot reach it. dir is passed as a copy
    // because the paths below still need it.
    std::shared_ptr<Updates> updates(
        new Updates(dir, std::move(current_version), std::move(installation), std::move(feed), std::move(target)));

    // inner_ is written without the mutex because nobody else has the pointer yet.
    if (auto text = credentials::read_state_file(dir / "updates.json")) updates->inner_.settings = read_settings(*text);
    const auto installed_path = dir / "update-installed.json";
    const auto record = read_json(installed_path);
    auto installed = record ? parse_installed(*record) : std::nullopt;
    // The record survives only when it names the running version: one for 2.1.0 is kept when 2.1.0
    // starts and deleted when 2.0.0 does. One that does not parse is deleted too.
    if (installed && installed->version == updates->current_version) updates->inner_.installed = std::move(installed);
    else remove_quietly(installed_path);
    return updates;
}

json::Ordered Updates::view() const {
    // One snapshot serves all the changing fields, so they come from the same moment, and the JSON
    // is built after the mutex is free. current_version and manual are constant and need no lock.
    const Inner inner = snapshot();
    json::Ordered out;
    out["current_version"] = current_version;
    out["phase"] = to_json(inner.phase);
    out["manual"] = manual ? json::Ordered(manual_name(*manual)) : json::Ordered(nullptr);
    out["last_checked"] = json::or_null(inner.last_checked);
    out["settings"] = to_json(inner.settings);
    out["install_when_idle"] = inner.install_when_idle;
    out["installed"] = inner.installed ? to_json(*inner.installed) : json::Ordered(nullptr);
    return out;
}

Inner Updates::snapshot() const {
    std::lock_guard lock(mutex_);
    return inner_;
}

void Updates::emit(Wiring& wiring) {
    // view() has let go of the mutex before either callback runs, so a callback may itself read or
    // change the state. Tray and page are fed from this one view and so agree on the ready
    // version.
    const auto shown = view();
    std::optional<std::string> ready_version;
    if (shown["phase"]["state"] == "ready") ready_version = shown["phase"]["version"].get<std::string>();
    if (set_tray_update) set_tray_update(ready_version);
    wiring.emit("update://changed", shown);
}

void Updates::set_phase(Wiring& wiring, Phase phase) {
    // The change must finish before emit(), which locks the same non-recursive mutex through
    // view(); calling it inside the lambda would deadlock. If another thread changes the phase in
    // between, the newer one is sent.
    change([&](Inner& inner) { inner.phase = std::move(phase); });
    emit(wiring);
}

void fail(Wiring& wiring, Updates& updates, std::string message) {
    // Logged first, since the next line moves the message away.
    logging::warn(log_target, "Update failed: {}", message);
    updates.set_phase(wiring, Phase::failed(std::move(message)));
}

// Wall-clock seconds, because the value is compared with one stored by an earlier process, and a
// steady clock's origin need not match between the two.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<bool> take_update_restart(const std::filesystem::path& dir, std::string_view current_version) {
    const auto path = dir / "update-restart.json";
    const auto record = read_json(path);
    // Deleted before it is judged, so a refused record does not linger for the next start.
    remove_quietly(path);
    const auto restart = record ? parse_restart(*record) : std::nullopt;
    if (!restart || restart->version != current_version) return std::nullopt;
    // A record stamped in the future wraps to a huge age and is refused too.
    const auto age = static_cast<std::uint64_t>(now() - restart->at);
    // A record stamped 1000 is accepted at 1899, with age 899, and refused at 1900.
    if (age >= restart_record_lifetime) return std::nullopt;
    return restart->hidden;
}

json::Ordered to_json(const Busy& busy) {
    json::Ordered out;
    out["backups"] = busy.backups;
    out["transfers"] = busy.transfers;
    return out;
}

// Without a hook both counts are zero, so nothing is taken to be running.
Busy busy(Wiring& wiring) { return wiring.busy ? wiring.busy() : Busy{}; }

}  // namespace updates
