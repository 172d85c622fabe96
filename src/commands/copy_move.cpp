// copy_object and move_object: objects and folders copied by the service
// inside one profile, never onto an existing object; a move deletes a source
// only after its copy, and only while it is the version that was copied.

#include <algorithm>

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"
#include "s3/listing.hpp"

namespace commands::operations {

namespace {

using frame::operations_target;

// The JSON names of the copy and move arguments. The places are inherited, so copy_or_move can
// pass the parsed arguments on as CopyPlaces; the expected profile ID is used just for the profile
// check.
struct CopyArgsFields : CopyPlaces {
    std::optional<std::string> expected_profile_id;
    static constexpr auto fields() {
        return std::tuple{run::field("sourceBucket", &CopyArgsFields::source_bucket),
                          run::field("sourceRegion", &CopyArgsFields::source_region),
                          run::field("sourceKey", &CopyArgsFields::source_key),
                          run::field("destinationBucket", &CopyArgsFields::destination_bucket),
                          run::field("destinationRegion", &CopyArgsFields::destination_region),
                          run::field("destinationKey", &CopyArgsFields::destination_key),
                          run::field("expectedProfileId", &CopyArgsFields::expected_profile_id)};
    }
};

// The trailing "/" of the source key alone decides between the folder path and the single-object
// path: "docs/" is a folder, "docs" is an object.
bool is_folder(std::string_view key) { return !key.empty() && key.ends_with('/'); }

// A listed key relative to the source folder; a key outside it is taken whole.
std::string relative_part(const std::string& key, const std::string& folder) {
    // With the folder "docs/", the key "docs/a/x.txt" gives "a/x.txt", and the folder's own marker
    // "docs/" gives an empty string.
    return key.starts_with(folder) ? key.substr(folder.size()) : key;
}

// The client of a bucket: its cached region, else the page's, else the profile's own.
asio::awaitable<AppResult<s3::Client>> bucket_client(run::App& app, const Profile& profile, const std::string& bucket,
                                                     const std::optional<std::string>& page_region) {
    // The region is resolved for each bucket on its own, so source and destination may get clients
    // of different regions.
    auto region = co_await frame::resolve_region(app, profile, bucket, page_region);
    co_return co_await frame::client_for(app, profile, region);
}

// The named objects under the source folder, as listed.
asio::awaitable<AppResult<std::vector<s3::Object>>> source_folder_objects(run::App& app, const CopyPlaces& places,
                                                                          const Profile& profile) {
    auto client = co_await bucket_client(app, profile, places.source_bucket, places.source_region);
    if (!client) co_return std::unexpected(client.error());
    auto listed = co_await s3::listing::list_recursive(app.runtime, *client, places.source_bucket, places.source_key);
    if (!listed) co_return std::unexpected(listed.error());
    // The copy and move loops dereference each listed key without a check, so entries without a
    // key must go here.
    std::erase_if(*listed, [](const s3::Object& object) { return !object.key; });
    co_return std::move(*listed);
}

// The error for a move that fails after its copy was made. It names the key and says that the copy
// stays, because the object then exists in both places.
AppError moved_source_kept(const std::string& key, std::string_view error) {
    return AppError::s3("Copied " + key +
                        ", but could not conditionally remove the source. It may have changed, or the provider may not "
                        "support conditional deletion. The destination copy remains: " +
                        std::string(error));
}

// Narrows a folder's places to one of its objects. Buckets and regions are kept, and the caller's
// places stay as they were for the next round of its loop.
CopyPlaces one_object(const CopyPlaces& places, const std::string& source_key, std::string destination_key) {
    CopyPlaces out = places;
    out.source_key = source_key;
    out.destination_key = std::move(destination_key);
    return out;
}

// Runs the checks shared by copy and move, from the arguments alone first and the profile last,
// then hands over to the matching function. The profile obtained here serves the whole operation,
// so the objects of one folder are not split between profiles.
asio::awaitable<run::Outcome> copy_or_move(run::App& app, const run::Args& args, bool move) {
    auto in = args.read<CopyArgsFields>();
    if (!in) co_return std::unexpected(in.error());
    const CopyPlaces& places = *in;
    // An object or folder put onto itself is answered with null before the other checks: nothing
    // is copied and, for a move, nothing is deleted.
    if (places.source_bucket == places.destination_bucket && places.source_key == places.destination_key)
        co_return json::Ordered(nullptr);
    if (auto named = frame::require_object_key(places.source_key); !named) co_return refused(named.error());
    // A folder may have an empty destination key, which means the bucket's root. A single object
    // needs a full key of its own.
    if (!is_folder(places.source_key))
        if (auto named = frame::require_object_key(places.destination_key); !named) co_return refused(named.error());
    if (auto target = validate_folder_target(places.source_bucket, places.source_key, places.destination_bucket,
                                             places.destination_key);
        !target)
        co_return refused(target.error());
    auto profile = co_await frame::checked_profile(app, in->expected_profile_id);
    if (!profile) co_return refused(profile.error());
    if (move) co_return run::answer(co_await move_object_with_profile(app, places, *profile));
    co_return run::answer(co_await copy_object_with_profile(app, places, *profile));
}

}  // namespace

std::string destination_folder_key(std::string_view destination_key) {
    // An empty destination is the bucket's root, where keys begin with no "/".
    std::string out(destination_key);
    // "backup" becomes "backup/", while "backup/" and an empty key stay as they are. Without the
    // slash, "a.txt" would land at "backupa.txt" instead of inside the folder.
    if (!out.empty() && !out.ends_with('/')) out += '/';
    return out;
}

// Builds the request for a copy made in one call. The head supplies both the conditions that tie
// the copy to one source version and the settings that the new object should keep.
s3::CopyObjectInput build_copy_request(const std::string& destination_bucket, const std::string& destination_key,
                                       const std::string& source_bucket, const std::string& source_key,
                                       const s3::ObjectHead& head, const std::optional<AclGrantHeaders>& grants) {
    s3::CopyObjectInput input{destination_bucket, destination_key, copy_source(source_bucket, source_key, head.version_id)};
    // If the source is replaced between the head request and the copy, its ETag no longer matches
    // and the service refuses the copy, instead of pairing new content with the old settings.
    input.copy_source_if_match = head.etag;
    // "*" matches whatever object is at the destination, so a service that honours the header
    // refuses to overwrite it, even one written after the check in copy_single_object.
    input.if_none_match = "*";
    // S3 does not carry the storage class over by itself: a copy request without one gives a
    // standard object. So the class and the encryption settings are repeated from the head.
    input.settings.storage_class = head.storage_class;
    input.settings.server_side_encryption = head.server_side_encryption;
    input.settings.sse_kms_key_id = head.sse_kms_key_id;
    input.settings.bucket_key_enabled = head.bucket_key_enabled;
    // A copy does not inherit the source's ACL either. Without grants the request names none, and
    // the destination gets the service's default.
    if (grants) input.settings.grants = to_grants(*grants);
    return input;
}

// Copies one object and returns the ETag of the source, not of the copy. A move needs that value
// to prove later that the source is still what was copied.
asio::awaitable<AppResult<std::string>> copy_single_object(run::App& app, const CopyPlaces& places,
                                                          const Profile& profile) {
    auto destination = co_await bucket_client(app, profile, places.destination_bucket, places.destination_region);
    if (!destination) co_return std::unexpected(destination.error());
    auto source = co_await bucket_client(app, profile, places.source_bucket, places.source_region);
    if (!source) co_return std::unexpected(source.error());

    const s3::HeadObjectInput head_input{places.source_bucket, places.source_key};
    auto head = co_await app.runtime.blocking([&] { return source->head_object(head_input); });
    if (!head) co_return std::unexpected(AppError::s3(std::string(head.error().summary())));
    // The ETag is the condition of the copy and, in a move, of the deletion. Without one neither
    // could be tied to the content seen here.
    if (!head->etag) co_return std::unexpected(AppError::s3("Cannot safely copy an object without an ETag"));
    // The ACL is read for the version that the head described, so permissions and content belong
    // to the same version.
    auto acl = co_await app.runtime.blocking(
        [&] { return source->get_object_acl(places.source_bucket, places.source_key, head->version_id); });
    auto grants = grants_to_keep(acl, [](const s3::Error& error) {
        return AppError::s3("Cannot preserve source permissions: " + std::string(error.summary()));
    });
    if (!grants) co_return std::unexpected(grants.error());
    // The size picks the copy method below. A negative value must be refused before the cast to
    // unsigned, where -1 would become 18446744073709551615 and select the multipart path.
    if (!head->content_length || *head->content_length < 0)
        co_return std::unexpected(AppError::s3("S3 did not return a valid object size"));

    // An object of exactly the limit still goes in one request; one byte more makes it a multipart
    // copy.
    if (static_cast<std::uint64_t>(*head->content_length) > single_copy_limit) {
        // A multipart upload creates a new object and inherits no content type, so the source's is
        // passed on, with the generic binary type when the head has none.
        const std::string content_type = head->content_type.value_or("application/octet-stream");
        const MultipartCopy copy{*source, places.source_bucket, places.source_key, *destination,
                                 places.destination_bucket, places.destination_key, content_type, *head, *grants};
        auto copied = co_await copy_object_multipart(app, copy);
        if (!copied) co_return std::unexpected(copied.error());
    } else {
        // Services that ignore If-None-Match on copies would replace what is there.
        auto free = co_await app.runtime.blocking(
            [&] { return destination_is_free(*destination, places.destination_bucket, places.destination_key); });
        if (!free) co_return std::unexpected(free.error());
        auto input = build_copy_request(places.destination_bucket, places.destination_key, places.source_bucket,
                                        places.source_key, *head, *grants);
        auto copied = co_await app.runtime.blocking([&] { return destination->copy_object(input); });
        // If grants were sent and the service reports them as unsupported, the copy is tried once
        // more without them. The input is otherwise unchanged, so the ETag and the If-None-Match
        // conditions hold for the second try too. Other errors are returned at once.
        if (!copied && *grants && is_unsupported(copied.error())) {
            input.settings.grants = {};
            copied = co_await app.runtime.blocking([&] { return destination->copy_object(input); });
        }
        if (!copied) co_return std::unexpected(AppError::s3(std::string(copied.error().summary())));
    }
    // This runs after each copied object, so when a folder copy stops halfway, the listings are
    // already forgotten for the copies that were made.
    co_await frame::forget_bucket_listings(app, profile.id, places.destination_bucket);
    co_return *head->etag;
}

// The last step of a move, for one source object. Each failure goes through moved_source_kept,
// since the copy exists by then.
asio::awaitable<AppResult<void>> delete_moved_source(run::App& app, const s3::Client& client, const std::string& bucket,
                                                    const std::string& key, const std::string& etag) {
    // Services that ignore If-Match on deletes would remove a newer source.
    const s3::HeadObjectInput head_input{bucket, key};
    auto head = co_await app.runtime.blocking([&] { return client.head_object(head_input); });
    if (!head) co_return std::unexpected(moved_source_kept(key, head.error().summary()));
    // A head without an ETag also compares as different, so a source that cannot be identified is
    // kept.
    if (head->etag != etag) co_return std::unexpected(moved_source_kept(key, "the source changed after it was copied"));
    s3::DeleteObjectInput input{bucket, key};
    // The condition covers the time between the head request and the deletion. The input names no
    // version, so in a versioned S3 bucket this adds a delete marker and older versions remain.
    input.if_match = etag;
    auto deleted = co_await app.runtime.blocking([&] { return client.delete_object(input); });
    if (!deleted) co_return std::unexpected(moved_source_kept(key, deleted.error().summary()));
    co_return AppResult<void>{};
}

// Copies one object, or a folder's objects one after another. The first failure ends a folder
// copy, and the copies made before it stay at the destination.
asio::awaitable<AppResult<void>> copy_object_with_profile(run::App& app, const CopyPlaces& places,
                                                         const Profile& profile) {
    if (!is_folder(places.source_key)) {
        auto copied = co_await copy_single_object(app, places, profile);
        if (!copied) co_return std::unexpected(copied.error());
        co_return AppResult<void>{};
    }
    logging::info(operations_target, "Starting recursive folder copy from {}/{} to {}/{}", places.source_bucket,
                  places.source_key, places.destination_bucket, places.destination_key);
    // The listing is complete before the first copy, so objects that this copy writes into the
    // same bucket do not join the loop.
    auto objects = co_await source_folder_objects(app, places, profile);
    if (!objects) co_return std::unexpected(objects.error());
    logging::info(operations_target, "Found {} objects to copy in folder", objects->size());

    const std::string folder = destination_folder_key(places.destination_key);
    bool has_marker = false;
    for (const auto& listed : *objects) {
        const std::string& key = *listed.key;
        has_marker = has_marker || key == places.source_key;
        // With the source "docs/" and the destination "backup", "docs/a/x.txt" goes to
        // "backup/a/x.txt" and the marker "docs/" to "backup/".
        const std::string destination_key = folder + relative_part(key, places.source_key);
        if (destination_key.empty()) continue;  // the bucket's root needs no marker
        auto copied = co_await copy_single_object(app, one_object(places, key, destination_key), profile);
        if (!copied) co_return std::unexpected(copied.error());
    }
    // A folder may exist just as a prefix of other keys. The destination then gets a marker of its
    // own, also when the listing was empty.
    if (!has_marker && !folder.empty()) {
        const std::optional<std::string> no_file;  // named: no temporaries in a co_await (g++ 12)
        auto marker = co_await put_object_from_file(app, places.destination_bucket, folder, profile,
                                                    places.destination_region, no_file);
        if (!marker) co_return std::unexpected(marker.error());
    }
    logging::info(operations_target, "Recursive folder copy completed: {} objects copied", objects->size());
    co_return AppResult<void>{};
}

// Works in two phases: all copies first, then the deletions. A copy that fails returns before the
// first deletion, so the source is still whole.
asio::awaitable<AppResult<void>> move_object_with_profile(run::App& app, const CopyPlaces& places,
                                                         const Profile& profile) {
    // The deletion phase works from this list alone, so a source object is removed just when it
    // was recorded here with the ETag it had.
    std::vector<std::pair<std::string, std::string>> copied;  // (source key, copied ETag)
    if (!is_folder(places.source_key)) {
        auto etag = co_await copy_single_object(app, places, profile);
        if (!etag) co_return std::unexpected(etag.error());
        copied.emplace_back(places.source_key, std::move(*etag));
    } else {
        auto objects = co_await source_folder_objects(app, places, profile);
        if (!objects) co_return std::unexpected(objects.error());
        // unique drops neighbours only, hence the sort. A key listed twice would otherwise find
        // its own first copy at the destination and be refused, which would fail the move.
        std::ranges::sort(*objects, {}, &s3::Object::key);
        const auto repeated = std::ranges::unique(*objects, {}, &s3::Object::key);
        objects->erase(repeated.begin(), repeated.end());
        const std::string folder = destination_folder_key(places.destination_key);
        for (const auto& listed : *objects) {
            const std::string& key = *listed.key;
            const std::string destination_key = folder + relative_part(key, places.source_key);
            // Source "docs/" moved to the root gives an empty key for the marker "docs/". It is
            // recorded with the ETag from the listing; a marker listed without one stays in the
            // source.
            if (destination_key.empty()) {
                // Moved into the bucket's root, the folder's marker has no copy to make but still goes.
                if (listed.etag) copied.emplace_back(key, *listed.etag);
                continue;
            }
            auto etag = co_await copy_single_object(app, one_object(places, key, destination_key), profile);
            if (!etag) co_return std::unexpected(etag.error());
            copied.emplace_back(key, std::move(*etag));
        }
    }

    // The sources share one bucket, so one client serves all deletions.
    auto client = co_await bucket_client(app, profile, places.source_bucket, places.source_region);
    if (!client) co_return std::unexpected(client.error());
    // Starts as success, which is also the answer when nothing was recorded. The first failed
    // deletion ends the loop, and the remaining sources stay beside their copies.
    AppResult<void> outcome;
    for (const auto& [key, etag] : copied) {
        outcome = co_await delete_moved_source(app, *client, places.source_bucket, key, etag);
        if (!outcome) break;
    }
    // Done before the outcome is returned, even on failure, because deletions before the failed
    // one have already changed the bucket.
    co_await frame::forget_bucket_listings(app, profile.id, places.source_bucket);
    co_return outcome;
}

asio::awaitable<run::Outcome> copy_object(run::App& app, run::Args args) {
    co_return co_await copy_or_move(app, args, false);
}

asio::awaitable<run::Outcome> move_object(run::App& app, run::Args args) {
    co_return co_await copy_or_move(app, args, true);
}

}  // namespace commands::operations
