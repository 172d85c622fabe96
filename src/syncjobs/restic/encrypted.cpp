/*
 * Drives the encrypted backup engine for plans and restores, and turns what it prints into run
 * records. run_encrypted opens the repository and sends run_backup to the blocking pool, which
 * saves a snapshot, judges its changes, removes old snapshots and checks the repository, in that
 * order; a blocked run ends before anything is removed. restore waits for the repository's turn
 * and a run slot, then has restore_snapshot fill a hidden folder whose entries lift moves into the
 * target. The hidden folder's name and its lock are what tie restore_snapshot to
 * clear_unfinished_restores.
 */
#include "syncjobs/restic/encrypted.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <expected>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/rows.hpp"
#include "syncjobs/rclone/guard.hpp"
#include "syncjobs/restic/repositories.hpp"
#include "syncjobs/rclone/runner.hpp"
#include "syncjobs/rclone/samples.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/runs/turns.hpp"
#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

using model::RunStatus;
using Clock = std::chrono::steady_clock;

constexpr std::string_view restic_log = "kel_data_lib::syncjobs::restic";
constexpr std::string_view encrypted_log = "kel_data_lib::syncjobs::encrypted";
constexpr std::string_view restore_cancelled = "Restore cancelled. Files already restored are kept.";
// restore_snapshot creates folders with this prefix and clear_unfinished_restores recognises them
// by it; after a change, folders left under the former prefix would count as the user's own files.
constexpr std::string_view restore_folder_prefix = ".kel-restore-";

// A restore holds its hidden folder locked while it fills it, so a later restore never clears it.
util::UniqueFd lock_folder(const std::filesystem::path& folder, int how) {
    // O_NOFOLLOW together with O_DIRECTORY refuses a link that stands where the folder should be,
    // so neither the lock nor what is decided by it reaches another folder.
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The lock belongs to the open descriptor: it lasts as long as the returned value lives, and
    // the system drops it when the process dies. An empty result means that opening or locking
    // failed, without saying which.
    if (fd && ::flock(fd.get(), how) != 0) return util::UniqueFd();
    return fd;
}

runner::Progress phase(const RunContext& context, std::string name) {
    runner::Progress out;
    out.job_id = context.job.id;
    out.run_id = context.run_id;
    out.phase = std::move(name);
    return out;
}

// Older engines name a new snapshot by its short id; the record keeps the full one.
std::string full_snapshot_id(const restic::Repo& repo, const std::string& id) {
    // A full id is a SHA-256 in hex, 64 characters, and needs no query.
    if (id.size() >= 64) return id;
    auto listed = repo.quick({"snapshots", "--json", "--no-lock", id}, std::chrono::seconds(300));
    if (!listed || !listed->success) return id;
    auto snapshots = restic::read_snapshots(listed->stdout_text);
    // Only a single snapshot that begins with the given id is accepted. In every other case, a
    // failed query included, the short id is kept, so a saved backup never fails over its name.
    if (!snapshots || snapshots->size() != 1 || !(*snapshots)[0].id.starts_with(id)) return id;
    return (*snapshots)[0].id;
}

// Locks of engines that no longer run (a run cut off by a kill) would hold up every step.
void clear_stale_locks(const restic::Repo& repo) {
    // Plain "unlock" removes only locks that the engine judges stale, so a run at work elsewhere
    // keeps its own. A failure is at most logged, because the step that follows reports a lock
    // that still stands.
    if (auto unlocked = repo.quick({"unlock"}, std::chrono::seconds(120)); unlocked && !unlocked->success)
        logging::info(restic_log, "{}", unlocked->error_message("Clearing stale locks"));
}

// Why a snapshot that the engine closed with "incomplete" misses something.
std::string incomplete_sentence(const restic::Output& output) {
    // The most exact reason wins: a file the engine named, then an error without a reason, then
    // the last error line if there is one.
    if (output.file_error)
        return fmt::format("Some files could not be read and are missing from this snapshot (for example {}).",
                           *output.file_error);
    // The engine names no file and no reason: claiming unreadable files would send the user the wrong way.
    if (output.unexplained_item)
        return fmt::format("The snapshot may be incomplete: the encrypted backup engine reported an error{} without "
                           "saying why.",
                           output.unexplained_item->empty() ? std::string() : " at " + *output.unexplained_item);
    return fmt::format("Some files could not be read and are missing from this snapshot{}.",
                       output.errors.empty() ? std::string() : fmt::format(" (for example {})", output.errors.back()));
}

std::vector<guard::ContentSample> samples_of(const std::vector<std::string>& paths) {
    std::vector<guard::ContentSample> out;
    for (const auto& path : paths) {
        // Only the start of each file is read, which is enough to inspect its header and keeps the
        // check short for large files.
        const std::string head = runner::read_local_head(path);
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        out.push_back(guard::ContentSample{path, guard::inspect_header(path, bytes)});
    }
    return out;
}

std::string joined(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& sentence : sentences) {
        if (!out.empty()) out.push_back(' ');
        out += sentence;
    }
    return out;
}

// "finished verifying 2 files in /target": the count of files a restore checked.
std::optional<std::uint64_t> verified_files(std::string_view line) {
    constexpr std::string_view marker = "finished verifying ";
    const auto at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + marker.size());
    std::uint64_t count = 0;
    // from_chars stops at the first character that is no digit, so "finished verifying 2 files"
    // gives 2. No digits at all, or a number too large for 64 bits, gives nothing.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return count;
}

struct Tree {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

Tree measure(const std::filesystem::path& folder) {
    Tree out;
    std::error_code error;
    // A restored root can be a single file, which a directory iterator would refuse.
    if (std::filesystem::is_regular_file(folder, error)) return Tree{1, std::filesystem::file_size(folder, error)};
    // A folder that does not exist fails to open and gives zero files; an error on the way ends
    // the walk with what was counted so far.
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        ++out.files;
        out.bytes += it->file_size(error);
    }
    return out;
}

// Restored entries that found their name taken in the target, and the folder they stay in.
struct Left {
    std::vector<std::string> names;
    std::filesystem::path folder;
};

// The restored root's entries move up into the target, never over an entry that appeared there meanwhile: those
// stay in the work folder, which goes when nothing stayed. A failure is the system's text.
std::expected<Left, std::string> lift(const std::filesystem::path& work,
                                       const std::filesystem::path& root, const std::filesystem::path& target) {
    // Takes the number by value, so errno is read at the call, before building the message can
    // change it.
    const auto failure = [](int number) {
        return std::unexpected(std::error_code(number, std::generic_category()).message());
    };
    std::error_code error;
    // The root must be a relative path: joining an absolute one would drop the work folder and
    // point at the real file system.
    const auto from = root.empty() ? work : work / root;
    std::vector<std::string> names;
    std::filesystem::path folder = from;
    // A root that names a single file arrives as that file.
    if (std::filesystem::is_regular_file(from, error)) {
        folder = from.parent_path();
        names.push_back(from.filename().string());
    } else if (std::filesystem::is_directory(from, error)) {
        // The names are gathered before the first move, because a directory that changes during
        // the walk may show entries twice or not at all.
        for (std::filesystem::directory_iterator it(from, error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        if (error) return std::unexpected(error.message());
    }
    Left left{.names = {}, .folder = folder};
    if (!names.empty()) {
        // The target may be a link, since the user chose it, while the folder inside the work
        // folder may not. Both stay open during the moves, so the renames keep to these two
        // directories even if a path is renamed meanwhile.
        const util::UniqueFd into(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!into) return failure(errno);
        const util::UniqueFd out_of(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out_of) return failure(errno);
        for (const auto& name : names) {
            if (util::rename_no_replace(out_of.get(), name.c_str(), into.get(), name.c_str()) == 0) continue;
            // These two codes mean that the name is taken, and the entry stays where it is. Any
            // other code ends the moves, and entries already moved remain in the target.
            if (errno != EEXIST && errno != ENOTEMPTY) return failure(errno);
            left.names.push_back(name);
        }
    }
    // The entries have arrived by now, so trouble with removing the emptied folder is not
    // reported.
    if (left.names.empty()) std::filesystem::remove_all(work, error);
    return left;
}

struct Restored {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // The names already in the target when the restored entries moved in, and where those restored ones stay.
    std::vector<std::string> kept;
    // Filled together with kept, and empty when every entry found its name free.
    std::string kept_in;
};

// The engine fails with its general exit code for a snapshot id it does not know, so after a failure that has
// no reason of its own the repository's list says whether the snapshot is still there.
bool snapshot_gone(const restic::Repo& repo, std::string_view id, const restic::Output& failed) {
    // Without an exit code the engine was stopped, and the three codes named here carry a reason
    // of their own, so the repository is not asked again.
    if (!failed.code || *failed.code == restic::exit_no_repository || *failed.code == restic::exit_locked ||
        *failed.code == restic::exit_wrong_key)
        return false;
    auto listed = repo.snapshots(std::nullopt);
    // A list that cannot be read answers false: the snapshot is called gone only when the
    // repository was read and does not hold it. The comparison is by prefix because the id may be
    // a short one.
    return listed && std::ranges::none_of(*listed, [id](const restic::Snapshot& kept) { return kept.id.starts_with(id); });
}

AppResult<Restored> restore_snapshot(const encrypted::SnapshotRestore& task,
                                     const std::function<void(const runner::Progress&)>& on_progress) {
    const std::filesystem::path target = task.target;
    // Restored into a hidden folder and moved into the target only once verified, so a restore cut short
    // leaves no partial file under a real name. The engine restores a root with its whole path.
    const std::filesystem::path work = target / (std::string(restore_folder_prefix) + util::random_alnum(6));
    // Mode 0700 keeps the decrypted files from other users while they lie here. mkdir also fails
    // on an existing name, so two restores never share a work folder.
    if (::mkdir(work.c_str(), 0700) != 0) {
        // The restore may have waited long for its turn, and the folder chosen may have gone meanwhile.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::unexpected(AppError::sync(
                fmt::format("The folder to restore into, {}, is no longer there; choose a folder and restore again.",
                            util::utf8_lossy(task.target))));
        return std::unexpected(AppError::from_errno(errno));
    }
    // Held until this function returns, which covers the engine's work as well as the move into
    // the target.
    const util::UniqueFd held = lock_folder(work, LOCK_EX);
    std::filesystem::path inner;
    std::vector<std::string> args{"restore", task.snapshot_id};
    if (task.root) {
        const std::string root = restic::snapshot_path(*task.root);
        // A root "/home/a/docs" arrives as "home/a/docs" below the work folder, and this relative
        // form is what finds it again when measuring and moving.
        inner = std::filesystem::path(root).relative_path();
        // The include option takes a pattern, so characters such as "*" in a real file name must
        // be escaped to stand for themselves.
        args.insert(args.end(), {"--include", restic::escape_pattern(root)});
    }
    // --verify makes the engine read the restored files back before it reports success, and the
    // move into the target relies on that. With --no-lock the restore leaves no lock in the
    // repository, so it depends on the turn that restore takes.
    args.insert(args.end(), {"--target", util::utf8_lossy(work.string()), "--json", "--verify", "--no-lock"});

    std::optional<std::uint64_t> verified;
    std::optional<Restored> summary;
    const restic::JsonHandler on_json = [&](const json::Value& value) {
        if (!value.is_object() || !value.contains("message_type")) return;
        const auto& type = value["message_type"];
        if (type == "status") {
            runner::Progress progress;
            progress.run_id = task.record.id;
            progress.phase = "Restoring";
            progress.bytes = restic::count_of(value, "bytes_restored");
            progress.total_bytes = restic::count_of(value, "total_bytes");
            progress.transfers = restic::count_of(value, "files_restored");
            progress.total_transfers = restic::count_of(value, "total_files");
            on_progress(progress);
        } else if (type == "summary") {
            // Engines that print no such summary leave it unset, and the counts are then worked
            // out after the move.
            summary = Restored{restic::count_of(value, "files_restored"), restic::count_of(value, "bytes_restored")};
        }
    };
    // The text lines are read for the verified count as well.
    auto command_output = task.repo.run(args, std::nullopt, task.cancel, true, on_json);
    if (!command_output || !command_output->success) {
        // What was restored stays in the hidden folder; an empty one goes.
        const bool kept = measure(work).files != 0;
        if (!kept) {
            std::error_code ignored;
            std::filesystem::remove_all(work, ignored);
        }
        if (!command_output) return std::unexpected(command_output.error());
        std::string reason;
        // A cancellation comes first because it explains the failure by itself; the question about
        // the snapshot costs another query and is asked only when needed.
        if (command_output->cancelled)
            reason = kept ? "Restore cancelled." : restore_cancelled;
        else if (snapshot_gone(task.repo, task.snapshot_id, *command_output))
            reason = fmt::format("Snapshot {} no longer exists in this encrypted backup; old snapshots are removed past "
                                 "the retention policy. Choose another snapshot.",
                                 encrypted::short_id(task.snapshot_id));
        else
            reason = command_output->error_message("Restoring");
        if (kept)
            reason += fmt::format("{} Files already restored are kept in {}, until the next restore into this folder.",
                                  reason.ends_with('.') ? "" : ".", util::utf8_lossy(work.string()));
        return std::unexpected(AppError::sync(std::move(reason)));
    }
    // Measured before the move, which empties the work folder or removes it.
    const Tree tree = measure(work / inner);
    auto moved = lift(work, inner, target);
    if (!moved) return std::unexpected(AppError::sync(fmt::format("Restoring failed: {}", moved.error())));
    // Goes through the output line by line and the last count found wins. A last line without a
    // newline is read too, after which rest is empty and the loop ends.
    for (std::string_view rest = command_output->stdout_text; !rest.empty();) {
        const auto end = rest.find('\n');
        if (auto count = verified_files(rest.substr(0, end))) verified = count;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The engine's summary is preferred. Without one, a line saying 2 files beside a measured 3
    // files and 4,096 bytes gives 2 files and 4,096 bytes; without the line both numbers are the
    // measured ones.
    Restored out = summary.value_or(Restored{verified.value_or(tree.files), tree.bytes});
    if (!moved->names.empty()) {
        out.kept = std::move(moved->names);
        out.kept_in = util::utf8_lossy(moved->folder.string());
    }
    return out;
}

// " a.txt was already in the folder and is kept; ...", naming at most five.
std::string kept_sentence(const Restored& restored) {
    constexpr std::size_t named = 5;
    std::string names;
    for (std::size_t i = 0; i < restored.kept.size() && i < named; ++i)
        names += (i == 0 ? "" : ", ") + util::utf8_lossy(restored.kept[i]);
    // Seven names give the first five and then "and 2 more".
    if (restored.kept.size() > named) names += fmt::format(" and {} more", restored.kept.size() - named);
    if (restored.kept.size() == 1)
        return fmt::format(" {} was already in the folder and is kept; the restored one is in {}, until the next "
                           "restore into this folder.",
                           names, restored.kept_in);
    return fmt::format(" {} were already in the folder and are kept; the restored ones are in {}, until the next "
                       "restore into this folder.",
                       names, restored.kept_in);
}

asio::awaitable<void> keep_record(std::shared_ptr<SyncService> service, model::RunRecord record) {
    // The service and the record come by value, so both stay alive while this waits for the store.
    auto store = co_await service->store.write();
    auto step = [&](store::SyncData& data) { return store::record_run(data, record); };
    // The restore is over either way; a record that cannot be saved must not keep the caller from
    // ending the run and telling the user.
    static_cast<void>(store->change(step));
}

}  // namespace

asio::awaitable<model::RunRecord> run_encrypted(std::string folder, RunContext& context, bool guard) {
    auto opening = open_repository(context.wiring, context.service, context.target.destination, context.job.spec.name, true);
    auto opened = co_await std::move(opening);
    if (!opened) co_return context.failure(opened.error().display());
    std::string host;
    {
        // The inner scope gives the store back before the backup starts, which may run for hours
        // and would otherwise hold up every change to the plans.
        auto store = co_await context.service->store.read();
        host = host_name(store->error() ? std::nullopt : std::optional(store->data().reporting));
    }
    // There is no state before the first run, and then no earlier size to compare with.
    const auto* state = context.job.state(context.target.id);
    const encrypted::BackupRun run{.context = context,
                                   .repo = opened->repo,
                                   .folder = std::move(folder),
                                   .host = std::move(host),
                                   .previous_source_bytes = state != nullptr ? state->last_source_bytes : std::nullopt,
                                   .guard = guard,
                                   .clear_locks = opened->may_hold_locks};
    // The work gets only a pointer. The inputs live in this coroutine's frame, which stays until
    // the awaited work is done, so the await must not be dropped.
    const encrypted::BackupRun* inputs = &run;
    auto work = [inputs] { return encrypted::run_backup(*inputs); };
    co_return co_await context.wiring.runtime.blocking(work);
}

asio::awaitable<model::RunRecord> encrypt_source_folder(RunContext& context) {
    const auto* local = std::get_if<model::LocalFolder>(&context.job.spec.source.what);
    // Only a plain local folder can be handed to the engine as it is; other kinds of source end in
    // a failure record before a repository is opened.
    if (local == nullptr) co_return context.failure("This source has no folder to copy.");
    auto task = run_encrypted(local->path, context, true);
    co_return co_await std::move(task);
}

namespace encrypted {

model::RunRecord run_backup(const BackupRun& run) {
    const auto started = Clock::now();
    RunContext& context = run.context;
    const auto& target = context.target;
    // With an error code the test does not throw, so a folder that cannot be looked at counts as
    // missing. The run is skipped, not failed, and nothing in the repository is touched.
    std::error_code missing;
    if (!std::filesystem::is_directory(run.folder, missing))
        return context.record(RunStatus::skipped,
                              fmt::format("Folder {} is not available. If it is on a USB or external drive, connect the "
                                          "drive; the plan runs again at its next time.",
                                          run.folder));
    context.report(phase(context, "Scanning"));

    // Comes before the backup, which is the first step that a leftover lock could stop.
    if (run.clear_locks) clear_stale_locks(run.repo);

    // Marks the snapshot as belonging to this plan and destination. The clean-up below selects by
    // the same tag, so snapshots of other plans in the repository are left alone.
    const std::string tag = target_tag(context.job.id, target.id);
    // Values joined to their options: a host name or pattern that begins with "-" stays a value.
    std::vector<std::string> args{"backup", "--json", "-v", "--host=" + run.host, "--tag", "kel-data", "--tag", tag};
    for (const auto& pattern : context.job.spec.exclude)
        args.push_back("--exclude=" + std::string(util::trim(pattern)));
    // Zero means no limit, so the option is left out.
    if (target.bandwidth_kib != 0) {
        args.emplace_back("--limit-upload");
        args.push_back(std::to_string(target.bandwidth_kib));
    }
    args.push_back(run.folder);

    restic::BackupTally tally;
    // Set five seconds back so that the first count is reported at once; after that at least 900
    // ms pass between two reports.
    auto last_report = Clock::now() - std::chrono::seconds(5);
    const restic::JsonHandler on_json = [&](const json::Value& value) {
        // The tally comes first in the condition because it must see every message. With the time
        // test in front, messages within the 900 ms would be lost, among them file names that the
        // guard needs.
        if (!tally.record(value) || Clock::now() - last_report < std::chrono::milliseconds(900)) return;
        last_report = Clock::now();
        runner::Progress progress = phase(context, "Copying");
        progress.bytes = tally.bytes_done;
        progress.total_bytes = tally.total_bytes;
        progress.transfers = tally.files_done;
        progress.total_transfers = tally.total_files;
        context.report(progress);
    };
    auto backed_up = run.repo.run(args, std::nullopt, context.cancel, false, on_json);
    if (!backed_up) return context.record(RunStatus::failed, backed_up.error().display());
    if (backed_up->cancelled) return context.record(RunStatus::cancelled, "Cancelled. Earlier snapshots are unchanged.");
    const bool incomplete = backed_up->code == restic::exit_incomplete;
    const auto snapshot = tally.snapshot_id();
    // An id alone is not enough, nor is success alone: a record without a snapshot id could not be
    // restored from. The incomplete code passes, because the engine saved a snapshot even though
    // files are missing.
    if (!snapshot || !(backed_up->success || incomplete))
        return context.record(RunStatus::failed, backed_up->error_message("Backing up"));

    const std::uint64_t files_new = tally.summary_u64("files_new").value_or(0);
    const std::uint64_t files_changed = tally.summary_u64("files_changed").value_or(0);
    const std::uint64_t data_added = tally.summary_u64("data_added").value_or(0);
    // The snapshot exists from here on, so later trouble lowers the status to warning or blocked
    // and never to failed.
    auto record = context.record(RunStatus::completed, "");
    record.snapshot_id = *snapshot;
    record.copied_files = files_new + files_changed;
    // Counts data new to the repository, which can be far less than the size of the files: ten
    // copies of one new file add about as much as one.
    record.copied_bytes = data_added;
    record.errors = backed_up->errors.size();
    std::vector<std::string> sentences{
        fmt::format("Snapshot {} saved: {} new and {} changed ({} of new data after deduplication and compression).",
                    short_id(*snapshot), runner::plural(files_new, "file", "files"),
                    runner::plural(files_changed, "file", "files"), s3::client::format_size(data_added))};

    // The samples are read from the files on disk, after the snapshot, and only when the guard is
    // on.
    const auto samples = run.guard ? samples_of(guard::pick_snapshot_samples(tally.new_files, tally.modified_files))
                                   : std::vector<guard::ContentSample>{};
    record.guard = guard::analyze_snapshot(guard::SnapshotInputs{
        .previous_source_bytes = run.previous_source_bytes,
        .new_files = tally.new_files,
        .changed_files = tally.modified_files,
        .settings = context.job.spec.guard,
        .samples = samples,
        .files_new = files_new,
        .files_changed = files_changed,
        .files_unchanged = tally.summary_u64("files_unmodified").value_or(0),
        .bytes_processed = tally.summary_u64("total_bytes_processed").value_or(0)});
    // The analysis is recorded in any case, but it stops the run only with the guard on, and not
    // when the run was started by an approval.
    const bool blocked = run.guard && record.guard->blocked && context.trigger != model::Trigger::approved;

    // Stands before the blocked case so that a blocked run still tells about missing files,
    // although its status is then overwritten.
    if (incomplete) {
        record.status = RunStatus::warning;
        sentences.push_back(incomplete_sentence(*backed_up));
    }
    // Both ways out end here. It captures by reference, so it joins the sentences and reads the
    // status as they are when it is called.
    const auto finish = [&] {
        record.snapshot_id = full_snapshot_id(run.repo, *record.snapshot_id);
        record.message = joined(sentences);
        logging::info(encrypted_log, "Encrypted backup of {} took {:.1f} s", run.folder,
                      std::chrono::duration<double>(Clock::now() - started).count());
        return record;
    };
    // Ends before the clean-up: the new snapshot may hold damaged files, and counting it towards
    // the retention could push out the last good one.
    if (blocked) {
        record.status = RunStatus::blocked;
        sentences.emplace_back(
            "The changes look like ransomware or a mass rewrite. Older snapshots are kept, and removing old snapshots "
            "is paused until you review this run.");
        return finish();
    }

    context.report(phase(context, "Cleaning up"));
    // Retention is applied to each pair of host and paths by itself, so after a plan's folder
    // changes, the snapshots of the former folder are not pushed out by the new ones. --prune then
    // deletes the data that no snapshot needs any more.
    std::vector<std::string> forget{"forget", "--json", "--tag", tag, "--group-by", "host,paths", "--prune"};
    for (auto& arg : restic::retention_args(target.retention)) forget.push_back(std::move(arg));
    // At most 21,600 s, six hours. Whatever comes of it, the check below still runs.
    auto cleaned = run.repo.run(forget, std::chrono::seconds(21'600), context.cancel, true, nullptr);
    if (!cleaned) {
        record.status = RunStatus::warning;
        sentences.push_back(fmt::format("Old snapshots were not removed: {}", cleaned.error().display()));
    } else if (cleaned->success) {
        record.deleted_files = restic::removed_snapshots(cleaned->stdout_text);
        // The kept list names the new snapshot in full, which older engines' summaries do not.
        if (auto kept = restic::kept_snapshot_id(cleaned->stdout_text, *snapshot)) record.snapshot_id = std::move(*kept);
        if (record.deleted_files != 0)
            sentences.push_back(fmt::format("Removed {} past the retention policy.",
                                            runner::plural(record.deleted_files, "old snapshot", "old snapshots")));
    } else if (cleaned->cancelled) {
        sentences.emplace_back("Clean-up was cancelled; it runs again next time.");
    } else {
        record.status = RunStatus::warning;
        const std::string reason = cleaned->error_message("Clean-up");
        // Object Lock explains a refusal by the storage; a lock held elsewhere, a kill or the time limit is its own reason.
        if (cleaned->code && cleaned->code != restic::exit_locked)
            sentences.push_back(fmt::format("Old snapshots were not removed ({}). With Object Lock or a key without "
                                            "delete rights this is expected; storage keeps growing until they are "
                                            "removed.",
                                            reason));
        else
            sentences.push_back(fmt::format("{}{} Old snapshots stay until a later run removes them.", reason,
                                            reason.ends_with('.') ? "" : "."));
        // A clean-up stopped halfway leaves its exclusive lock behind, and the check would take it for another run.
        if (!cleaned->code) clear_stale_locks(run.repo);
    }

    context.report(phase(context, "Verifying"));
    // At most 10,800 s, three hours. Plain "check" tests the structure of the repository and does
    // not read all stored file data back.
    auto checked = run.repo.run({"check"}, std::chrono::seconds(10'800), context.cancel, false, nullptr);
    if (!checked) {
        record.status = RunStatus::warning;
        sentences.push_back(fmt::format("Could not check the encrypted backup: {}", checked.error().display()));
    } else if (checked->success) {
        sentences.emplace_back("Verified.");
    } else if (!checked->cancelled) {
        record.status = RunStatus::warning;
        // A repository busy with another run could not be checked; nothing was found wrong.
        if (checked->code != restic::exit_locked) record.verify_mismatches = 1;
        sentences.push_back(checked->error_message("Checking the encrypted backup"));
    }
    return finish();
}

// Answers whether the target is empty once leftovers of earlier restores are gone; an empty folder
// gives true. The first pass only looks and locks, so a file of the user or a restore still at
// work gives false before anything is deleted.
bool clear_unfinished_restores(const std::filesystem::path& target) {
    std::vector<std::pair<std::filesystem::path, util::UniqueFd>> unfinished;
    std::error_code error;
    for (std::filesystem::directory_iterator it(target, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(restore_folder_prefix)) return false;
        // LOCK_NB answers at once instead of waiting: a running restore holds this lock, and its
        // folder must stay.
        util::UniqueFd free = lock_folder(it->path(), LOCK_EX | LOCK_NB);
        if (!free) return false;
        unfinished.emplace_back(it->path(), std::move(free));
    }
    // A target that cannot be opened or read to the end is not called empty, and nothing is
    // deleted from it.
    if (error) return false;
    // All locks are still held during the removal, so none of these folders can be locked by
    // another restore in between.
    for (const auto& [folder, held] : unfinished) {
        std::filesystem::remove_all(folder, error);
        if (error) return false;
    }
    return true;
}

asio::awaitable<void> restore(Wiring& wiring, std::shared_ptr<SyncService> service, SnapshotRestore task) {
    Wiring* handed = &wiring;
    SyncService* state = service.get();
    const std::string key = task.record.id;
    // Called from the blocking pool through plain pointers and a reference to key. They stay valid
    // because this coroutine keeps the service and the key in its frame until the work is done.
    const std::function<void(const runner::Progress&)> on_progress = [handed, state,
                                                                     &key](const runner::Progress& progress) {
        set_progress(*handed, *state, key, progress);
    };
    auto tell = phase_teller(wiring, service, key, "", key);
    // A clean-up of the repository deletes the packs a restore beside it would read: the restore takes the
    // repository's turn as runs do, before a run slot, so it holds none while it waits.
    auto taking = repository_turn(wiring, service, task.place, task.cancel, tell);
    auto turn = co_await std::move(taking);
    // Stands as the outcome when no turn was given, so the code below handles a restore that never
    // started like one that failed.
    AppResult<Restored> restored = std::unexpected(AppError::sync("Cancelled before it started."));
    if (turn) {
        auto waiting = service->run_slots.acquire();
        auto slot = co_await std::move(waiting);
        // Replaces the waiting phase at once, since the engine may take a while before its first
        // status message.
        runner::Progress first;
        first.run_id = key;
        first.phase = "Restoring";
        on_progress(first);
        const SnapshotRestore* inputs = &task;
        const auto* sink = &on_progress;
        auto work = [inputs, sink] { return restore_snapshot(*inputs, *sink); };
        restored = co_await wiring.runtime.blocking(work);
        // The slot and the turn are given back before the record is written, so waiting runs need
        // not wait for the store.
        slot.release();
        turn.reset();
    }

    model::RunRecord outcome = task.record;
    outcome.finished_at = model::now_seconds();
    if (!restored) {
        // The token decides, not the text of the error, so an engine stopped by the cancellation
        // is not shown as a failure.
        outcome.status = task.cancel.is_cancelled() ? RunStatus::cancelled : RunStatus::failed;
        outcome.message = restored.error().display();
    } else {
        outcome.status = RunStatus::completed;
        outcome.copied_files = restored->files;
        outcome.copied_bytes = restored->bytes;
        outcome.message = fmt::format("Restored and verified {} file(s) ({}) into {}.", restored->files,
                                      s3::client::format_size(restored->bytes), task.target);
        if (!restored->kept.empty()) {
            // The restored data was verified, but part of it lies outside the place the user
            // chose, so the user has to look.
            outcome.status = RunStatus::warning;
            outcome.message += kept_sentence(*restored);
        }
    }
    auto keep_outcome = keep_record(service, outcome);
    // Saved before the run leaves the running list, so at no moment is the restore missing from
    // both.
    co_await std::move(keep_outcome);
    service->remove_running(key);
    notify_restore(wiring, outcome);
    changed(wiring);
    // Comes last because it takes the record over; the notification above still needs it.
    publish_later(wiring, std::move(outcome));
}

}  // namespace encrypted

}  // namespace syncjobs
