/*
 * Previews the upload of a local folder to a bucket prefix and later starts exactly what was
 * previewed. The preview scans the folder, lists the prefix, sorts each local file into one action
 * and stores the files to upload as a plan under a fresh id in app.sync_plans. The start command
 * takes that plan out by its id, turns its files into transfer jobs and sets the queue going. Both
 * commands check the active profile against the one the caller expects, and a plan can be started
 * once, within its lifetime.
 */
#include "commands/sync.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/listing.hpp"
#include "transfer/controls.hpp"
#include "transfer/manager.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace commands::sync {

namespace {

using Clock = std::chrono::steady_clock;
using credentials::manager::Profile;
using transfer::sync::LocalFile;

// How long after its creation a preview may still be started; too_old refuses it from this age on.
constexpr auto plan_lifetime = std::chrono::seconds(900);
// The map holds at most this many plans, because store_plan makes room before it inserts.
constexpr std::size_t max_plans = 4;
// Time allowed for the whole comparison, not for one file.
constexpr auto comparison_limit = std::chrono::seconds(120);

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// The age is cut down to whole seconds before the test: 899.9 s counts as 899 and passes, 900.0 s
// is too old.
bool too_old(const Plan& plan, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - plan.created) >= plan_lifetime;
}


// True for no encryption header or for AES256. With other server-side encryption, such as KMS, S3
// does not give the MD5 of the content as the ETag, so a comparison with the local MD5 would prove
// nothing.
bool plain_encryption(const s3::ObjectHead& head) {
    return !head.server_side_encryption || *head.server_side_encryption == "AES256";
}

// Answers the active profile, not the expected one; the expected id serves as a check that the
// user has not switched profiles since the caller read it.
asio::awaitable<AppResult<Profile>> operation_profile(run::App& app, const std::optional<std::string>& expected) {
    auto active = co_await frame::active_profile_or(app, AppError::config("Select a profile"));
    if (!active) co_return std::unexpected(active.error());
    if (auto same = operations::validate_operation_profile(expected, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

// The preview has an entry for every file compared; uploads holds just the New, Changed and
// Unverified ones.
struct Comparison {
    Preview preview;
    std::vector<LocalFile> uploads;
};

// One HeadObject after another, in key order; blocks, so it runs on the blocking pool.
AppResult<Comparison> compare_options(std::vector<LocalFile> files, std::map<std::string, s3::Object>& remote,
                                      const std::string& prefix, const transfer::controls::Filters& filters,
                                      bool skip_existing, const s3::Client& client, const std::string& bucket,
                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
    Comparison out;
    for (auto& file : files) {
        // The flag is looked at before each file and also handed to HeadObject, so a long run can
        // stop between files as well as during a request.
        if (cancel->load()) return std::unexpected(AppError::s3("Comparison timed out. Choose a smaller folder."));
        // Erasing answers two questions at once: whether the key exists in the bucket, and, after
        // the loop, which remote keys have no local file. It comes before the filter, so a
        // filtered file is not counted as remote-only.
        const bool listed = remote.erase(file.key) > 0;
        // The substr below relies on this check. Filters see the path without the prefix: with
        // prefix "docs/" the key "docs/a.txt" is tested as "a.txt".
        if (!file.key.starts_with(prefix)) return std::unexpected(AppError::config("File outside sync prefix"));
        std::string action;
        if (!filters.accepts(std::string_view(file.key).substr(prefix.size()))) {
            action = "Filtered";
            ++out.preview.filtered_files;
        } else if (!listed) {
            action = "New";
            ++out.preview.new_files;
        } else if (skip_existing) {
            // The listing alone decides here; no HeadObject is sent and the contents are not
            // compared.
            action = "Skipped";
            ++out.preview.skipped_files;
        } else {
            auto head = client.head_object(s3::HeadObjectInput{.bucket = bucket, .key = file.key},
                                           s3::CallOptions{std::chrono::milliseconds(0), cancel});
            if (!head)
                return std::unexpected(AppError::s3("Cannot compare " + file.key + ": " + std::string(head.error().summary())));
            // The ETag is needed even when the sizes already differ, because it travels with the
            // file into the upload job as the expected state of the object.
            if (!head->etag || head->etag->empty())
                return std::unexpected(AppError::s3("Destination has no ETag; safe replacement is unavailable"));
            file.expected_etag = head->etag;
            if (unchanged(file, *head)) {
                action = "Unchanged";
                ++out.preview.unchanged_files;
            } else if (!head->content_length || static_cast<std::uint64_t>(*head->content_length) != file.size ||
                       (s3::unquoted_etag(*head->etag).size() == 32 && plain_encryption(*head))) {
                // Changed means a real difference was seen: the length is missing or differs, or a
                // 32-character ETag of a plainly encrypted object did not match. A multipart ETag
                // such as 32 hex digits plus "-3" has 34 characters, so with equal sizes the file
                // ends up as Unverified.
                action = "Changed";
                ++out.preview.changed_files;
            } else {
                action = "Unverified";
                ++out.preview.unverified_files;
            }
        }
        // The entry copies the key, so it has to be made before the file is moved into uploads.
        out.preview.entries.push_back(Entry{file.key, file.size, action});
        if (action == "New" || action == "Changed" || action == "Unverified") {
            out.preview.upload_bytes += file.size;
            out.uploads.push_back(std::move(file));
        }
    }
    return out;
}

// Work functions made outside the coroutines: g++ 12 destroys a lambda's captures made inside one twice.
auto scan_call(std::string folder, std::string prefix) {
    return [folder = std::move(folder), prefix = std::move(prefix)] { return transfer::sync::scan(folder, prefix); };
}

auto compare_call(std::vector<LocalFile> files, std::map<std::string, s3::Object>* remote, std::string prefix,
                  const transfer::controls::Filters* filters, bool skip_existing, s3::Client client, std::string bucket) {
    return [=, files = std::move(files)](std::shared_ptr<std::atomic<bool>> cancel) {
        // The remote map is reached through a pointer because compare_options erases from it and
        // preview_folder_sync then counts what is left.
        return compare_options(files, *remote, prefix, *filters, skip_existing, client, bucket, cancel);
    };
}

struct PreviewArgs {
    std::string local_path;
    std::string bucket;
    std::optional<std::string> region;
    std::string prefix;
    std::optional<std::string> expected_profile_id;
    transfer::controls::SyncOptions options;
};

// Reads the arguments one by one and stops at the first bad one, whose error is the answer. The
// values are moved into the result after all of them have been read.
std::expected<PreviewArgs, json::Ordered> preview_args(const run::Args& args) {
    PreviewArgs in;
    auto local_path = args.required<std::string>("localPath");
    if (!local_path) return std::unexpected(local_path.error());
    auto bucket = args.required<std::string>("bucketName");
    if (!bucket) return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("bucketRegion");
    if (!region) return std::unexpected(region.error());
    auto prefix = args.required<std::string>("prefix");
    if (!prefix) return std::unexpected(prefix.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) return std::unexpected(expected.error());
    auto options = args.optional<json::Value>("options");
    if (!options) return std::unexpected(options.error());
    // Without options the defaults of SyncOptions stay in place.
    if (*options) {
        auto read = transfer::controls::SyncOptions::from_json(**options);
        if (!read)
            return std::unexpected(json::Ordered("invalid args `options` for command `" + std::string(args.command()) +
                                                 "`: " + read.error().message));
        in.options = std::move(*read);
    }
    in.local_path = std::move(*local_path);
    in.bucket = std::move(*bucket);
    in.region = std::move(*region);
    in.prefix = std::move(*prefix);
    in.expected_profile_id = std::move(*expected);
    return in;
}

}  // namespace

json::Ordered Entry::to_json() const {
    json::Ordered out;
    out["key"] = key;
    out["size"] = size;
    out["action"] = action;
    return out;
}

json::Ordered Preview::to_json() const {
    json::Ordered out;
    out["id"] = id;
    // Set as an array before the loop, so that a preview without files still has a list here.
    out["entries"] = json::Ordered::array();
    for (const auto& entry : entries) out["entries"].push_back(entry.to_json());
    out["new_files"] = new_files;
    out["changed_files"] = changed_files;
    out["unverified_files"] = unverified_files;
    out["unchanged_files"] = unchanged_files;
    out["remote_only_files"] = remote_only_files;
    out["upload_bytes"] = upload_bytes;
    out["filtered_files"] = filtered_files;
    out["skipped_files"] = skipped_files;
    return out;
}

void store_plan(PlanMap& plans, std::string id, Plan plan, Clock::time_point now) {
    // Expired plans go first, so that a plan still usable is not pushed out while a dead one takes
    // up a place.
    std::erase_if(plans, [&](const auto& entry) { return too_old(entry.second, now); });
    // With four live plans the one created first is dropped, leaving three, and the new plan
    // becomes the fourth.
    while (plans.size() >= max_plans) {
        auto oldest = std::ranges::min_element(plans, {}, [](const auto& entry) { return entry.second.created; });
        plans.erase(oldest);
    }
    plans.insert_or_assign(std::move(id), std::move(plan));
}

// A refusal leaves the plan in the map. The user can therefore be asked to confirm the replacement
// and start the same id again, while success removes the plan so that a second start finds
// nothing.
AppResult<Plan> take_plan(PlanMap& plans, const std::string& id, const std::string& expected_profile_id, bool replace,
                          Clock::time_point now) {
    auto found = plans.find(id);
    if (found == plans.end())
        return std::unexpected(AppError::config("Preview expired or was already used. Preview again."));
    if (found->second.profile_id != expected_profile_id || too_old(found->second, now))
        return std::unexpected(AppError::config("Profile changed or preview expired. Preview again."));
    const auto& preview = found->second.preview;
    // Unverified files count as replacements too: 0 changed and 1 unverified still need the
    // confirmation.
    if (!replace && preview.changed_files + preview.unverified_files > 0)
        return std::unexpected(AppError::config("Confirm replacement of existing objects before syncing."));
    // The plan is moved out before the erase, which destroys the map node that held it.
    Plan plan = std::move(found->second);
    plans.erase(found);
    return plan;
}

// Answers true on proof alone: equal size, an ETag that can be an MD5, and equal digests. A
// missing header gives false, which leads to an upload rather than a skipped file.
bool unchanged(const LocalFile& file, const s3::ObjectHead& head) {
    if (!head.content_length || static_cast<std::uint64_t>(*head.content_length) != file.size) return false;
    if (!plain_encryption(head) || head.sse_customer_algorithm || !head.etag) return false;
    const auto etag = s3::unquoted_etag(*head.etag);
    // Hex digits may differ in case, so both sides are lowered. A multipart ETag already fails on
    // its length.
    return etag.size() == file.md5.size() && util::to_ascii_lower(etag) == util::to_ascii_lower(file.md5);
}

asio::awaitable<run::Outcome> preview_folder_sync(run::App& app, run::Args args) {
    auto read = preview_args(args);
    if (!read) co_return std::unexpected(read.error());
    const PreviewArgs& in = *read;
    auto filters = transfer::controls::Filters::create(in.options);
    if (!filters) co_return failure(filters.error());
    auto first = co_await operation_profile(app, in.expected_profile_id);
    if (!first) co_return failure(first.error());
    // Without the closing slash, prefix "photos" would also list keys such as "photos2/a". An
    // empty prefix stands for the whole bucket.
    if (!in.prefix.empty() && !in.prefix.ends_with('/'))
        co_return failure(AppError::config("Sync destination must be a folder prefix"));

    auto scan = scan_call(in.local_path, in.prefix);
    auto files = co_await app.runtime.blocking(std::move(scan));
    if (!files) co_return failure(files.error());
    auto client = co_await frame::client_for(app, *first, in.region);
    if (!client) co_return failure(client.error());
    auto listed = co_await s3::listing::list_recursive(app.runtime, *client, in.bucket, in.prefix);
    if (!listed) co_return failure(listed.error());
    std::map<std::string, s3::Object> remote;
    for (auto& object : *listed)
        if (object.key) remote.insert_or_assign(*object.key, object);

    const std::string id = util::uuid_v4();
    auto compare = compare_call(std::move(*files), &remote, in.prefix, &*filters, in.options.skip_existing, *client, in.bucket);
    auto compared = co_await app.runtime.blocking_within(comparison_limit, std::move(compare));
    // The outer result says whether the comparison finished within the limit; the inner one,
    // checked next, carries its own error.
    if (!compared) co_return failure(AppError::s3("Comparison timed out. Choose a smaller folder."));
    if (!*compared) co_return failure(compared->error());
    Comparison result = std::move(**compared);
    result.preview.id = id;
    // What is left in remote has no local file. Keys ending in a slash are folder markers and are
    // left out: with "a/", "a/x" and "a/y" in the bucket and "a/x" on disk, the count is 1.
    result.preview.remote_only_files =
        static_cast<std::uint64_t>(std::ranges::count_if(remote, [](const auto& entry) { return !entry.first.ends_with('/'); }));

    // Scanning, listing and comparing take time, during which the settings can be edited. The
    // profile is read again, and the preview is dropped if its identity is no longer the one the
    // comparison used.
    auto second = co_await operation_profile(app, in.expected_profile_id);
    if (!second) co_return failure(second.error());
    if (first->cache_identity() != second->cache_identity())
        co_return failure(AppError::config("Profile settings changed during preview. Preview again."));
    for (auto& file : result.uploads) file.profile_identity = second->cache_identity();

    // Built before the preview is moved into the plan below.
    json::Ordered answer = result.preview.to_json();
    {
        auto guard = co_await app.sync_plans->write();
        store_plan(*guard, id,
                   Plan{*in.expected_profile_id, in.bucket, std::move(result.uploads), std::move(result.preview), in.region,
                        Clock::now()},
                   Clock::now());
    }
    co_return answer;
}

asio::awaitable<run::Outcome> start_folder_sync(run::App& app, run::Args args) {
    auto plan_id = args.required<std::string>("planId");
    if (!plan_id) co_return std::unexpected(plan_id.error());
    auto replace = args.required<bool>("replaceExisting");
    if (!replace) co_return std::unexpected(replace.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());
    auto profile = co_await operation_profile(app, *expected);
    if (!profile) co_return failure(profile.error());

    // Holds a placeholder error so that the plan can be declared outside the block; the write lock
    // is then released before any job is made.
    AppResult<Plan> plan = std::unexpected(AppError::config(""));
    {
        auto guard = co_await app.sync_plans->write();
        plan = take_plan(*guard, *plan_id, expected->value_or(""), *replace, Clock::now());
    }
    if (!plan) co_return failure(plan.error());

    std::vector<transfer::TransferJob> jobs;
    std::vector<std::string> ids;
    for (const auto& file : plan->uploads) {
        // The plan id becomes the group id, which ties all jobs of one sync together.
        auto job = transfer::TransferJob::create(transfer::TransferType::Upload, plan->profile_id, plan->bucket,
                                                 plan->bucket_region, file.key, file.root / file.relative, file.size)
                       .with_group(*plan_id, "Folder sync");
        // Takes along the hash, size and ETag seen by the preview, so the job knows which file and
        // which object state it was planned for.
        job.sync_source = transfer::sync::SyncSource{file.profile_identity, file.root.string(), file.relative.string(),
                                                     file.sha256, file.size, file.expected_etag, true};
        ids.push_back(job.id);
        jobs.push_back(std::move(job));
    }
    const std::uint64_t count = jobs.size();
    // Nothing to upload is a success with count 0, and the plan is used up all the same.
    if (jobs.empty()) co_return json::Ordered(0);
    auto& manager = app.transfer_state;
    manager->set_app_handle(&app.shell);
    [[maybe_unused]] auto added = co_await manager->add_jobs(std::move(jobs));  // journal failures mark the jobs Failed
    // The jobs were moved into the manager, so their state is looked up by the ids kept above. One
    // Failed job makes the command fail before process_queue is called.
    for (const auto& id : ids) {
        auto job = manager->get_job(id);
        if (job && job->status.is(transfer::TransferStatus::Kind::Failed))
            co_return failure(AppError::io("Sync could not be queued: " + job->status.failure));
    }
    transfer::manager::TransferManager::process_queue(manager, app.s3_state, app.profile_state);
    co_return json::Ordered(count);
}

}  // namespace commands::sync
