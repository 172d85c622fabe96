/*
 * Reports whether the two external engines can be run and which versions they are. engine_status
 * probes the copy engine through rclone::Engine and the encrypted one by running restic, each
 * under its own time limit. The probes are independent, so a failure of the first does not keep
 * the second from running. to_json then writes the result, with null for values that are absent.
 */
#include "syncjobs/engine_status.hpp"

#include "core/process.hpp"
#include "syncjobs/rclone/rclone.hpp"
#include "syncjobs/restic/restic.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

json::Ordered text_or_null(const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

// A missing program, a failed start, an unclean exit and a timeout all give nullopt, without a
// reason.
std::optional<std::string> encrypted_version(std::chrono::steady_clock::duration limit) {
    const auto program = restic::locate();
    if (!program) return std::nullopt;
    process::Command command;
    command.program = *program;
    command.args = {"version"};
    command.drop_prefixes = {"RESTIC_", "AWS_", "RCLONE_"};
    process::Options options;
    options.limit = limit;
    const auto ran = process::run(command, options);
    if (!ran || !ran->clean_exit || ran->timed_out) return std::nullopt;
    const std::string text = util::utf8_lossy(ran->out);
    // "restic 0.16.4 compiled with go1.21.6 on linux/amd64" is cut to "restic 0.16.4"; without the
    // marker the whole output is kept.
    return std::string(util::trim(std::string_view(text).substr(0, text.find(" compiled"))));
}

}  // namespace

json::Ordered EngineStatus::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["available"] = available;
    out["version"] = text_or_null(version);
    out["error"] = text_or_null(error);
    out["encrypted_available"] = encrypted_available;
    out["encrypted_version"] = text_or_null(encrypted_version);
    out["own_onedrive_app"] = own_onedrive_app;
    out["own_google_app"] = own_google_app;
    out["secrets_file"] = secrets_file ? json::Ordered(util::utf8_lossy(secrets_file->string())) : json::Ordered(nullptr);
    return out;
}

// Only the copy engine's failure fills error.
EngineStatus engine_status(const std::filesystem::path& data_dir, const ProbeLimits& limits) {
    EngineStatus status;
    if (auto engine = rclone::Engine::available(data_dir); !engine) {
        status.error = engine.error().display();
    } else if (auto version = engine->output(rclone::Invocation::of({"version"}), "Checking the sync engine",
                                             limits.copy_engine);
               !version) {
        status.error = version.error().display();
    } else {
        status.available = true;
        status.version = std::move(*version);
    }
    status.encrypted_version = encrypted_version(limits.encrypted_engine);
    status.encrypted_available = status.encrypted_version.has_value();
    return status;
}

}  // namespace syncjobs
