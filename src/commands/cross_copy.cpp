/*
 * Turns a selection of objects and folders from one profile into queued transfer jobs that write
 * to the active profile; the object data is not moved here. copy_between_profiles checks the
 * arguments, then gathers both profiles and one source client per region in a Plan. prepare_jobs
 * expands folders, maps each source key through destination_key and inspects each object to build
 * its job. Before queueing, the profiles are read again and must still have the same identities.
 * The jobs are handed over together at the end, so an error during preparation queues nothing.
 */
#include "commands/cross_copy.hpp"

#include <map>

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "commands/transfer.hpp"
#include "credentials/manager.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/listing.hpp"
#include "transfer/job.hpp"
#include "transfer/manager.hpp"
#include "transfer/record_reader.hpp"
#include "transfer/remote.hpp"
#include "util/random.hpp"

namespace commands::cross_copy {

namespace {

using namespace std::chrono_literals;
using ::transfer::TransferJob;
using ::transfer::TransferType;
using credentials::manager::Profile;

// Applies twice: to the items selected and to the jobs that remain after folders are expanded.
constexpr std::size_t max_items = 10'000;

// Gives an AppError the JSON form that an Outcome carries. Errors from reading the arguments are
// returned without it.
run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// What preparation works from. It is filled under the state guards and then used without them, so
// it holds its own profiles and clients.
struct Plan {
    std::vector<CopyItem> items;
    std::string bucket;
    std::string region;
    std::string prefix;
    Profile source;
    Profile destination;
    // Must have an entry for the region of each item, because prepare_jobs looks clients up with
    // at(), which throws for a missing one.
    std::map<std::string, s3::Client> clients;  // by source region
};

asio::awaitable<AppResult<std::vector<TransferJob>>> prepare_jobs(run::App& app, const Plan& plan) {
    // One ID and name for the whole request, so its jobs form a single group.
    const auto group_id = util::uuid_v4();
    const auto group_name = "Copy: " + plan.source.name + " to " + plan.destination.name;
    std::vector<TransferJob> jobs;
    // Destination key to the source bucket and key planned for it, across all items.
    std::map<std::string, std::pair<std::string, std::string>> planned;
    for (const auto& item : plan.items) {
        // Checks the item's own key before anything is listed. A folder item with an empty key is
        // refused here instead of listing the whole bucket.
        if (auto checked = destination_key(item, item.key, plan.prefix); !checked)
            co_return std::unexpected(checked.error());
        const auto& client = plan.clients.at(item.region);
        std::vector<std::string> keys;
        if (item.is_folder) {
            auto listed = co_await s3::listing::list_recursive(app.runtime, client, item.bucket, item.key);
            if (!listed) co_return std::unexpected(listed.error());
            for (const auto& object : *listed) {
                // Fails the request, since leaving the object out would give an incomplete copy
                // with no notice.
                if (!object.key) co_return std::unexpected(AppError::s3("Source listing has an unnamed object."));
                keys.push_back(*object.key);
            }
        } else {
            keys.push_back(item.key);
        }
        for (const auto& source_key : keys) {
            auto destination = destination_key(item, source_key, plan.prefix);
            if (!destination) co_return std::unexpected(destination.error());
            const std::pair<std::string, std::string> from{item.bucket, source_key};
            // The same source chosen twice is queued once. Different sources with one destination
            // are an error: "x/a.txt" and "y/a.txt" both map to "a.txt" under the prefix.
            if (auto seen = planned.find(*destination); seen != planned.end()) {
                if (seen->second == from) continue;
                co_return std::unexpected(AppError::config("Multiple source objects map to " + *destination +
                                                           ". Select them separately."));
            }
            planned.emplace(*destination, from);
            // Checked after repeats are skipped and before the head request, so the 10,001st
            // distinct object ends the preparation without being inspected.
            if (jobs.size() >= max_items)
                co_return std::unexpected(AppError::config("Copy exceeds 10,000 objects. Select a smaller folder."));
            auto head_call = [&] {
                return client.head_object(s3::HeadObjectInput{.bucket = item.bucket, .key = source_key});
            };
            // One request per object, each awaited before the next, so large selections take time;
            // the caller limits the total.
            auto head = co_await app.runtime.blocking(head_call);
            if (!head)
                co_return std::unexpected(
                    AppError::s3("Cannot inspect source " + source_key + ": " + head.error().report()));
            auto checked = ::transfer::remote::validate_head(*head);
            if (!checked) co_return std::unexpected(checked.error());
            // The job is created with twice the object's size, while the remote source below
            // records the size itself: 500 bytes give 1,000 here and 500 there.
            auto job = TransferJob::create(TransferType::Upload, plan.destination.id, plan.bucket, plan.region,
                                           *destination, {}, 2 * checked->second)
                           .with_group(group_id, group_name);
            job.remote_source = ::transfer::remote::RemoteSource{plan.source.id,
                                                                 plan.source.cache_identity(),
                                                                 plan.destination.cache_identity(),
                                                                 item.bucket,
                                                                 item.region,
                                                                 source_key,
                                                                 checked->first,
                                                                 std::nullopt,
                                                                 checked->second,
                                                                 true};
            jobs.push_back(std::move(job));
        }
    }
    co_return jobs;
}


}  // namespace

// The fields are read without a check after each one; finish returns either the item or the error.
json::Result<CopyItem> CopyItem::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct CopyItem");
    if (!fields) return std::unexpected(fields.error());
    CopyItem item;
    ::transfer::RecordReader read(*fields);
    read.required("profileId", item.profile_id);
    read.required("bucket", item.bucket);
    read.required("region", item.region);
    read.required("key", item.key);
    read.required("isFolder", item.is_folder);
    return read.finish(std::move(item));
}

// Keeps the last name of the selected item and drops its parents. With the prefix "in/", the file
// "a/b.txt" gives "in/b.txt", and "a/docs/x/y.txt" from the folder "a/docs/" gives
// "in/docs/x/y.txt".
AppResult<std::string> destination_key(const CopyItem& item, std::string_view source_key, std::string_view prefix) {
    const auto not_root = [] { return std::unexpected(AppError::config("Select files or named folders, not a bucket root.")); };
    if (item.key.empty()) return not_root();
    std::string_view base = item.key;
    if (item.is_folder) {
        // A folder must end with "/", or "docs" would also match keys such as "docs2/x" in the
        // prefix test below.
        if (!base.ends_with('/')) return not_root();
        base.remove_suffix(1);
    }
    const auto slash = base.rfind('/');
    const auto name = slash == std::string_view::npos ? base : base.substr(slash + 1);
    // Reached by keys such as the folder "a//" or the file "a/", where nothing follows the last
    // slash.
    if (name.empty()) return std::unexpected(AppError::config("Invalid source name"));
    std::string rest;
    if (item.is_folder) {
        if (!source_key.starts_with(item.key))
            return std::unexpected(AppError::s3("Source listing returned an unrelated key."));
        // The item's key includes its slash, so one is put back. The folder's marker leaves just
        // "/" and becomes "in/docs/".
        rest = "/" + std::string(source_key.substr(item.key.size()));
    } else if (source_key != item.key) {
        return std::unexpected(AppError::config("Source key mismatch"));
    }
    auto out = std::string(prefix) + std::string(name) + rest;
    // size() counts bytes, as S3's key limit does, so a non-ASCII character in UTF-8 counts more
    // than once. Exactly 1,024 passes.
    if (out.size() > 1'024) return std::unexpected(AppError::config("Destination key exceeds 1,024 bytes."));
    return out;
}

asio::awaitable<run::Outcome> copy_between_profiles(run::App& app, run::Args args) {
    auto items = args.required<std::vector<CopyItem>>("items");
    if (!items) co_return std::unexpected(items.error());
    auto bucket = args.required<std::string>("destinationBucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.required<std::string>("destinationRegion");
    if (!region) co_return std::unexpected(region.error());
    auto prefix = args.required<std::string>("destinationPrefix");
    if (!prefix) co_return std::unexpected(prefix.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    // An empty prefix means the bucket's root. Another must end with "/", because destination_key
    // joins the parts directly: "in" and "b.txt" would give "inb.txt".
    if (items->empty() || items->size() > max_items || bucket->empty() || region->empty() ||
        (!prefix->empty() && !prefix->ends_with('/')))
        co_return failure(AppError::config("Choose 1 to 10,000 source items and a destination folder."));
    // Refers into the vector, which is later moved into the plan. Moving a vector hands over its
    // storage, so the reference is still valid at the second profile check.
    const auto& source_id = items->front().profile_id;
    const bool one_source = std::ranges::all_of(*items, [&](const CopyItem& item) {
        return item.profile_id == source_id && !item.bucket.empty() && !item.region.empty();
    });
    if (source_id == expected->value_or("") || !one_source)
        co_return failure(AppError::config("Cross-profile copy needs one source profile and a different destination profile."));

    Plan plan;
    {
        // Both profiles are read under one guard, which is released at the end of the block so
        // that it is not held during the long preparation.
        auto guard = co_await app.profile_state->read();
        auto active = co_await app.runtime.blocking([&] { return guard->get_active_profile(); });
        if (!active) co_return failure(active.error());
        if (!*active) co_return failure(AppError::config("Select a destination profile."));
        if (auto same = operations::validate_operation_profile(*expected, (*active)->id); !same)
            co_return failure(same.error());
        auto source = guard->get_profile(source_id);
        if (!source) co_return failure(source.error());
        plan.destination = std::move(**active);
        plan.source = std::move(*source);
    }
    {
        auto guard = co_await app.s3_state->write();
        for (const auto& item : *items) {
            // Items of the same region share one client.
            if (plan.clients.contains(item.region)) continue;
            auto client = guard->get_client_for_region(plan.source, item.region);
            if (!client) co_return failure(client.error());
            plan.clients.emplace(item.region, std::move(*client));
        }
    }
    plan.items = std::move(*items);
    plan.bucket = *bucket;
    plan.region = *region;
    plan.prefix = *prefix;
    // The limit covers the whole preparation, listings and head requests included. The result has
    // two layers: the outer one fails on timeout, the inner one carries the error of prepare_jobs.
    auto jobs = co_await frame::within(prepare_jobs(app, plan), 120s);
    if (!jobs) co_return failure(AppError::s3("Copy preparation timed out; nothing was queued. Select fewer objects."));
    if (!*jobs) co_return failure(jobs->error());
    {
        // Profiles could change while no guard was held. Comparing cache identities, not just IDs,
        // also catches a profile that is still selected but has other settings.
        auto guard = co_await app.profile_state->read();
        auto active = co_await app.runtime.blocking([&] { return guard->get_active_profile(); });
        if (!active) co_return failure(active.error());
        if (!*active) co_return failure(AppError::config("Destination profile changed."));
        auto source = guard->get_profile(source_id);
        if (!source) co_return failure(source.error());
        if ((*active)->cache_identity() != plan.destination.cache_identity() ||
            source->cache_identity() != plan.source.cache_identity())
            co_return failure(AppError::config("Profile settings changed during preparation. Copy again."));
    }
    // Taken before the jobs are moved away. The caller gets the number of jobs, which can differ
    // from the number of items: one folder may give hundreds, an empty one none.
    const auto count = (*jobs)->size();
    if (auto queued = co_await transfer::enqueue(app, std::move(**jobs)); !queued) co_return failure(queued.error());
    co_return json::Ordered(count);
}

}  // namespace commands::cross_copy
