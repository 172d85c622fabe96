/*
 * Lists the version history of an object and restores an older version of it. Both commands take
 * the same path: read the arguments, check the active profile, get a client for the region, do the
 * S3 requests under a 60-second limit, then check the profile again before the result is used.
 * Listing answers with one page of history as JSON. Restoring copies nothing itself: it queues an
 * upload job whose source is the chosen version of the same key, and answers with the job's id.
 */
#include "commands/versions.hpp"

#include "commands/transfer.hpp"
#include "s3/versions.hpp"
#include "transfer/manager.hpp"
#include "transfer/remote.hpp"
#include "util/random.hpp"

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "s3/client.hpp"

namespace commands::versions {

// Both commands call this twice, before and after their S3 requests, because the active profile
// can change while a coroutine is suspended. The profile is returned by value, so the caller can
// compare its first copy with the later one.
asio::awaitable<AppResult<credentials::manager::Profile>> validate_version_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id) {
    auto active = co_await frame::active_profile_or(app, AppError::config("Select a profile."));
    if (!active) co_return std::unexpected(active.error());
    if (auto same = operations::validate_operation_profile(expected_profile_id, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

// The guard lives until the coroutine returns, so the client is looked up under write access to
// the shared S3 state, and that access is released before the caller sends its requests.
asio::awaitable<AppResult<s3::Client>> version_client(run::App& app, const credentials::manager::Profile& profile,
                                                      const std::string& region) {
    auto guard = co_await app.s3_state->write();
    co_return guard->get_client_for_region(profile, region);
}

}  // namespace commands::versions

namespace commands::versions {

namespace {

using namespace std::chrono_literals;
using ::transfer::TransferJob;
using ::transfer::TransferType;

// Turns an AppError into the JSON error a command answers with. Errors from reading the arguments
// are JSON already and are returned without it.
run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// Reads the bucket's versioning state first, then one page of versions, and joins them; if either
// request fails there is no partial result. The parameters are taken by value, so they live in the
// coroutine's own frame across each suspension.
asio::awaitable<AppResult<s3::versions::History>> read_history(run::App& app, s3::Client client, std::string bucket,
                                                               std::string key, std::optional<s3::versions::Cursor> cursor) {
    auto state = co_await s3::versions::versioning_state(app.runtime, client, bucket);
    if (!state) co_return std::unexpected(state.error());
    auto page = co_await s3::versions::page(app.runtime, client, bucket, key, std::move(cursor),
                                            s3::versions::history_page_size);
    if (!page) co_return std::unexpected(page.error());
    co_return s3::versions::History{std::move(*state), std::move(page->versions), std::move(page->next)};
}

// The three arguments both commands require.
struct VersionArgs {
    std::string bucket;
    std::string region;
    std::string key;
};

// Stops at the first argument that is missing or unreadable, so the caller sees one error even
// when several are wrong.
std::expected<VersionArgs, json::Ordered> version_args(const run::Args& args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) return std::unexpected(bucket.error());
    auto region = args.required<std::string>("region");
    if (!region) return std::unexpected(region.error());
    auto key = args.required<std::string>("key");
    if (!key) return std::unexpected(key.error());
    return VersionArgs{std::move(*bucket), std::move(*region), std::move(*key)};
}

// What the restore job needs from the checks: the guard describes the version that is current now,
// while etag and size belong to the older version to be written back.
struct Prepared {
    s3::versions::RestoreGuard guard;
    std::string etag;
    std::uint64_t size = 0;
};

// Checks the current version before the chosen one. The guard pairs the version the user saw as
// current with the state just read, and validate_restore must accept it before the older version
// is examined with a HEAD request. Nothing is written here, so a failure or timeout at this stage
// leaves no job behind.
asio::awaitable<AppResult<Prepared>> prepare_restore(run::App& app, s3::Client client, std::string bucket,
                                                     std::string key, std::string version_id,
                                                     std::string expected_current) {
    auto current = co_await s3::versions::current(app.runtime, client, bucket, key);
    if (!current) co_return std::unexpected(current.error());
    s3::versions::RestoreGuard guard{expected_current, current->etag, current->is_delete_marker};
    auto safe = co_await s3::versions::validate_restore(app.runtime, client, bucket, key, guard);
    if (!safe) co_return std::unexpected(safe.error());
    // Captures by reference, which holds because the call is awaited in this same frame, where
    // client, bucket, key and version_id stay alive.
    auto head_call = [&] {
        return client.head_object(s3::HeadObjectInput{.bucket = bucket, .key = key, .version_id = version_id});
    };
    auto head = co_await app.runtime.blocking(head_call);
    if (!head)
        co_return std::unexpected(AppError::s3(
            "Cannot restore this version. Delete markers, archived or inaccessible versions cannot be read: " +
            head.error().report()));
    // A successful reply is not enough: it must name the very version asked for. A reply without a
    // delete marker field counts as data, but one with a different version id is refused, since
    // its etag and size would describe other content.
    if (head->delete_marker.value_or(false) || head->version_id != version_id)
        co_return std::unexpected(AppError::s3("Provider did not return the selected data version."));
    auto checked = ::transfer::remote::validate_head(*head);
    if (!checked) co_return std::unexpected(checked.error());
    co_return Prepared{std::move(guard), checked->first, checked->second};
}

}  // namespace

asio::awaitable<run::Outcome> list_object_versions(run::App& app, run::Args args) {
    auto object = version_args(args);
    if (!object) co_return std::unexpected(object.error());
    const std::string& bucket = object->bucket;
    const std::string& region = object->region;
    const std::string& key = object->key;
    // There are two layers here: the outer result fails when the argument is malformed, and the
    // inner optional is empty when no cursor was sent.
    auto cursor = args.optional<s3::versions::Cursor>("cursor");
    if (!cursor) co_return std::unexpected(cursor.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    if (auto valid = s3::versions::validate_key(key); !valid) co_return failure(valid.error());
    auto profile = co_await validate_version_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    auto client = co_await version_client(app, *profile, region);
    if (!client) co_return failure(client.error());
    // The result is nested: an empty outer value means the 60 seconds ran out, while an inner
    // error comes from S3. The outer one has to be tested first, because the inner one exists only
    // if the work finished in time.
    auto history = co_await frame::within(read_history(app, *client, bucket, key, *cursor), 60s);
    if (!history) co_return failure(AppError::s3("Loading history timed out. Try again."));
    if (!*history) co_return failure(history->error());
    auto again = co_await validate_version_profile(app, *expected);
    if (!again) co_return failure(again.error());
    // The id alone would miss a profile edited in place: same id, different settings. Comparing
    // cache identities catches that too.
    if (again->cache_identity() != profile->cache_identity())
        co_return failure(AppError::config("Profile settings changed. Load history again."));
    co_return (*history)->to_json();
}

asio::awaitable<run::Outcome> restore_object_version(run::App& app, run::Args args) {
    auto object = version_args(args);
    if (!object) co_return std::unexpected(object.error());
    const std::string& bucket = object->bucket;
    const std::string& region = object->region;
    const std::string& key = object->key;
    auto version_id = args.required<std::string>("versionId");
    if (!version_id) co_return std::unexpected(version_id.error());
    auto expected_current = args.required<std::string>("expectedCurrentVersion");
    if (!expected_current) co_return std::unexpected(expected_current.error());
    auto confirmed = args.required<bool>("confirmed");
    if (!confirmed) co_return std::unexpected(confirmed.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    auto profile = co_await validate_version_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    auto client = co_await version_client(app, *profile, region);
    if (!client) co_return failure(client.error());
    if (auto valid = s3::versions::validate_key(key); !valid) co_return failure(valid.error());
    // Restoring the version that is already current is refused: with both ids "v2" there is
    // nothing older to bring back. Empty ids and a missing confirmation end here as well, before
    // any request for the object is made.
    if (!*confirmed || version_id->empty() || expected_current->empty() || *version_id == *expected_current)
        co_return failure(AppError::config("Select an older data version and confirm the restore."));

    auto prepared =
        co_await frame::within(prepare_restore(app, *client, bucket, key, *version_id, *expected_current), 60s);
    if (!prepared) co_return failure(AppError::s3("Restore preparation timed out; nothing was queued."));
    if (!*prepared) co_return failure(prepared->error());
    auto again = co_await validate_version_profile(app, *expected);
    if (!again) co_return failure(again.error());
    if (again->cache_identity() != profile->cache_identity())
        co_return failure(AppError::config("Profile settings changed. Refresh history and confirm again."));

    const auto& ready = **prepared;
    // The last argument is twice the version's size, so a version of 500 bytes gives 1000. The
    // local path argument is left empty; the content comes from remote_source, set below.
    auto job = TransferJob::create(TransferType::Upload, profile->id, bucket, region, key, {}, 2 * ready.size)
                   .with_group(util::uuid_v4(), "Version restore");
    const auto identity = profile->cache_identity();
    // Source and destination share profile, bucket, region and key; the version id is what makes
    // the source the older content. The etag and size are those returned by the HEAD request for
    // that version.
    job.remote_source = ::transfer::remote::RemoteSource{profile->id, identity, identity,    bucket, region,
                                                         key,        ready.etag, *version_id, ready.size, true};
    // The guard travels with the job, because the object may change between queuing and the actual
    // write.
    job.restore_guard = ready.guard;
    // Copied before the job is moved into the vector, since the moved-from job can no longer
    // supply it.
    const auto id = job.id;
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(job));
    if (auto queued = co_await transfer::enqueue(app, std::move(jobs)); !queued) co_return failure(queued.error());
    co_return json::Ordered(id);
}

}  // namespace commands::versions
