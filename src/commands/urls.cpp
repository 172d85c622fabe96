/*
 * Builds public links for selected objects, probes one such link anonymously, and queues imports
 * that fetch URLs into a bucket. Each command first decodes its arguments, then has
 * operation_profile confirm that the active connection is the expected one. Links come from
 * link_for, shared by the listing and the probe. An import also looks up the current ETags of the
 * objects it would replace, confirms the connection a second time, and only then hands its jobs to
 * the transfer manager. Blocking network calls are wrapped in callables and awaited through
 * app.runtime, off the coroutine.
 */
#include "commands/urls.hpp"

#include <map>
#include <set>
#include <vector>

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "s3/listing.hpp"
#include "core/runtime.hpp"
#include "transfer/manager.hpp"
#include "transfer/public_url.hpp"
#include "transfer/url_import.hpp"
#include "util/random.hpp"
#include "transfer/web.hpp"

namespace commands::urls {

namespace {

constexpr std::size_t max_selected = 10'000;
constexpr std::size_t max_entries = 500;
constexpr std::size_t max_batch_bytes = 2'097'152;
// checks_limit bounds the whole batch of destination checks and check_limit a single HeadObject.
// Both are needed because the checks run in sequence: six replies of 20 seconds each stay under
// the single limit but use up the 120 seconds of the batch.
constexpr auto checks_limit = std::chrono::seconds(120);
constexpr auto check_limit = std::chrono::seconds(30);

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// The link of one key: the page's own address for it when given, else built.
AppResult<std::string> link_for(const credentials::manager::Profile& profile, const std::string& bucket,
                                const std::optional<std::string>& region, const std::string& key,
                                const std::optional<std::string>& override_text) {
    // The page's address is the whole link: only normalized, never trimmed, so "…/file/" stays a folder link.
    if (override_text && !override_text->empty()) {
        auto url = transfer::public_url::base_url(*override_text);
        if (!url) return std::unexpected(url.error());
        return url->text;
    }
    return transfer::public_url::build(profile, bucket, region, key);
}

// One anonymous HEAD; blocks, so it runs on the blocking pool.
AppResult<int> head_status(std::string link) {
    auto response = transfer::web::send_public("HEAD", link, {}, {});
    if (!response) return std::unexpected(response.error());
    // Any HTTP status is a result here, even 403 or 404; only a request that got no response is an
    // error.
    return response->status();
}

// Made outside the coroutine: g++ 12 destroys a lambda's captures made inside one twice.
auto head_call(std::string link) {
    return [link = std::move(link)] { return head_status(link); };
}

using transfer::url_import::ImportEntry;

// The ETag each replacing entry's destination has now (none when it does not
// exist), one HeadObject after another; blocks, so it runs on the blocking pool.
AppResult<std::vector<std::optional<std::string>>> destination_etags(const s3::Client& client, const std::string& bucket,
                                                                    const std::string& prefix,
                                                                    const std::vector<ImportEntry>& entries,
                                                                    const std::shared_ptr<std::atomic<bool>>& cancel) {
    // Holds exactly one slot per entry, in the same order, because queue_url_imports pairs the two
    // lists by index. For entries A (replace, exists), B (no replace) and C (replace, 404) it
    // becomes [etag of A, none, none].
    std::vector<std::optional<std::string>> out;
    for (const auto& entry : entries) {
        if (!entry.replace) {
            out.emplace_back();
            continue;
        }
        auto head = client.head_object(s3::HeadObjectInput{.bucket = bucket, .key = prefix + entry.path},
                                       s3::CallOptions{check_limit, cancel});
        if (!head) {
            // One timeout ends the batch at once, so the remaining entries are not asked about.
            if (head.error().kind() == s3::Error::Kind::Timeout)
                return std::unexpected(AppError::s3("Destination check timed out. No imports were queued."));
            // A 404 means there is nothing to replace yet, which is a valid answer. Other failures
            // leave the state of the destination unknown and refuse the whole batch.
            if (head.error().status() == 404) {
                out.emplace_back();
                continue;
            }
            return std::unexpected(
                AppError::s3("Cannot verify a replacement destination. Check S3 permissions; no imports were queued."));
        }
        // The ETag later becomes the job's expected_etag, so an existing object without one cannot
        // be tied to the version seen here.
        if (!head->etag || head->etag->empty())
            return std::unexpected(AppError::config("Destination has no ETag; safe replacement is unavailable."));
        out.push_back(head->etag);
    }
    return out;
}

auto destination_call(s3::Client client, std::string bucket, std::string prefix, std::vector<ImportEntry> entries) {
    // Capturing by copy lets the callable own the client, strings and entries, so it does not
    // depend on the coroutine's locals while it runs on another thread. The cancel flag is
    // supplied by whoever invokes it and reaches each HeadObject call.
    return [=](std::shared_ptr<std::atomic<bool>> cancel) { return destination_etags(client, bucket, prefix, entries, cancel); };
}

// Takes the argument as raw JSON and decodes item by item, so that a wrong type or a bad entry is
// reported with the argument and command names. The first bad entry refuses the whole list; an
// empty array passes here and is refused by queue_url_imports.
std::expected<std::vector<ImportEntry>, json::Ordered> import_entries(const run::Args& args) {
    auto raw = args.required<json::Value>("entries");
    if (!raw) return std::unexpected(raw.error());
    const auto invalid = [&](const std::string& reason) {
        return std::unexpected(json::Ordered("invalid args `entries` for command `" + std::string(args.command()) + "`: " + reason));
    };
    if (!raw->is_array()) return invalid(json::invalid_type(*raw, "a sequence").message);
    std::vector<ImportEntry> out;
    for (const auto& item : *raw) {
        auto entry = ImportEntry::from_json(item);
        if (!entry) return invalid(entry.error().message);
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

// Checks everything that needs no network first, then the destinations, then the connection again.
// Jobs are added only after all of this has passed, so a refused entry means that none of the
// batch is queued.
asio::awaitable<run::Outcome> queue_url_imports(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto prefix = args.required<std::string>("prefix");
    if (!prefix) co_return std::unexpected(prefix.error());
    auto entries = import_entries(args);
    if (!entries) co_return std::unexpected(entries.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    if (entries->empty() || entries->size() > max_entries)
        co_return failure(AppError::config("Import between 1 and " + std::to_string(max_entries) + " URLs at a time."));
    // The prefix is joined to each path without a separator, hence the required slash: "a/" and
    // "b.txt" give "a/b.txt", while "a" would give "ab.txt". An empty prefix means the top of the
    // bucket.
    if (bucket->empty() || (!prefix->empty() && !prefix->ends_with('/')))
        co_return failure(AppError::config("Invalid destination folder."));
    std::set<std::string> keys;
    std::size_t batch_bytes = 0;
    for (const auto& entry : *entries) {
        if (auto valid = entry.validate(); !valid) co_return failure(valid.error());
        std::string key = *prefix + entry.path;
        // The length is tested before the key is moved into the set. insert reports false for a
        // key already present, so two entries cannot write to the same object.
        if (key.size() > s3::listing::max_key_bytes || !keys.insert(std::move(key)).second)
            co_return failure(AppError::config("Destination keys must be unique and at most 1,024 bytes."));
        // Counts URL, path, header names and header values over all entries; the shared prefix is
        // left out. The total may equal the limit but not exceed it.
        batch_bytes += entry.url.size() + entry.path.size();
        for (const auto& [name, value] : entry.headers) batch_bytes += name.size() + value.size();
    }
    if (batch_bytes > max_batch_bytes) co_return failure(AppError::config("Import configuration exceeds 2 MiB."));

    auto first = co_await operation_profile(app, *expected);
    if (!first) co_return failure(first.error());
    auto client = co_await frame::client_for(app, *first, *region);
    if (!client) co_return failure(client.error());
    auto checks = destination_call(*client, *bucket, *prefix, *entries);
    auto etags = co_await app.runtime.blocking_within(checks_limit, std::move(checks));
    // The result has two layers: the outer one is empty when the batch ran out of time, the inner
    // one carries the error of a check that failed.
    if (!etags) co_return failure(AppError::s3("Destination checks timed out. No imports were queued."));
    if (!*etags) co_return failure(etags->error());

    // One id for the whole batch, so its jobs form a single group.
    const std::string group_id = util::uuid_v4();
    std::vector<transfer::TransferJob> jobs;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& entry = (*entries)[i];
        auto job = transfer::TransferJob::create(transfer::TransferType::Upload, first->id, *bucket, *region,
                                                 *prefix + entry.path, "", 0)
                       .with_group(group_id, "URL import to s3://" + *bucket + "/" + *prefix);
        transfer::url_import::UrlSource source;
        source.max_attempts = entry.max_attempts;
        source.max_bytes = entry.max_bytes;
        source.sha256 = entry.sha256;
        // Index i matches entry i. None stands both for an entry that does not replace and for a
        // replacement whose destination did not exist.
        source.expected_etag = (**etags)[i];
        source.profile_identity = first->cache_identity();
        source.url = entry.url;
        source.headers = entry.headers;
        job.url_import = std::move(source);
        jobs.push_back(std::move(job));
    }
    // The destination checks can take up to two minutes, during which the active connection may
    // change. Comparing cache_identity as well as the id catches a profile whose identity differs
    // although its id is still the expected one.
    auto second = co_await operation_profile(app, *expected);
    if (!second) co_return failure(second.error());
    if (second->cache_identity() != first->cache_identity())
        co_return failure(AppError::config("Connection changed. Review the import again."));
    // Taken before the jobs are moved away, since the vector's size can't be relied on afterwards.
    // The answer is therefore the number of jobs handed over.
    const std::uint64_t count = jobs.size();
    auto& manager = app.transfer_state;
    manager->set_app_handle(&app.shell);
    [[maybe_unused]] auto added = co_await manager->add_jobs(std::move(jobs));  // journal failures mark the jobs Failed
    // Runs after add_jobs has completed, so the new jobs are already with the manager when the
    // queue is processed.
    transfer::manager::TransferManager::process_queue(manager, app.s3_state, app.profile_state);
    co_return json::Ordered(count);
}

asio::awaitable<AppResult<credentials::manager::Profile>> operation_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id) {
    // Without an active profile the given error is returned, and the id comparison is not reached.
    auto active = co_await frame::active_profile_or(app, AppError::config("Choose a connection."));
    if (!active) co_return std::unexpected(active.error());
    if (auto same = operations::validate_operation_profile(expected_profile_id, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

asio::awaitable<run::Outcome> get_public_urls(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto keys = args.required<std::vector<std::string>>("keys");
    if (!keys) co_return std::unexpected(keys.error());
    auto overrides = args.optional<std::map<std::string, std::string>>("overrides");
    if (!overrides) co_return std::unexpected(overrides.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    bool selection_ok = !keys->empty() && keys->size() <= max_selected;
    // A key ending in "/" is a folder marker rather than a file; one such key, or an empty one,
    // refuses the whole selection.
    for (const auto& key : *keys) selection_ok = selection_ok && !key.empty() && !key.ends_with('/');
    if (!selection_ok) co_return failure(AppError::config("Select between 1 and 10,000 files."));
    auto profile = co_await operation_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    if (*overrides) {
        const std::set<std::string> selected(keys->begin(), keys->end());
        bool matching = (*overrides)->size() <= keys->size();
        // Overrides may cover just part of the selection, but each must name a selected key. Keys
        // "a" and "b" with an override for "a" pass; an override for "c" is refused.
        for (const auto& [key, link] : **overrides) matching = matching && selected.contains(key);
        if (!matching) co_return failure(AppError::config("URL overrides must match selected files."));
    }
    json::Ordered links = json::Ordered::array();
    for (const auto& key : *keys) {
        std::optional<std::string> given;
        if (*overrides)
            if (auto found = (*overrides)->find(key); found != (*overrides)->end()) given = found->second;
        // Links are added in the order of keys, so the caller can match them by position. One that
        // cannot be made fails the command, and no partial list is returned.
        auto link = link_for(*profile, *bucket, *region, key, given);
        if (!link) co_return failure(link.error());
        links.push_back(std::move(*link));
    }
    co_return links;
}

asio::awaitable<run::Outcome> check_public_url(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto key = args.required<std::string>("key");
    if (!key) co_return std::unexpected(key.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());
    auto given = args.optional<std::string>("urlOverride");
    if (!given) co_return std::unexpected(given.error());

    auto profile = co_await operation_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    auto link = link_for(*profile, *bucket, *region, *key, *given);
    if (!link) co_return failure(link.error());
    auto work = head_call(std::move(*link));
    // The request blocks, so it is awaited through the runtime, and the callable owns its copy of
    // the link.
    auto status = co_await app.runtime.blocking(std::move(work));
    if (!status) co_return failure(status.error());
    // Both branches answer with a plain message, not an error: 204 counts as success, while 403 or
    // 405 is reported with its number. Only a request without a response fails the command.
    if (*status >= 200 && *status <= 299)
        co_return json::Ordered("Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    co_return json::Ordered("Anonymous HEAD returned HTTP " + std::to_string(*status) +
                            ". Access is not confirmed; some hosts do not support HEAD.");
}

}  // namespace commands::urls
