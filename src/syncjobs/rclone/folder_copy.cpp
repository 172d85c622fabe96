/*
 * Copies folders with rclone, for the runs of a job and for restores, and lists folders to browse
 * or test a connection. A job run resolves both sides to remotes, asks a destination bucket what
 * it holds and hands the gathered inputs to runner::run_job; a restore runs its own rclone copy
 * and builds its record from the log lines. The coroutines move their rclone work to
 * runtime.blocking, with lambdas that point into the coroutine's frame. That frame must therefore
 * stay suspended on the call until it is done.
 */
#include "syncjobs/rclone/folder_copy.hpp"

#include <ranges>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/rows.hpp"
#include "s3/versions.hpp"
#include "syncjobs/rclone/folder_modes.hpp"
#include "syncjobs/runs/scheduler.hpp"
#include "syncjobs/runs/service.hpp"
#include "syncjobs/plans/transactions.hpp"
#include "util/text.hpp"

namespace syncjobs {

namespace {

using model::RunStatus;

// The callback holds the shared_ptr by value, so the service stays alive for as long as a runner
// keeps the saver.
runner::SaveToken token_saver(const std::shared_ptr<SyncService>& service) {
    return [service](std::string_view connection_id, std::string_view token) {
        save_refreshed_sign_in(*service, connection_id, token);
    };
}

// Both parameters are values because the coroutine suspends on the store's lock: a reference to a
// caller's temporary could be gone by then. The record is written while the guard is held.
asio::awaitable<void> keep_record(std::shared_ptr<SyncService> service, model::RunRecord record) {
    auto store = co_await service->store.write();
    auto step = [&](store::SyncData& data) { return store::record_run(data, record); };
    static_cast<void>(store->change(step));
}

// The key prefix rclone lists for the place; none where its name encoding could make the keys differ.
std::optional<std::string> listed_prefix(const model::KelPlace& place) {
    const std::string_view prefix = remotes::bucket_folder(place);
    // The empty string and nullopt mean different things: the first is the bucket's root, where
    // the prefix matches every key, the second means that the bucket must not be asked at all.
    if (prefix.empty()) return std::string();
    if (!util::is_valid_utf8(prefix)) return std::nullopt;
    // An empty segment comes from a doubled slash or one at either end: "docs//2024" splits into
    // "docs", "" and "2024" and gives no prefix.
    for (const auto segment : std::views::split(prefix, '/')) {
        const std::string_view name(segment.begin(), segment.end());
        if (name.empty() || name == "." || name == "..") return std::nullopt;
    }
    // The closing slash keeps the match inside the folder: "a/" does not match the key "ab/file",
    // which a bare "a" would.
    return fmt::format("{}/", prefix);
}

// Whether any object's key starts with prefix; none when the bucket cannot be asked.
std::optional<bool> holds_any(const s3::Client& client, const std::string& bucket, const std::string& prefix) {
    // A single key settles the question, so no more than one is asked for, however large the
    // folder is.
    s3::ListObjectsV2Input input{.bucket = bucket, .max_keys = 1};
    if (!prefix.empty()) input.prefix = prefix;
    auto listed = client.list_objects_v2(input);
    if (!listed) return std::nullopt;
    return !listed->contents.empty() || !listed->common_prefixes.empty();
}

}  // namespace

AppResult<std::vector<std::string>> list_folders_with(std::shared_ptr<SyncService> service,
                                                     const model::Connection& connection, std::string_view path,
                                                     const std::optional<std::string>& secret,
                                                     FolderListing purpose) {
    auto engine = rclone::Engine::available(service->data_dir());
    if (!engine) return std::unexpected(engine.error());
    auto config = remotes::connection_remote("dst", *engine, connection, secret);
    if (!config) return std::unexpected(config.error());
    // A token entry carries the connection's id, which the token saver needs to store a refreshed
    // sign-in with the right connection. Its remote name "dst" has to be the one given to
    // connection_remote above and place_path below.
    std::vector<runner::OAuthToken> tokens;
    const auto type = connection.kind.type();
    if (type == model::ConnectionType::onedrive || type == model::ConnectionType::google_drive)
        tokens.push_back(runner::OAuthToken{"dst", connection.id, secret.value_or("")});
    const std::string folder =
        remotes::place_path("dst", model::Place{model::ConnectionFolder{connection.id, std::string(path)}});
    runner::Runner runner(std::move(*config), std::move(tokens), std::move(*engine), token_saver(service), std::nullopt);
    const bool test = purpose == FolderListing::connection_test;
    // The 20 seconds limit only the attempt to connect; the 90 seconds given to the call limit the
    // whole listing.
    std::vector<std::string> args{"lsf", "--dirs-only", "--use-json-log", "--contimeout", "20s"};
    // rclone's own retries turn a refused port into a ten-second wait the user sits through.
    if (test) args.insert(args.end(), {"--retries", "1", "--low-level-retries", "1"});
    args.push_back(folder);
    auto listed = runner.call(std::move(args), std::chrono::seconds(90), nullptr);
    if (!listed) return std::unexpected(listed.error());
    // An error above means the call gave no result. Here rclone did run but reported failure, so
    // the message comes from its own log, with the shown path as context.
    if (!listed->success)
        return std::unexpected(
            rclone::sync_error(listed->error_message(fmt::format("Opening {}", runner::display_path(folder)))));
    return runner::folder_names(util::utf8_lossy(listed->stdout_bytes));
}

namespace {

// Both arguments are references, so a caller must keep the place alive until the awaited client is
// there. The two callers do so by awaiting at once with the place in their own frame.
asio::awaitable<AppResult<s3::Client>> bucket_client(Wiring& wiring, const model::KelPlace& bucket) {
    if (!wiring.s3_state) co_return std::unexpected(AppError::sync("No storage clients."));
    auto lookup = storage_profile(wiring, bucket.profile_id);
    auto profile = co_await std::move(lookup);
    if (!profile) co_return std::unexpected(profile.error());
    auto clients = co_await wiring.s3_state->write();
    co_return clients->get_client(*profile);
}

}  // namespace

asio::awaitable<std::optional<bool>> bucket_keeps_versions(Wiring& wiring, model::KelPlace bucket) {
    auto connecting = bucket_client(wiring, bucket);
    auto client = co_await std::move(connecting);
    // A failure gives nullopt and not false, because restore_copy tells the user that old versions
    // are missing only on a definite false.
    if (!client) co_return std::nullopt;
    auto reading = s3::versions::versioning_state(wiring.runtime, *client, bucket.bucket);
    auto state = co_await std::move(reading);
    if (!state) co_return std::nullopt;
    // A bucket whose versioning was suspended still holds the versions written before.
    co_return *state == "Enabled" || *state == "Suspended";
}

asio::awaitable<BucketFacts> bucket_facts(Wiring& wiring, model::Place place) {
    // This points into the by-value parameter, which lives in the coroutine's frame, so it stays
    // valid across the awaits below.
    const auto* bucket = std::get_if<model::KelPlace>(&place.where);
    if (bucket == nullptr) co_return BucketFacts{};
    auto connecting = bucket_client(wiring, *bucket);
    auto client = co_await std::move(connecting);
    if (!client) co_return BucketFacts{};
    auto reading = s3::versions::versioning_state(wiring.runtime, *client, bucket->bucket);
    auto state = co_await std::move(reading);
    // Only "Enabled" counts here, unlike in bucket_keeps_versions: a suspended bucket still holds
    // old versions, but a file overwritten from now on is no longer kept as a version of its own.
    // A state that could not be read counts as not versioned.
    BucketFacts out{.versioned = state && *state == "Enabled"};
    // An rclone listing costs a process start; a first run into a new folder and a folder never archived into need none.
    const auto prefix = listed_prefix(*bucket);
    // Without a usable prefix both empty and no_archive stay false, which claims nothing about the
    // folder.
    if (!prefix) co_return out;
    const s3::Client* asked = &*client;
    const std::string* name = &bucket->bucket;
    auto probe = [asked, name, &prefix, &out] {
        const auto any = holds_any(*asked, *name, *prefix);
        // Comparing the optional with false is true only for a definite "no object". A failed
        // request gives nullopt, which is unequal to false, so it never passes for an empty
        // folder. An empty folder also settles the archive question below and saves the second
        // request.
        out.empty = any == false;
        // A bucket that keeps versions has no archive to expire.
        out.no_archive = out.empty || (!out.versioned && holds_any(*asked, *name, fmt::format("{}{}/", *prefix,
                                                                                          runner::archive_folder)) == false);
    };
    co_await wiring.runtime.blocking(probe);
    co_return out;
}

asio::awaitable<model::RunRecord> copy_folder(RunContext& context) {
    const auto source_place = context.job.spec.source.place();
    if (!source_place) co_return context.failure("This source has no folder to copy.");
    auto engine = rclone::Engine::available(context.service->data_dir());
    if (!engine) co_return context.failure(engine.error().display());

    auto source_lookup = place_remote(context.wiring, context.service, *engine, "src", *source_place, false);
    auto source = co_await std::move(source_lookup);
    if (!source) co_return context.failure(source.error().display());
    auto destination_lookup = place_remote(context.wiring, context.service, *engine, "dst", context.target.destination, true);
    auto destination = co_await std::move(destination_lookup);
    if (!destination) co_return context.failure(destination.error().display());
    // These facts describe the bucket before the run writes to it, so they must be read before
    // run_job starts. For a local folder all of them are false.
    auto facts_lookup = bucket_facts(context.wiring, context.target.destination);
    const BucketFacts facts = co_await std::move(facts_lookup);

    std::vector<runner::OAuthToken> tokens;
    if (source->token) tokens.push_back(*source->token);
    if (destination->token) tokens.push_back(*destination->token);
    // Only the config of each side is moved away here. The path, token and hashes of source and
    // destination are still read further down, so the two objects must not be moved as a whole.
    runner::Runner runner(remotes::RemoteConfig::merge(std::move(source->config), std::move(destination->config)),
                          std::move(tokens), *engine, token_saver(context.service), context.cancel);

    const auto* state = context.job.state(context.target.id);
    // A blocked run's report is handed on only when this run was started by an approval. A run
    // with any other trigger passes null, even if a blocked report is stored. The report is
    // borrowed from the state and not copied.
    const model::GuardReport* approved = nullptr;
    if (context.trigger == model::Trigger::approved && state != nullptr && state->blocked)
        approved = &state->blocked->report;
    RunContext* sink = &context;
    // Hashes are used only when both sides have them, as a hash known on one side has nothing to
    // be compared with.
    runner::FolderRun run{.last_source_bytes = state != nullptr ? state->last_source_bytes : std::nullopt,
                          .run_id = context.run_id,
                          .source = source->path,
                          .destination = destination->path,
                          .job = context.job,
                          .target = context.target,
                          .started_at = context.started_at,
                          .approved = approved,
                          .versioned = facts.versioned,
                          .destination_empty = facts.empty,
                          .no_archive = facts.no_archive,
                          .hashes = source->hashes && destination->hashes,
                          .trigger = context.trigger,
                          .runner = runner,
                          .on_progress = [sink](const runner::Progress& progress) { sink->report(progress); }};
    // Buckets and cloud drives take a file whole; every other destination is written in place.
    if (context.target.destination.kind() != model::PlaceKind::storage && !destination->token)
        run.journal = context.service->staging_dir(context.job.id, context.target.id) / "copy-journal";
    // A local destination is often a disk every user can read: a private file must arrive private.
    run.keep_modes = source_place->kind() == model::PlaceKind::local &&
                     context.target.destination.kind() == model::PlaceKind::local;
    // With mask 077 a folder that would be made with 0777 comes out as 0700, closed to others from
    // its first moment and not only once its mode is set.
    if (run.keep_modes) runner.umask = folder_modes::copy_mask;
    const runner::FolderRun* inputs = &run;
    auto work = [inputs] { return runner::run_job(*inputs); };
    co_return co_await context.wiring.runtime.blocking(work);
}

// Lists the source, then copies it and keeps what it replaces in an archive folder. Each way out
// goes through finish, so the record has its final status, message and end time in every case.
model::RunRecord restore_copy(runner::Runner& runner, const RestoreTask& task, std::int64_t started_at,
                              const std::function<void(const runner::Progress&)>& on_progress) {
    auto out = model::RunRecord::create(task.run_id, std::nullopt, task.name, model::Trigger::restore, started_at,
                                        RunStatus::completed, "");
    const auto progress_of = [&](const rclone::Stats* stats) {
        return runner::progress_of(std::nullopt, task.run_id, "Restoring", stats);
    };
    // Works on the record by reference and returns a copy of it, so the file counts must be set on
    // the record before this is called.
    const auto finish = [&](RunStatus status, std::string message) {
        out.status = status;
        out.message = std::move(message);
        out.finished_at = model::now_seconds();
        return out;
    };
    // The leading slash ties the rule to the top of the source: the archive folder there is
    // skipped, while a folder of the same name deeper down is restored. Listing and copy share the
    // rule, so the sizes cover the same files that are copied.
    const std::vector<std::string> filters{"--filter", fmt::format("- /{}/**", runner::archive_folder)};
    on_progress(progress_of(nullptr));

    // rclone logs no size for what it copies: the source is listed once for the sizes.
    auto listed = runner.list(task.source, filters, false);
    // A cancel during the listing can surface as an error, so the cancel flag is checked first;
    // otherwise the user's own cancel would be recorded as a failure. The empty listing result
    // below is the other form a cancel takes.
    if (!listed) {
        if (runner.cancel && runner.cancel->is_cancelled())
            return finish(RunStatus::cancelled, "Restore cancelled. Files already copied are kept.");
        return finish(RunStatus::failed, listed.error().display());
    }
    if (!*listed) return finish(RunStatus::cancelled, "Restore cancelled. Files already copied are kept.");
    // Without old versions a bucket answers for a moment with the files it holds now, or none.
    const bool no_versions = task.at && task.keeps_versions == false;
    // The text starts with a space because it is appended straight after a full stop. If it is
    // unknown whether the bucket keeps versions, nothing is added, since nullopt is unequal to
    // false.
    const std::string why = no_versions ? " The bucket keeps no old versions, so only the files it holds now can be "
                                          "restored, as of a time after they were written."
                                        : "";
    // The source is listed as of the moment: an empty listing means no file existed then.
    if (task.at && (**listed).files.empty())
        return finish(RunStatus::warning, fmt::format("Nothing was restored: no file of {} existed at {}.{}",
                                                      task.folder, *task.at, why));

    // The stamp gives a restore its own folder, apart from files replaced at other times. rclone
    // wants the backup folder on the destination's remote and accepts it inside the destination
    // only if a filter excludes it, so the filter above is needed for this too.
    const std::string archive = remotes::join(remotes::join(task.destination, runner::archive_folder),
                                              runner::archive_stamp(model::now_seconds()));
    // "copy" leaves files alone that exist only at the destination, where "sync" would delete
    // them. The INFO level is needed because rclone names each copied file at that level; at its
    // default level the counts below would stay at zero.
    std::vector<std::string> args{"copy",        task.source, task.destination, filters[0], filters[1],
                                  "--backup-dir", archive,     "--fast-list",    "--use-json-log",
                                  "--log-level", "INFO",      "--stats",        "2s",
                                  "--stats-log-level", "INFO"};
    runner::Outcome outcome;
    // The outcome borrows the listing, so the listing must live until the call has returned.
    outcome.sizes = &**listed;
    std::mutex outcome_mutex;
    const rclone::LineHandler on_line = [&](const rclone::LogLine& line) {
        if (line.stats) {
            on_progress(progress_of(&*line.stats));
            return;
        }
        // Only the handler takes the lock: the counts are read after the call has returned, when
        // no more lines arrive.
        std::lock_guard lock(outcome_mutex);
        outcome.record(line);
    };
    auto copied = runner.call(std::move(args), std::nullopt, on_line);
    // The counts are stored before the result is judged, so a failed or cancelled restore still
    // shows how many files it had copied.
    out.copied_files = outcome.copied_files;
    out.copied_bytes = outcome.copied_bytes;
    out.archived_files = outcome.archived_files;
    if (!copied) return finish(RunStatus::failed, copied.error().display());
    if (copied->cancelled) return finish(RunStatus::cancelled, "Restore cancelled. Files already copied are kept.");
    if (!copied->success) return finish(RunStatus::failed, copied->error_message("Restoring"));
    // The optional parts are empty or bring their own leading space: the moment goes before the
    // full stop, the archive note and the reason after it.
    return finish(no_versions ? RunStatus::warning : RunStatus::completed,
                  fmt::format("Copied {} ({}){}.{}{}", runner::plural(outcome.copied_files, "file", "files"),
                              s3::client::format_size(outcome.copied_bytes),
                              task.at ? fmt::format(" as they were at {}", *task.at) : std::string(),
                              outcome.archived_files != 0
                                  ? fmt::format(" {} existing file(s) it replaced were kept in {}.",
                                                outcome.archived_files, runner::archive_folder)
                                  : std::string(),
                              why));
}

// Everything but wiring is taken by value and lives in this coroutine's frame; wiring must outlive
// the whole restore.
asio::awaitable<void> run_restore(Wiring& wiring, std::shared_ptr<SyncService> service, rclone::Engine engine,
                                  RestoreTask task) {
    // The running record is stored before a slot is awaited, so a restore that has to queue is
    // already on record.
    auto running = model::RunRecord::create(task.run_id, std::nullopt, task.name, model::Trigger::restore,
                                            service->now(), RunStatus::running, "Restoring…");
    auto keep_running = keep_record(service, running);
    co_await std::move(keep_running);
    changed(wiring);

    auto waiting = service->run_slots.acquire();
    auto slot = co_await std::move(waiting);

    // The config is a copy, so that the moment can be added without touching the task. It is set
    // for the "src" remote alone: the source is read as of that moment while the destination stays
    // as it is now.
    remotes::RemoteConfig config = task.remotes;
    if (task.at) config.env.emplace_back(rclone::env_key("src", "version_at"), *task.at);
    runner::Runner runner(std::move(config), task.tokens, std::move(engine), token_saver(service), task.cancel);
    // Read again after the slot is there, so the final record does not count the time spent
    // waiting as part of the restore.
    const std::int64_t started_at = service->now();
    Wiring* handed = &wiring;
    SyncService* state = service.get();
    const std::string* key = &task.run_id;
    // The callback holds plain pointers to the service and to the run id in task. Both stay in
    // this frame until the blocking call is over.
    const std::function<void(const runner::Progress&)> on_progress = [handed, state, key](
                                                                         const runner::Progress& progress) {
        set_progress(*handed, *state, *key, progress);
    };
    runner::Runner* copier = &runner;
    const RestoreTask* inputs = &task;
    const auto* sink = &on_progress;
    auto work = [copier, inputs, started_at, sink] { return restore_copy(*copier, *inputs, started_at, *sink); };
    model::RunRecord outcome = co_await wiring.runtime.blocking(work);
    // Given back as soon as the copy ends, so a waiting run need not sit through the bookkeeping
    // below.
    slot.release();

    // The outcome is stored before the run leaves the running list, so there is no moment at which
    // it is found in neither. It is moved away only in the last step, after the notification has
    // used it.
    auto keep_outcome = keep_record(service, outcome);
    co_await std::move(keep_outcome);
    service->remove_running(task.run_id);
    notify_restore(wiring, outcome);
    changed(wiring);
    publish_later(wiring, std::move(outcome));
}

}  // namespace syncjobs
