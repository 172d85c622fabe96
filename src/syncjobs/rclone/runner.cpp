/*
 * Runs one sync or copy job through rclone and turns its output into a run record. run_job lists
 * both sides, makes a dry run, has the guard judge the planned changes, and only then copies,
 * verifies and expires old archives. Runner::call is the shared path to rclone for listings,
 * copies and checks; it also carries renewed sign-in tokens into the next call. While a copy runs,
 * its log lines feed both the counts and a journal, and the journal lets an interrupted copy be
 * repaired, either right away or at the start of the next run.
 */
#include "syncjobs/rclone/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "s3/rows.hpp"
#include "syncjobs/rclone/copy_journal.hpp"
#include "syncjobs/rclone/folder_modes.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/rclone/samples.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace syncjobs::runner {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs::runner";
// Shared by the local and the remote read, so the guard sees the same amount of a file whichever
// side it came from.
constexpr std::size_t head_bytes = 4'096;

using model::RunStatus;

// The results are views into text, so the text must outlive them. "a\r\nb\n" gives "a" and "b": a
// final line break adds no empty line, but blank lines in the middle are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) { to.insert(to.end(), more.begin(), more.end()); }

Progress phase(const FolderRun& run, std::string name) {
    Progress out;
    out.job_id = run.job.id;
    out.run_id = run.run_id;
    out.phase = std::move(name);
    return out;
}

void report(const FolderRun& run, std::string name) {
    if (run.on_progress) run.on_progress(phase(run, std::move(name)));
}

bool is_local_source(const model::JobSpec& spec) { return spec.source.kind() == model::SourceKind::local; }

// A local folder with no entry lists as empty whatever the filters: no process is needed to say so.
bool is_empty_local_folder(const model::Place& place) {
    const auto* local = std::get_if<model::LocalFolder>(&place.where);
    if (local == nullptr) return false;
    std::error_code error;
    const std::filesystem::directory_iterator first(local->path, error);
    // The error must be tested as well: a folder that cannot be opened also yields an end
    // iterator. Such a folder is not reported as empty, and the caller goes on to list it with
    // rclone.
    return !error && first == std::filesystem::directory_iterator();
}

bool is_file_copied(std::string_view msg) { return msg.starts_with("Copied") || msg.starts_with("Multi-thread Copied"); }

// After a cut copy, even a cancelled one: the cut files go before anyone sees them.
void repair_after(const FolderRun& run, std::string_view destination_key) {
    // Works on a copy of the runner without the cancel handle, because a cancel that is already
    // set would stop the repair too. The run's own runner keeps its handle.
    Runner calm = run.runner;
    calm.cancel.reset();
    auto repaired = repair_interrupted_copy(calm, run.journal, run.destination, destination_key, std::chrono::minutes(2));
    // A failed repair is only logged, since the run already has its own result to report.
    if (!repaired)
        logging::warn(log_target, "The next run removes the files this one left incomplete: {}",
                      repaired.error().display());
}

}  // namespace

// Reads rclone's English messages by their beginnings, so the order of the tests matters: "Copied
// (server-side copy)" also begins with "Copied" and must be caught first. Lines without an object
// name no file and are skipped.
void Outcome::record(const rclone::LogLine& line) {
    if (!line.object) return;
    const std::string& object = *line.object;
    const std::string_view msg = line.msg;
    if (msg.starts_with("Copied (server-side copy)")) {
        ++archived_files;
        // Where an archive is made by copying, the original is deleted afterwards. Remembering the
        // name lets the later "Deleted" line be recognised as the second half of the same step.
        server_side.insert(object);
    } else if (msg.starts_with("Moved (server-side)")) {
        ++archived_files;
    } else if (msg.starts_with("Copied") || msg.starts_with("Multi-thread Copied")) {
        ++copied_files;
        // The size in the log line is preferred; if the line has none, the source listing supplies
        // it. A file found in neither adds nothing to the total.
        if (line.size && *line.size > 0) {
            copied_bytes += static_cast<std::uint64_t>(*line.size);
        } else if (!line.size && sizes != nullptr) {
            if (const auto found = sizes->files.find(object); found != sizes->files.end()) copied_bytes += found->second;
        }
        if (msg.find("replaced existing") != std::string_view::npos) ++archived_files;
        // Counting goes on past the limit, but the names kept for verification stop there to bound
        // memory.
        if (copied.size() < max_copied_paths) copied.push_back(object);
    } else if (msg == "Deleted") {
        // A name removed from server_side was already counted as archived. For one file, a
        // server-side copy followed by "Deleted" gives one archived file and no deleted file.
        if (server_side.erase(object) == 0) ++deleted_files;
    }
}

// Compares the configuration rclone left behind with each known token. A new one goes into the
// configuration for the next call, replaces the value compared against so it is not saved twice,
// and is passed to save_token if that is set.
void refresh_tokens(std::string& config, std::vector<OAuthToken>& tokens, std::string_view config_after,
                    const SaveToken& save_token) {
    for (auto& token : tokens) {
        auto fresh = remotes::refreshed_token(config_after, token.remote, token.token);
        if (!fresh) continue;
        config = set_config_option(config, token.remote, "token", *fresh);
        token.token = *fresh;
        if (save_token) save_token(token.connection_id, *fresh);
    }
}

// Starts rclone with the current remotes. Once the process could be run, tokens are refreshed
// whether or not it succeeded, because rclone may have renewed one before failing, and a service
// may no longer accept the old one.
AppResult<rclone::Finished> Runner::call(std::vector<std::string> args,
                                         std::optional<std::chrono::steady_clock::duration> limit,
                                         const rclone::LineHandler& on_line) {
    rclone::Invocation invocation{std::move(args), remotes.env, remotes.config, umask};
    auto finished = engine.run(invocation, std::nullopt, cancel, limit, on_line);
    if (finished) refresh_tokens(remotes.config, tokens, finished->config, save_token);
    return finished;
}

// Has three outcomes: a listing, an empty optional when the call was cancelled, or an error.
// Callers must check the optional before using the listing.
AppResult<std::optional<guard::Listing>> Runner::list(std::string_view path, const std::vector<std::string>& extra,
                                                      bool missing_ok,
                                                      std::optional<std::chrono::steady_clock::duration> limit) {
    // The format "sp" with a tab prints the size and then the path of each file, the layout handed
    // to guard::Listing::parse.
    std::vector<std::string> args{"lsf", "-R", "--files-only", "--format", "sp", "--separator", "\t",
                                  "--fast-list", "--use-json-log", std::string(path)};
    append(args, extra);
    auto finished = call(std::move(args), limit, nullptr);
    if (!finished) return std::unexpected(finished.error());
    if (finished->cancelled) return std::optional<guard::Listing>();
    if (finished->success) return std::optional(guard::Listing::parse(util::utf8_lossy(finished->stdout_bytes)));
    if (missing_ok) {
        std::string joined;
        for (const auto& line : finished->lines) joined += (joined.empty() ? "" : " ") + line;
        const std::string lower = util::to_ascii_lower(joined);
        // rclone's backends word a missing folder differently, so the joined output is searched in
        // lower case for any of these phrases.
        const bool missing = std::ranges::any_of(
            std::initializer_list<std::string_view>{"directory not found", "not found", "doesn't exist",
                                                    "does not exist", "no such file"},
            [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
        // A missing folder becomes an empty listing, as it will simply be created. If the text
        // mentions a bucket, it stays an error, so a missing bucket is not taken for an empty
        // destination.
        if (missing && lower.find("bucket") == std::string::npos) return std::optional(guard::Listing{});
    }
    return std::unexpected(
        rclone::sync_error(finished->error_message(fmt::format("Listing {}", display_path(path)))));
}

// A failure, a timeout and an empty file all return an empty string, so the caller cannot tell
// them apart.
std::string Runner::read_head(std::string_view path) {
    auto finished = call({"cat", "--head", std::to_string(head_bytes), "--use-json-log", std::string(path)},
                         std::chrono::seconds(120), nullptr);
    if (!finished || !finished->success) return {};
    return std::move(finished->stdout_bytes);
}

// Deletes the archive folders under root whose names carry a stamp older than the allowed days.
// Trouble is logged and never returned, so it cannot change the result of the run.
void expire_archives(Runner& runner, std::string_view root, std::int64_t started_at) {
    // A local archive root that is not a folder fails to list: nothing to expire, and no process to start.
    std::error_code error;
    if (root.starts_with('/') && !std::filesystem::is_directory(std::filesystem::path(root), error)) return;
    auto listed = runner.call({"lsf", "--dirs-only", "--use-json-log", std::string(root)}, std::chrono::seconds(300),
                              nullptr);
    if (!listed) {
        logging::warn(log_target, "Could not expire old archives: {}", listed.error().display());
        return;
    }
    // A root that rclone cannot list, such as one that was never created, ends this without a
    // message.
    if (!listed->success) return;
    const std::int64_t cut_off = started_at - archive_days * 86'400;
    // Held in a variable because split_lines returns views into it.
    const std::string text = util::utf8_lossy(listed->stdout_bytes);
    for (const auto line : split_lines(text)) {
        const auto stamp = parse_stamp(line);
        // Folders whose names are not stamps are left alone, so anything else a user puts there
        // survives. A stamp exactly at the cut-off is kept too.
        if (!stamp || *stamp >= cut_off) continue;
        std::string_view name = line;
        while (name.ends_with('/')) name.remove_suffix(1);
        const std::string folder = remotes::join(root, name);
        auto removed = runner.call({"purge", "--use-json-log", folder}, std::chrono::seconds(3'600), nullptr);
        if (!removed) {
            logging::warn(log_target, "Could not expire old archives: {}", removed.error().display());
            // If rclone could not be run at all, the remaining folders are not tried. A purge that
            // ran but failed, below, only logs and lets the loop go on.
            return;
        }
        if (!removed->success)
            logging::warn(log_target, "{}", removed->error_message(fmt::format("Removing {}", folder)));
    }
}

std::vector<std::string> filter_args(const model::JobSpec& spec) {
    std::vector<std::string> out{"--filter", fmt::format("- /{}/**", archive_folder)};
    for (const auto& pattern : spec.exclude) {
        out.emplace_back("--filter");
        out.push_back(fmt::format("- {}", util::trim(pattern)));
    }
    if (!spec.include.empty()) {
        for (const auto& pattern : spec.include) {
            out.emplace_back("--filter");
            out.push_back(fmt::format("+ {}", util::trim(pattern)));
        }
        out.emplace_back("--filter");
        // Shuts out whatever no include matched. Without includes this rule must be absent, or
        // nothing would be copied.
        out.emplace_back("- **");
    }
    return out;
}

// Null stats leave the numbers at their defaults, for phases that have nothing to count yet.
Progress progress_of(std::optional<std::string> job_id, std::string run_id, std::string phase,
                     const rclone::Stats* stats) {
    Progress out;
    out.job_id = std::move(job_id);
    out.run_id = std::move(run_id);
    out.phase = std::move(phase);
    if (stats != nullptr) {
        out.bytes = stats->bytes;
        out.total_bytes = stats->total_bytes;
        out.transfers = stats->transfers;
        out.total_transfers = stats->total_transfers;
        out.speed = stats->speed;
    }
    return out;
}

std::string archive_stamp(std::int64_t seconds) { return util::compact_stamp(seconds, '_'); }

// Trailing slashes are removed first because rclone prints folders with one. A name that is not a
// stamp gives nothing.
std::optional<std::int64_t> parse_stamp(std::string_view name) {
    while (name.ends_with('/')) name.remove_suffix(1);
    return util::parse_compact_stamp(name, '_');
}

// Hides the internal names "src" and "dst" from messages: "src:/a/b" and "src:a/b" both show as
// "/a/b", and "dst:" shows as "/". Any other path comes back unchanged.
std::string display_path(std::string_view path) {
    for (const std::string_view remote : {std::string_view("src"), std::string_view("dst")}) {
        const std::string prefix = fmt::format("{}:", remote);
        if (!path.starts_with(prefix)) continue;
        std::string_view rest = path.substr(prefix.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return fmt::format("/{}", rest);
    }
    return std::string(path);
}

std::string read_local_head(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string out(head_bytes, '\0');
    ssize_t n = -1;
    // A signal can interrupt the read before any byte arrives, which is no failure, so it is tried
    // again.
    do {
        n = ::read(fd.get(), out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {};
    // A file shorter than the buffer leaves zero bytes at the end; cutting to the count read keeps
    // them out of the header check.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Replaces the value of an existing key in one section and leaves other sections alone. If the
// section or key is not there, nothing is added. Lines are joined again with plain line breaks,
// and the one at the very end is not restored.
std::string set_config_option(std::string_view config, std::string_view section, std::string_view key,
                              std::string_view value) {
    std::vector<std::string> lines;
    for (const auto line : split_lines(config)) lines.emplace_back(line);
    std::string current;
    for (auto& line : lines) {
        const std::string_view trimmed = util::trim(line);
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            current = std::string(trimmed.substr(1, trimmed.size() - 2));
            continue;
        }
        // Two remotes can both have a "token" line, so a key counts only under the section last
        // seen.
        if (current != section) continue;
        const auto eq = trimmed.find('=');
        if (eq != std::string_view::npos && util::trim(trimmed.substr(0, eq)) == key)
            line = fmt::format("{} = {}", key, value);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string plural(std::uint64_t count, std::string_view singular, std::string_view plural_word) {
    return fmt::format("{} {}", count, count == 1 ? singular : plural_word);
}

// Turns a folder listing into names sorted without regard to case, leaving out blank lines and the
// archive folder. The stable sort keeps names that differ only in case in the order they were
// listed.
std::vector<std::string> folder_names(std::string_view output) {
    std::vector<std::pair<std::string, std::string>> named;
    for (auto line : split_lines(output)) {
        while (line.ends_with('/')) line.remove_suffix(1);
        if (line.empty() || line == archive_folder) continue;
        named.emplace_back(text::lower(line), std::string(line));
    }
    std::ranges::stable_sort(named, {}, &std::pair<std::string, std::string>::first);
    std::vector<std::string> out;
    out.reserve(named.size());
    for (auto& [lower, name] : named) out.push_back(std::move(name));
    return out;
}

// Works out the number given to --max-delete, which makes rclone stop when a copy deletes far more
// than was planned.
std::uint64_t delete_limit(const model::GuardReport& report, const model::GuardReport* approved, Archiving archiving) {
    // A replaced file leaves the destination for the archive, so it is kept in the count even where a move is free.
    const auto counted = [archiving](const model::GuardReport& changes) {
        switch (archiving) {
            case Archiving::none:
                return changes.deleted_files;
            case Archiving::by_move:
                return changes.updated_files + changes.deleted_files;
            case Archiving::by_copy:
                // A deleted file counts twice here, a replaced one once. With 5 updated and 10
                // deleted files that is 5 + 20 = 25.
                return changes.updated_files + 2 * changes.deleted_files;
        }
        return changes.updated_files + 2 * changes.deleted_files;
    };
    std::uint64_t limit = counted(report);
    // Changes the user has approved may have been larger than those found now, so the higher count
    // applies.
    if (approved != nullptr) limit = std::max(limit, counted(*approved));
    // Leaves a tenth plus ten for files that change between the check and the copy: 25 becomes 25
    // + 2 + 10 = 37. Even with nothing to delete the limit is 10, not 0.
    return limit + limit / 10 + 10;
}

model::RunRecord record(const FolderRun& run, model::RunStatus status, std::string message) {
    auto out = model::RunRecord::create(run.run_id, run.job.id, run.job.spec.name, run.trigger, run.started_at, status,
                                        std::move(message));
    out.finished_at = model::now_seconds();
    out.target_id = run.target.id;
    return out;
}

// Each early return yields a finished record, so the caller gets a result whatever happens. Up to
// the guard's decision no planned change is written to the destination; only the repair of an
// earlier copy may touch it.
model::RunRecord run_job(const FolderRun& run) {
    // A folder that is not there, such as one on an unplugged drive, skips the run. Going on could
    // make a mirror take the source for empty and delete the destination.
    if (const auto place = run.job.spec.source.place())
        if (auto missing = missing_folder(*place)) return record(run, RunStatus::skipped, std::move(*missing));
    if (auto missing = missing_folder(run.target.destination)) return record(run, RunStatus::skipped, std::move(*missing));

    const bool mirror = run.target.mode == model::Mode::mirror;
    const std::string mode = mirror ? "sync" : "copy";
    const auto filters = filter_args(run.job.spec);
    // Object storage has no missing folders: a listing that says not found means a missing bucket.
    const bool destination_in_bucket = run.target.destination.kind() == model::PlaceKind::storage;

    report(run, "Scanning");
    const std::string destination_key = json::dump_compact(run.target.destination.to_json());
    if (!run.journal.empty()) {
        // Comes before the listings, so files left cut by an earlier run are dealt with before the
        // destination is compared. If that fails the run stops here instead of planning on top of
        // them.
        auto repaired = repair_interrupted_copy(run.runner, run.journal, run.destination, destination_key, std::nullopt);
        if (!repaired && run.runner.cancel && run.runner.cancel->is_cancelled())
            return record(run, RunStatus::cancelled, "Cancelled while scanning.");
        if (!repaired) return record(run, RunStatus::failed, repaired.error().display());
    }
    auto source_listing = run.runner.list(run.source, filters, false);
    if (!source_listing) return record(run, RunStatus::failed, source_listing.error().display());
    if (!*source_listing) return record(run, RunStatus::cancelled, "Cancelled while scanning.");
    // A destination known to be empty gets an empty listing without starting rclone.
    auto destination_listing = run.destination_empty || is_empty_local_folder(run.target.destination)
                                   ? AppResult<std::optional<guard::Listing>>(std::optional(guard::Listing{}))
                                   : run.runner.list(run.destination, filters, !destination_in_bucket);
    if (!destination_listing) return record(run, RunStatus::failed, destination_listing.error().display());
    if (!*destination_listing) return record(run, RunStatus::cancelled, "Cancelled while scanning.");
    // Both optionals were checked above, so neither dereference can fail. The references also stay
    // valid for the journal and the outcome further down.
    const guard::Listing& source = **source_listing;
    const guard::Listing& destination = **destination_listing;

    report(run, "Checking");
    // Must use the same mode, filters and --ignore-existing as the real copy below, or the guard
    // would judge changes other than those made. NOTICE is the level at which rclone reports what
    // a dry run skipped.
    std::vector<std::string> dry{mode, run.source, run.destination, "--dry-run", "--fast-list", "--use-json-log",
                                 "--log-level", "NOTICE"};
    append(dry, filters);
    if (run.target.skip_existing) dry.emplace_back("--ignore-existing");
    guard::Plan plan;
    std::mutex plan_mutex;
    const rclone::LineHandler plan_line = [&](const rclone::LogLine& line) {
        // The lock allows for log lines that arrive on more than one thread.
        std::lock_guard lock(plan_mutex);
        plan.record(line);
    };
    auto checked = run.runner.call(std::move(dry), std::nullopt, plan_line);
    if (!checked) return record(run, RunStatus::failed, checked.error().display());
    if (checked->cancelled) return record(run, RunStatus::cancelled, "Cancelled while checking.");
    if (!checked->success) return record(run, RunStatus::failed, checked->error_message("Checking changes"));

    std::vector<guard::ContentSample> samples;
    for (const auto& path : guard::pick_samples(plan, destination)) {
        if (run.runner.cancel && run.runner.cancel->is_cancelled())
            return record(run, RunStatus::cancelled, "Cancelled while checking.");
        // A local file is opened directly, which saves starting a process for each sample.
        const std::string head = is_local_source(run.job.spec)
                                     ? read_local_head(std::filesystem::path(run.source) / path)
                                     : run.runner.read_head(remotes::join(run.source, path));
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        samples.push_back(guard::ContentSample{path, guard::inspect_header(path, bytes)});
    }

    guard::Inputs inputs{run.last_source_bytes, plan, source, destination, run.job.spec.guard, samples, mirror};
    auto report_of_guard = guard::analyze(inputs);
    // An approved report lets the same run through although the guard still says blocked. Without
    // one, the record carries the report so the user can review it.
    if (report_of_guard.blocked && run.approved == nullptr) {
        auto out = record(run, RunStatus::blocked,
                          "Stopped before writing anything: the planned changes look like ransomware or a mass "
                          "deletion. Review them, then continue only if they are yours.");
        out.guard = std::move(report_of_guard);
        return out;
    }
    // Folders a copy made before, as open as the mask made them, close before new files arrive in them.
    const auto folders = run.keep_modes ? folder_modes::folders_of(source) : std::vector<std::string>{};
    const auto match_folders = [&] {
        if (run.keep_modes) folder_modes::match(run.source, run.destination, folders);
    };
    // Runs before the early return below, so folder modes are matched even when no file needs
    // copying.
    match_folders();
    if (plan.copies.empty() && plan.deletes.empty()) {
        auto out = record(run, RunStatus::completed, "Nothing to copy: the destination already matches.");
        out.guard = std::move(report_of_guard);
        return out;
    }

    const std::string stamp = archive_stamp(run.started_at);
    const std::string archive_root = remotes::join(run.destination, archive_folder);
    // No archive is needed if files are only added, or if the bucket keeps old versions itself.
    const bool archive =
        report_of_guard.updated_files + report_of_guard.deleted_files != 0 && !(destination_in_bucket && run.versioned);

    std::vector<std::string> copy{mode, run.source, run.destination};
    append(copy, filters);
    // INFO is needed for the "Copied" and "Deleted" lines that Outcome::record counts, and for the
    // stats line every two seconds that drives the progress display.
    append(copy, {"--use-json-log", "--log-level", "INFO", "--stats", "2s", "--stats-log-level", "INFO", "--fast-list",
                  "--retries", "3", "--low-level-retries", "10"});
    if (run.target.skip_existing) copy.emplace_back("--ignore-existing");
    if (run.keep_modes) append(copy, keep_modes_args());
    if (archive) {
        // The archive lies inside the destination. rclone accepts that because the first filter
        // rule excludes the folder, which also keeps a mirror from deleting it.
        copy.emplace_back("--backup-dir");
        copy.push_back(remotes::join(archive_root, stamp));
    }
    // A plain copy deletes nothing at the destination, so only a mirror gets a limit.
    if (mirror) {
        copy.emplace_back("--max-delete");
        const auto archiving = !archive                 ? Archiving::none
                               : destination_in_bucket ? Archiving::by_copy
                                                       : Archiving::by_move;
        copy.push_back(std::to_string(delete_limit(report_of_guard, run.approved, archiving)));
    }
    // Zero means no limit, so the option is left out.
    if (run.target.bandwidth_kib != 0) {
        copy.emplace_back("--bwlimit");
        copy.push_back(fmt::format("{}k", run.target.bandwidth_kib));
    }

    std::optional<CopyJournal> journal;
    if (!run.journal.empty()) {
        // Begun before rclone writes anything, so a crash at any later point leaves a record of
        // what was planned. If it cannot be written, the copy does not start.
        auto begun = CopyJournal::begin(run.journal, destination_key,
                                        archive ? std::optional(remotes::join(archive_root, stamp)) : std::nullopt, plan,
                                        destination);
        if (!begun) return record(run, RunStatus::failed, begun.error().display());
        journal.emplace(std::move(*begun));
    }

    report(run, "Copying");
    Outcome outcome;
    // Points into the source listing, which lives until the function returns.
    outcome.sizes = &source;
    std::mutex outcome_mutex;
    const rclone::LineHandler copy_line = [&](const rclone::LogLine& line) {
        // Stats lines only update the display, so they return before the lock is taken.
        if (line.stats) {
            auto progress = phase(run, "Copying");
            progress.bytes = line.stats->bytes;
            progress.total_bytes = line.stats->total_bytes;
            progress.transfers = line.stats->transfers;
            progress.total_transfers = line.stats->total_transfers;
            progress.speed = line.stats->speed;
            if (run.on_progress) run.on_progress(progress);
            return;
        }
        std::lock_guard lock(outcome_mutex);
        outcome.record(line);
        // Marks the file as done under the same lock as the counts, so two log lines cannot write
        // to the journal at once.
        if (journal && line.object && is_file_copied(line.msg)) journal->finished(*line.object);
    };
    auto copied = run.runner.call(std::move(copy), std::nullopt, copy_line);
    // Done again for folders the copy has just created, and also after a failed or cancelled copy,
    // which may have made some.
    if (copied) match_folders();
    if (journal) {
        // Destroys the journal object before its file is removed or read by the repair.
        journal.reset();
        if (copied && copied->success) {
            std::error_code ignored;
            std::filesystem::remove(run.journal, ignored);
        } else {
            // Covers a failure, a cancel and a process that could not be run. This is why the
            // error check on copied waits until after this block.
            repair_after(run, destination_key);
        }
    }
    if (!copied) return record(run, RunStatus::failed, copied.error().display());

    auto out = record(run, RunStatus::completed, "");
    // Filled in before the cancelled and failed returns, so a copy that stopped halfway still
    // reports what it did.
    out.copied_files = outcome.copied_files;
    out.copied_bytes = outcome.copied_bytes;
    out.archived_files = outcome.archived_files;
    out.deleted_files = outcome.deleted_files;
    out.errors = copied->lines.size();
    out.guard = std::move(report_of_guard);
    // Tested before success, so a copy the user stopped is reported as cancelled and not as
    // failed.
    if (copied->cancelled) {
        out.status = RunStatus::cancelled;
        out.message = fmt::format("Cancelled after copying {}. Files already copied stay at the destination.",
                                  plural(outcome.copied_files, "file", "files"));
        return out;
    }
    if (!copied->success) {
        out.status = RunStatus::failed;
        out.message = copied->error_message("Copying");
        return out;
    }

    std::vector<std::string> sentences{fmt::format("Copied {} ({}).", plural(outcome.copied_files, "file", "files"),
                                                   s3::client::format_size(outcome.copied_bytes))};
    if (outcome.archived_files != 0 || outcome.deleted_files != 0) {
        if (archive)
            sentences.push_back(fmt::format("{} replaced or deleted file(s) kept in {}/{} for {} days.",
                                            outcome.archived_files, archive_folder, stamp, archive_days));
        else if (destination_in_bucket)
            sentences.push_back(fmt::format("{} replaced or deleted file(s) kept as old versions in the bucket.",
                                            outcome.archived_files + outcome.deleted_files));
    }

    // The files have already been copied, so a mismatch or a check that could not run lowers the
    // result to a warning, never to a failure.
    if (!outcome.copied.empty()) {
        report(run, "Verifying");
        auto mismatches = verify(run.runner, run.source, run.destination, outcome.copied, run.hashes);
        if (!mismatches) {
            out.status = RunStatus::warning;
            sentences.push_back(fmt::format("Could not verify the copy: {}", mismatches.error().display()));
        } else if (*mismatches > 0) {
            out.verify_mismatches = *mismatches;
            out.status = RunStatus::warning;
            sentences.push_back(fmt::format("{} did not match after copying; they will be copied again next run.",
                                            plural(*mismatches, "file", "files")));
        } else {
            sentences.emplace_back("Verified.");
        }
    }

    // Reached only after a successful copy. Old archives therefore stay when a run fails, is
    // cancelled or finds nothing to copy.
    if (!(destination_in_bucket && run.versioned) && !run.no_archive)
        expire_archives(run.runner, archive_root, run.started_at);

    for (std::size_t i = 0; i < sentences.size(); ++i) out.message += (i == 0 ? "" : " ") + sentences[i];
    return out;
}

// Has rclone compare just the copied files and returns how many did not match. An error means that
// the check itself could not be completed.
AppResult<std::uint64_t> verify(Runner& runner, std::string_view source, std::string_view destination,
                                const std::vector<std::string>& copied, bool hashes) {
    std::string list;
    for (std::size_t i = 0; i < copied.size(); ++i) list += (i == 0 ? "" : "\n") + copied[i];
    // The handle stays in scope until the call below has ended, because rclone reads the list from
    // this file.
    auto file = runner.engine.private_file("verify-", list);
    if (!file) return std::unexpected(file.error());
    // Raw: the plain form would skip names that begin with "#" or ";" and trim blanks.
    std::vector<std::string> args{"check",          std::string(source), std::string(destination),
                                  "--one-way",      "--files-from-raw",  file->path().string(),
                                  "--use-json-log", "--log-level",       "NOTICE"};
    // Where hashes cannot be compared, equal sizes are enough, so a change that keeps the size
    // goes unnoticed.
    if (!hashes) args.emplace_back("--size-only");
    std::uint64_t count = 0;
    std::mutex count_mutex;
    const rclone::LineHandler count_line = [&](const rclone::LogLine& line) {
        // Only errors that name a file are counted; rclone's closing summary has no object and
        // would add one too many.
        if (!line.is_error() || !line.object) return;
        std::lock_guard lock(count_mutex);
        ++count;
    };
    auto checked = runner.call(std::move(args), std::nullopt, count_line);
    if (!checked) return std::unexpected(checked.error());
    // rclone also exits with a failure when files differ, so a failure with a count above zero is
    // a normal answer. A failure with no file named is a real error.
    if (checked->success || count > 0) return count;
    return std::unexpected(rclone::sync_error(checked->error_message("Verification")));
}

}  // namespace syncjobs::runner
