#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "s3/content_type.hpp"
#include "s3/versions.hpp"
#include "transfer/controls.hpp"
#include "transfer/download.hpp"
#include "transfer/manager.hpp"
#include "transfer/remote.hpp"
#include "transfer/sync.hpp"
#include "transfer/url_import.hpp"

namespace transfer::manager {

namespace {

using credentials::manager::Profile;
using Kind = TransferStatus::Kind;

std::optional<std::string> bare_etag(const std::optional<std::string>& etag) {
    if (!etag) return std::nullopt;
    return std::string(s3::unquoted_etag(*etag));
}

// The fields the upload and download steps read, from the running job.
StepJob step_job(const TransferJob& job) {
    StepJob step;
    step.id = job.id;
    step.bucket = job.bucket;
    step.key = job.key;
    step.local_path = std::filesystem::path(job.local_path);
    step.total_bytes = job.total_bytes;
    step.bandwidth_limit = job.bandwidth_limit.value_or(0);
    step.progress = job.progress;
    step.expected_etag = bare_etag(job.destination_etag());
    step.byte_base = job.remote_source ? job.remote_source->size : 0;
    step.has_remote_source = job.remote_source.has_value();
    step.resumable = job.transfer_type == TransferType::Upload && !job.url_import && !job.remote_source &&
                     !job.sync_source && !job.restore_guard;
    step.restore_guard = job.restore_guard;
    step.multipart = job.multipart;
    return step;
}

asio::awaitable<AppResult<s3::Client>> client_for(S3State& clients, const Profile& profile,
                                                 const std::optional<std::string>& region) {
    auto guard = co_await clients.write();
    co_return region ? guard->get_client_for_region(profile, *region) : guard->get_client(profile);
}

asio::awaitable<void> forget_listings(S3State& clients, const std::string& profile_id, const std::string& bucket) {
    auto guard = co_await clients.write();
    guard->remove_bucket_cache(profile_id, bucket);
}

auto attributes_call(s3::Client client, std::string bucket, std::string key, std::string etag) {
    return [=] { return sync::attributes(client, bucket, key, etag); };
}

// A restore puts back the version's content settings over what the current object has; its tags,
// permissions, storage class, encryption and lock stay the current object's.
s3::ObjectSettings restored_settings(s3::ObjectSettings current, const s3::ObjectSettings& version) {
    current.content_type = version.content_type;
    current.cache_control = version.cache_control;
    current.content_disposition = version.content_disposition;
    current.content_encoding = version.content_encoding;
    current.content_language = version.content_language;
    current.metadata = version.metadata;
    return current;
}

asio::awaitable<AppResult<void>> remote_branch(JobContext& context) {
    auto& job = context.job;
    auto manager = context.manager;
    std::optional<Profile> source_profile;
    {
        auto guard = co_await context.profile_state->read();
        auto found = guard->get_profile(job.remote_source->profile_id);
        if (!found) co_return std::unexpected(found.error());
        source_profile = std::move(*found);
    }
    if (auto same = job.remote_source->validate_profiles(*source_profile, context.profile); !same)
        co_return std::unexpected(same.error());
    AppResult<s3::Client> source = std::unexpected(AppError::s3(""));
    AppResult<s3::Client> destination = std::unexpected(AppError::s3(""));
    {
        auto guard = co_await context.s3_state->write();
        source = guard->get_client_for_region(*source_profile, job.remote_source->region);
        destination = job.bucket_region ? guard->get_client_for_region(context.profile, *job.bucket_region)
                                        : guard->get_client(context.profile);
    }
    if (!source) co_return std::unexpected(source.error());
    if (!destination) co_return std::unexpected(destination.error());
    if (!job.remote_source) co_return std::unexpected(AppError::config("Missing remote source."));
    if (job.restore_guard) {
        auto safe = co_await s3::versions::validate_restore(manager->runtime(), *destination, job.bucket, job.key,
                                                            *job.restore_guard);
        if (!safe) co_return std::unexpected(safe.error());
    }
    auto staged = co_await stage_remote_source(*manager, *source, job);
    if (!staged) co_return std::unexpected(staged.error());
    if (auto active = manager->check_active(job.id); !active) co_return active;

    // The object about to be replaced must still be the one the user saw.
    std::optional<s3::ObjectSettings> settings = staged->attributes;
    if (job.restore_guard && job.restore_guard->current_etag) {
        const auto guard = *job.restore_guard;
        auto read = attributes_call(*destination, job.bucket, job.key, *guard.current_etag);
        auto current_settings = co_await manager->runtime().blocking(std::move(read));
        if (!current_settings) co_return std::unexpected(current_settings.error());
        auto head_call = [&] {
            return destination->head_object(s3::HeadObjectInput{.bucket = job.bucket, .key = job.key});
        };
        auto current = co_await manager->runtime().blocking(head_call);
        if (!current || current->etag != guard.current_etag || current->version_id != guard.current_version)
            co_return std::unexpected(AppError::s3("Current version changed. Refresh history and confirm again."));
        settings = restored_settings(std::move(*current_settings), staged->attributes);
    }
    auto step = step_job(job);
    step.local_path = staged->file.path();
    auto uploaded = co_await upload_prepared(*manager, *destination, step, "application/octet-stream", settings);
    if (!uploaded) co_return uploaded;
    co_await forget_listings(*context.s3_state, context.profile.id, job.bucket);
    co_return AppResult<void>{};
}

// Made outside the coroutine: g++ 12 destroys a lambda's captures made inside one twice.
auto stage_call(std::shared_ptr<TransferManager> manager, TransferJob job) {
    return [manager = std::move(manager), job = std::move(job)] {
        const url_import::StageJob hooks{
            .ensure_active = [&] { return manager->check_active(job.id); },
            .set_phase = [&](std::string_view phase, std::uint64_t total,
                             std::uint64_t processed) { manager->set_phase(job.id, std::string(phase), total, processed); },
            .set_processed = [&](std::uint64_t processed) { job.progress->set_processed(processed); },
            .pace =
                [&](std::size_t bytes) {
                    [[maybe_unused]] auto paced = pace_download(*job.progress, job.bandwidth_limit.value_or(0), bytes);
                },
        };
        return url_import::stage(*job.url_import, hooks);
    };
}

// The source is fetched into a private temporary file, then uploaded like a local file.
asio::awaitable<AppResult<void>> url_import_branch(JobContext& context) {
    auto& job = context.job;
    if (context.profile.cache_identity() != job.url_import->profile_identity)
        co_return std::unexpected(AppError::config("Connection settings changed. Import the URLs again."));
    auto client = co_await client_for(*context.s3_state, context.profile, job.bucket_region);
    if (!client) co_return std::unexpected(client.error());
    auto stage = stage_call(context.manager, job);
    auto staged = co_await context.manager->runtime().blocking(std::move(stage));
    if (!staged) co_return std::unexpected(staged.error());
    // A replaced object must still be the one checked at queueing, and keeps its settings.
    std::optional<s3::ObjectSettings> settings;
    if (job.url_import->expected_etag) {
        auto read = attributes_call(*client, job.bucket, job.key, *job.url_import->expected_etag);
        auto found = co_await context.manager->runtime().blocking(std::move(read));
        if (!found) co_return std::unexpected(found.error());
        settings = std::move(*found);
    }
    auto step = step_job(job);
    step.local_path = staged->path();
    step.total_bytes = staged->size();
    const std::string content_type = s3::content_type::infer_content_type(job.key);
    auto uploaded = co_await upload_prepared(*context.manager, *client, step, content_type, settings);
    if (!uploaded) co_return uploaded;
    co_await forget_listings(*context.s3_state, context.profile.id, job.bucket);
    co_return AppResult<void>{};
}

auto snapshot_call(sync::SyncSource source) {
    return [source = std::move(source)] { return sync::snapshot(source); };
}

// A folder-sync upload sends a private copy proven to hold the previewed
// content; a replaced object keeps its settings, grants and tags.
asio::awaitable<AppResult<void>> upload_with_region_retry(JobContext& context, const std::optional<std::string>& region,
                                                          const s3::Client& client, const StepJob& step,
                                                          const std::string& content_type,
                                                          const std::optional<s3::ObjectSettings>& settings);

asio::awaitable<AppResult<void>> sync_branch(JobContext& context, const std::optional<std::string>& region,
                                             s3::Client client) {
    auto& job = context.job;
    auto manager = context.manager;
    auto copy = snapshot_call(*job.sync_source);
    auto snapshot = co_await manager->runtime().blocking(std::move(copy));
    if (!snapshot) co_return std::unexpected(snapshot.error());
    std::optional<s3::ObjectSettings> settings;
    if (job.sync_source->expected_etag) {
        auto read = attributes_call(client, job.bucket, job.key, *job.sync_source->expected_etag);
        auto found = co_await manager->runtime().blocking(std::move(read));
        if (!found) co_return std::unexpected(found.error());
        settings = std::move(*found);
    }
    if (auto active = manager->check_active(job.id); !active) co_return active;
    auto step = step_job(job);
    step.local_path = snapshot->path();
    const auto content_type = s3::content_type::infer_content_type(job.key);
    auto uploaded = co_await upload_with_region_retry(context, region, client, step, content_type, settings);
    if (!uploaded) co_return uploaded;
    co_await forget_listings(*context.s3_state, context.profile.id, job.bucket);
    co_return AppResult<void>{};
}

// The upload once more in the region the service names for the bucket, when
// that could be why it failed.
asio::awaitable<AppResult<void>> upload_with_region_retry(JobContext& context, const std::optional<std::string>& region,
                                                          const s3::Client& client, const StepJob& step,
                                                          const std::string& content_type,
                                                          const std::optional<s3::ObjectSettings>& settings) {
    auto& job = context.job;
    auto manager = context.manager;
    auto first = co_await upload_prepared(*manager, client, step, content_type, settings);
    if (first) co_return first;
    auto now = manager->get_job(job.id);
    if (!now || !now->status.is(Kind::InProgress)) co_return first;
    logging::warn(target,
                  "Upload failed using configured region {}; checking the bucket region once before returning the "
                  "error: {}",
                  region.value_or("(none)"), first.error().display());
    auto refused = s3::client::region_refused(manager->runtime(), client, job.bucket);
    if (!co_await std::move(refused)) co_return first;
    auto found = co_await rediscover_bucket_region(manager->runtime(), *context.s3_state, context.profile, job.bucket);
    if (!found) co_return std::unexpected(found.error());
    if (!*found || (*found)->empty() || **found == client.config().region) co_return first;
    auto second_client = co_await client_for(*context.s3_state, context.profile, *found);
    if (!second_client) co_return std::unexpected(second_client.error());
    co_await manager->set_processed_bytes(job.id, 0);
    auto second = co_await upload_prepared(*manager, *second_client, step, content_type, settings);
    if (!second)
        co_return std::unexpected(AppError::s3("Upload retry in detected bucket region '" + **found +
                                               "' failed: " + second.error().display()));
    co_return second;
}

asio::awaitable<AppResult<void>> upload_branch(JobContext& context, const std::optional<std::string>& region,
                                               s3::Client client) {
    const auto content_type = s3::content_type::infer_content_type(context.job.key);
    const auto step = step_job(context.job);
    const std::optional<s3::ObjectSettings> no_settings;  // named: no temporaries in a co_await (g++ 12)
    co_return co_await upload_with_region_retry(context, region, client, step, content_type, no_settings);
}

asio::awaitable<AppResult<void>> download_branch(JobContext& context, s3::Client client) {
    auto& job = context.job;
    auto manager = context.manager;
    if (!job.download_destination)
        co_return std::unexpected(AppError::io("Missing download destination. Queue the download again."));
    const auto step = step_job(job);
    auto first = co_await download_object(*manager, client, step, job.download_destination, false);
    if (first) co_return AppResult<void>{};
    if (first.error().timed_out || !first.error().request_failed) co_return std::unexpected(first.error().error);
    logging::warn(target, "download transfer failed, attempting region discovery: {}", first.error().error.text());
    auto found = co_await rediscover_bucket_region(manager->runtime(), *context.s3_state, context.profile, job.bucket);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::unexpected(AppError::s3(first.error().error.text()));
    auto second_client = co_await client_for(*context.s3_state, context.profile, *found);
    if (!second_client) co_return std::unexpected(second_client.error());
    auto second = co_await download_object(*manager, *second_client, step, job.download_destination, true);
    if (!second) co_return std::unexpected(second.error().error);
    co_return AppResult<void>{};
}

}  // namespace

asio::awaitable<AppResult<std::optional<std::string>>> rediscover_bucket_region(runtime::Runtime& runtime,
                                                                               S3State& clients, const Profile& profile,
                                                                               const std::string& bucket) {
    auto client = co_await client_for(clients, profile, std::nullopt);
    if (!client) co_return std::unexpected(client.error());
    auto found = co_await s3::client::detect_bucket_region(runtime, *client, bucket);
    if (!found) co_return std::optional<std::string>{};
    {
        auto guard = co_await clients.write();
        guard->set_bucket_region(profile, bucket, *found);
    }
    co_return std::optional<std::string>(std::move(*found));
}

asio::awaitable<AppResult<void>> run_job(JobContext context) {
    auto& job = context.job;
    if (auto valid = controls::validate_bandwidth(job.bandwidth_limit.value_or(0)); !valid)
        co_return std::unexpected(valid.error());
    if (job.url_import) {
        if (job.url_import->url.empty())
            co_return std::unexpected(
                AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting."));
        co_return co_await url_import_branch(context);
    }
    if (job.remote_source) co_return co_await remote_branch(context);

    if (job.sync_source && (!job.sync_source->previewed ||
                            context.profile.cache_identity() != job.sync_source->profile_identity))
        co_return std::unexpected(AppError::config(
            "Sync profile settings changed or the app restarted. Create a fresh preview."));
    std::optional<std::string> region;
    {
        auto guard = co_await context.s3_state->read();
        region = guard->get_bucket_region(context.profile, job.bucket);
    }
    if (!region) region = job.bucket_region;
    auto client = co_await client_for(*context.s3_state, context.profile, region);
    if (!client) co_return std::unexpected(client.error());
    if (job.transfer_type == TransferType::Download) co_return co_await download_branch(context, std::move(*client));
    if (job.sync_source) co_return co_await sync_branch(context, region, std::move(*client));
    auto uploaded = co_await upload_branch(context, region, std::move(*client));
    if (!uploaded) co_return uploaded;
    co_await forget_listings(*context.s3_state, context.profile.id, job.bucket);
    co_return AppResult<void>{};
}

}  // namespace transfer::manager
