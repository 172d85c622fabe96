// get_object_permissions and set_object_permissions: the ACL of an object, or
// of every object under a folder.

#include <algorithm>

#include "commands/frame.hpp"
#include "commands/object_writes.hpp"
#include "s3/listing.hpp"

namespace commands::operations {

namespace {

using frame::operations_target;

struct PermissionArgs : frame::ObjectArgs {
    std::string key;
    bool is_folder = false;
    static constexpr auto fields() {
        return std::tuple_cat(frame::ObjectArgs::fields(), std::tuple{run::field("key", &PermissionArgs::key),
                                                                      run::field("isFolder", &PermissionArgs::is_folder)});
    }
};

// Extends PermissionArgs, so open_targets can take the arguments of both commands.
struct SetPermissionArgs : PermissionArgs {
    std::string canned_acl;
    static constexpr auto fields() {
        return std::tuple_cat(PermissionArgs::fields(), std::tuple{run::field("cannedAcl", &SetPermissionArgs::canned_acl)});
    }
};

// The target keys; a failed folder listing is repeated once in the bucket's real region.
asio::awaitable<AppResult<std::vector<std::string>>> permission_targets(run::App& app, frame::ObjectFrame& opened,
                                                                        const std::string& bucket,
                                                                        const std::string& key, bool folder) {
    auto keys = co_await list_keys_for_permission_target(app, opened.client, bucket, key, folder);
    if (keys) co_return keys;
    logging::warn(operations_target, "Permission target listing failed, attempting region discovery: {}",
                  keys.error().display());
    auto found = co_await rediscover_bucket_region(app, opened.profile, bucket);
    if (!found) co_return std::unexpected(found.error());
    // No other region was found, so repeating would fail the same way; the first listing error is
    // returned.
    if (!*found) co_return keys;
    const std::optional<std::string> region = **found;  // named: no temporaries in a co_await (g++ 12)
    auto client = co_await frame::client_for(app, opened.profile, region);
    if (!client) co_return std::unexpected(client.error());
    // Written back into the caller's frame, so that the ACL requests after the listing also go to
    // the region that was found.
    opened.client = std::move(*client);
    opened.region = region;
    // The answer of this second listing is final, whether it succeeds or not.
    co_return co_await list_keys_for_permission_target(app, opened.client, bucket, key, folder);
}

// The frame travels with the keys because the listing may have exchanged its client; the ACL
// requests must use this one.
struct Targets {
    frame::ObjectFrame opened;
    std::vector<std::string> keys;
};

// The frame of both commands: the target checked, the profile, the client and the target keys.
asio::awaitable<AppResult<Targets>> open_targets(run::App& app, const PermissionArgs& in) {
    // Checked before the profile is opened, so a refused target costs no request. The returned
    // key, with its slash for a folder, is used for the listing rather than the raw input.
    auto target = permission_target_key(in.key, in.is_folder);
    if (!target) co_return std::unexpected(target.error());
    auto opened = co_await frame::open(app, in.expected_profile_id, in.bucket, in.bucket_region);
    if (!opened) co_return std::unexpected(opened.error());
    auto keys = co_await permission_targets(app, *opened, in.bucket, *target, in.is_folder);
    if (!keys) co_return std::unexpected(keys.error());
    co_return Targets{std::move(*opened), std::move(*keys)};
}

// A grant without a grantee still gives a row, with just the permission filled in.
ObjectAclGrant grant_row(const s3::Grant& grant) {
    ObjectAclGrant row;
    if (grant.grantee) {
        row.grantee_type = grant.grantee->type;
        row.display_name = grant.grantee->display_name;
        row.id = grant.grantee->id;
        row.uri = grant.grantee->uri;
        row.email_address = grant.grantee->email_address;
    }
    row.permission = grant.permission;
    return row;
}

}  // namespace

// A folder always comes back ending in a slash: "photos" gives "photos/", and "photos/" stays as
// it is. An empty folder name is an error. An object key is returned unchanged once it passes the
// check for object keys.
AppResult<std::string> permission_target_key(const std::string& key, bool folder) {
    if (!folder) {
        if (auto named = frame::require_object_key(key); !named) return std::unexpected(named.error());
        return key;
    }
    if (key.ends_with('/')) return key;
    // An empty prefix is the whole bucket; "photos" would also take in "photos-private/".
    if (key.empty())
        return std::unexpected(
            AppError::config("Select a folder. An empty folder name would change every object in the bucket."));
    return key + "/";
}

// On success the list holds at least one key, which get_object_permissions relies on when it picks
// the smallest.
asio::awaitable<AppResult<std::vector<std::string>>> list_keys_for_permission_target(run::App& app,
                                                                                     const s3::Client& client,
                                                                                     const std::string& bucket,
                                                                                     const std::string& key,
                                                                                     bool folder) {
    // A single object is not looked up here; a key that does not exist shows up in the ACL
    // request.
    if (!folder) co_return std::vector<std::string>{key};
    auto listed = co_await s3::listing::list_recursive(app.runtime, client, bucket, key);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<std::string> keys;
    for (auto& object : *listed)
        if (object.key) keys.push_back(std::move(*object.key));
    // An empty listing falls back to the folder key itself, so the ACL request decides whether
    // there is an object of that name.
    if (keys.empty()) keys.push_back(key);
    co_return keys;
}

// For a folder only one object's ACL is read and stands for all; target_count tells how many
// objects the folder holds.
asio::awaitable<run::Outcome> get_object_permissions(run::App& app, run::Args args) {
    auto in = args.read<PermissionArgs>();
    if (!in) co_return std::unexpected(in.error());
    auto targets = co_await open_targets(app, *in);
    if (!targets) co_return refused(targets.error());
    const auto& keys = targets->keys;

    // The smallest key makes the choice independent of the listing order. A folder's own marker
    // wins if it exists, as "photos/" sorts before "photos/a.jpg". The dereference needs a list
    // that is not empty.
    const std::string first = *std::ranges::min_element(keys);
    auto acl = co_await app.runtime.blocking([&] { return targets->opened.client.get_object_acl(in->bucket, first); });
    // "available" is the assumption for a readable ACL; a classified error replaces it further
    // down.
    ObjectPermissions answer{in->key, in->is_folder, "available"};
    answer.target_count = keys.size();
    if (acl) {
        if (acl->owner) {
            answer.owner_display_name = acl->owner->display_name;
            answer.owner_id = acl->owner->id;
        }
        for (const auto& grant : acl->grants) answer.grants.push_back(grant_row(grant));
        co_return json::Ordered(answer);
    }
    const std::string text = s3_error_message(acl.error());
    // An ACL error the classifier knows is an answer, not a failure: its class becomes the status
    // and its text the message, without grants. Errors it does not know refuse the command.
    auto known = classify_acl_error(text);
    if (!known) co_return refused(AppError::s3(text));
    answer.status = std::move(known->first);
    answer.message = std::move(known->second);
    co_return json::Ordered(answer);
}

asio::awaitable<run::Outcome> set_object_permissions(run::App& app, run::Args args) {
    auto in = args.read<SetPermissionArgs>();
    if (!in) co_return std::unexpected(in.error());
    // Parsed before the targets are opened, so a wrong ACL name is refused before anything is
    // listed or changed.
    auto acl = parse_object_canned_acl(in->canned_acl);
    if (!acl) co_return refused(acl.error());
    auto targets = co_await open_targets(app, *in);
    if (!targets) co_return refused(targets.error());

    // One request per key, in turn; the first failure ends the command with the mapped ACL error.
    for (const auto& key : targets->keys) {
        // No version is given, so the ACL of the current version is set.
        const s3::PutObjectAclInput input{in->bucket, key, std::nullopt, *acl};
        auto put = co_await app.runtime.blocking([&] { return targets->opened.client.put_object_acl(input); });
        if (!put) co_return refused(map_acl_error(put.error()));
    }
    co_await frame::forget_bucket_listings(app, targets->opened.profile.id, in->bucket);
    // Reached only when each key was accepted, so the number of targets is also the number
    // changed. A folder with an empty listing counts as 1, for its own key.
    co_return json::Ordered(SetObjectPermissionsResult{targets->keys.size()});
}

}  // namespace commands::operations
