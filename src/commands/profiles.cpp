/*
 * Answers the storage-profile commands: listing, reading, adding, editing, deleting and activating
 * profiles, and trying a connection. The command coroutines read their arguments first, then use
 * one of two lock helpers to run a plain function on the blocking pool while the shared profile
 * state is held. The changing functions check their input, copy the manager's data, edit it and
 * commit with that copy. A new secret is stored before the commit and an old one is cleaned up
 * only after it, so the two sides of a failed save can be told apart. Trying a connection takes
 * the lock only to fetch a stored secret.
 */
#include "commands/profiles.hpp"

#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "s3/endpoint_policy.hpp"
#include "util/random.hpp"

namespace commands::profiles {

namespace {

using credentials::manager::ProfilesData;
using credentials::manager::ProfileState;
namespace policy = s3::endpoint_policy;

// Names are compared exactly, so "Work" and "work" can both exist. An add passes null for
// except_id; an update passes the profile's own id, without which saving a profile under its
// unchanged name would be refused as taken.
AppResult<void> refuse_taken_name(const ProfileManager& manager, const Profile& profile, const std::string* except_id) {
    for (const auto& [id, stored] : manager.data.profiles) {
        if (except_id != nullptr && id == *except_id) continue;
        if (stored.name == profile.name) return std::unexpected(AppError::profile_exists(profile.name));
    }
    return {};
}

// The manager, or the rejection that names the missing state and the command.
std::expected<std::shared_ptr<ProfileState>, json::Ordered> profile_state(run::App& app, const run::Args& args) {
    // The rejection is a bare string and not an AppError object. The lock helpers and
    // test_connection hand it on unchanged.
    if (!app.profile_state)
        return std::unexpected(json::Ordered("state `profileState` is not registered for command `" +
                                             std::string(args.command()) + "`"));
    return app.profile_state;
}

// Starts as an array, so having no profiles still answers with an empty list.
json::Ordered profile_list_json(const std::vector<Profile>& profiles) {
    json::Ordered out = json::Ordered::array();
    for (const auto& profile : profiles) out.push_back(profile.to_json());
    return out;
}

// Runs a changing step on the blocking pool with the write side held: the
// keychain and the file writes may block.
template <class Step>
asio::awaitable<run::Outcome> with_write_lock(run::App& app, const run::Args& args, Step step) {
    // This copy of the shared pointer keeps the state alive for as long as the guard below is
    // held.
    auto state = profile_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    // The guard lives in the coroutine's frame, so the lock stays held while the step runs on
    // another thread. The lambda refers to both guard and step by reference, which works only
    // because the call is awaited here and not started and left.
    auto guard = co_await (*state)->write();
    co_return co_await app.runtime.blocking([&]() -> run::Outcome { return step(*guard); });
}

// Same path as with_write_lock, with the read side. The steps passed to it take a const manager,
// so the compiler refuses a direct change made under the read lock.
template <class Step>
asio::awaitable<run::Outcome> with_read_lock(run::App& app, const run::Args& args, Step step) {
    auto state = profile_state(app, args);
    if (!state) co_return std::unexpected(state.error());
    auto guard = co_await (*state)->read();
    co_return co_await app.runtime.blocking([&]() -> run::Outcome { return step(*guard); });
}

run::Outcome profile_answer(AppResult<Profile> profile) {
    if (!profile) return std::unexpected(profile.error().to_json());
    return profile->to_json();
}

// An existing profile edited without re-entering its secret is tried with the stored one.
bool needs_stored_secret(const Profile& profile) {
    // A null pointer means the credential type has no secret to fill in, and an empty id means the
    // profile was never saved; neither case has anything to look up. A secret that was typed in is
    // tried as typed.
    const auto* secret = credentials::manager::secret_of(profile.credential_type);
    return secret != nullptr && secret->empty() && !profile.id.empty();
}

// Region and bucket count stay unset, which tells a failure from a success that found zero
// buckets.
TestConnectionResult failed(std::string message) { return {false, std::move(message), std::nullopt, std::nullopt}; }

}  // namespace

// All four keys are written for failures too, so a reader finds the same shape in either case.
json::Ordered TestConnectionResult::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["success"] = success;
    out["message"] = message;
    out["region"] = json::or_null(region);
    out["bucket_count"] = json::or_null(bucket_count);
    return out;
}

// Sorts the outcome into a listing, an unreachable endpoint, an error from outside the service, a
// denied listing and other service errors. The order matters: a dispatch failure that is no
// service error would otherwise end in the bare "Unknown: No message" text.
TestConnectionResult connection_result(const s3::Result<s3::ListBucketsOutput>& listed, const Profile& profile) {
    // Used only for display in the answer; a profile without a region is shown as us-east-1.
    const std::string region = profile.region.value_or("us-east-1");
    if (listed) {
        const auto count = listed->buckets.size();
        return {true, "Connected successfully! Found " + std::to_string(count) + " bucket(s)", region, count};
    }
    const s3::Error& error = listed.error();
    if (error.summary().find("dispatch failure") != std::string_view::npos)
        return failed("Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., " +
                      std::string(example_endpoint) + ") and that your network can reach it.");
    if (!error.is_service()) return failed("Connection failed: Unknown: No message");
    // A denied listing counts as success, because keys limited to certain buckets may be usable
    // without the right to list them all. The count is 0 here, so only the message tells this case
    // from an account without buckets.
    if (error.code() == "403" || error.code() == "AccessDenied")
        return {true,
                "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter "
                "bucket names manually or use a direct link.)",
                region, 0};
    // Either part may be empty and then gets a filler word: code "SlowDown" with no message gives
    // "Connection failed: SlowDown: No message".
    return failed("Connection failed: " + (error.code().empty() ? std::string("Unknown") : error.code()) + ": " +
                  (error.message().empty() ? std::string("No message") : error.message()));
}

// Everything that can be refused from the input is checked before the first write. An empty id
// gets a new UUID; a given one must be unused, since the insert_or_assign below would silently
// overwrite the profile that holds it.
AppResult<Profile> add_profile_to(ProfileManager& manager, Profile profile) {
    if (auto valid = profile.public_urls.validate(); !valid) return std::unexpected(valid.error());
    if (profile.id.empty()) profile.id = util::uuid_v4();
    if (auto free = refuse_taken_name(manager, profile, nullptr); !free) return std::unexpected(free.error());
    if (manager.data.profiles.contains(profile.id)) return std::unexpected(AppError::profile_exists(profile.id));

    // Copied before the first edit, because commit is handed the data as it was before the change.
    ProfilesData previous = manager.data;
    // The secret is stored under a reference of its own before the data that points at it is
    // committed. If storing fails, the function returns with the manager's data not yet edited.
    profile.secret_ref = util::uuid_v4();
    if (auto stored = manager.store_secret(profile); !stored) return std::unexpected(stored.error());
    const auto now = credentials::manager::now();
    profile.created_at = now;
    profile.updated_at = now;
    // The first profile becomes the active one. The test has to come before the insert, after
    // which the map is no longer empty.
    if (manager.data.profiles.empty()) {
        profile.is_default = true;
        manager.data.active_profile_id = profile.id;
    }
    const std::string id = profile.id;
    manager.data.profiles.insert_or_assign(id, profile);
    manager.sync_default_flags();
    // After a failed commit the new secret belongs to no saved profile, so it is removed here by
    // hand.
    if (auto committed = manager.commit(std::move(previous)); !committed) {
        manager.remove_secret(profile);
        return std::unexpected(committed.error());
    }
    // Read back from the manager, because sync_default_flags ran after the local copy was
    // inserted.
    return manager.get_profile(id);
}

// The id argument decides which profile is changed, whatever id the edited profile carries.
// Creation time and default flag come from the manager too, so an edit cannot alter them.
AppResult<Profile> update_profile_in(ProfileManager& manager, const std::string& id, Profile profile) {
    if (auto valid = profile.public_urls.validate(); !valid) return std::unexpected(valid.error());
    const auto found = manager.data.profiles.find(id);
    if (found == manager.data.profiles.end()) return std::unexpected(AppError::profile_not_found(id));
    // A copy, so that the old profile stays whole for fetching its secret and for the clean-up
    // while its entry is replaced.
    const Profile stored = found->second;
    if (auto free = refuse_taken_name(manager, profile, &id); !free) return std::unexpected(free.error());

    profile.id = id;
    profile.created_at = stored.created_at;
    profile.is_default = manager.data.active_profile_id == id;
    profile.updated_at = credentials::manager::now();
    // The saved secret is read only where the edit keeps it: a locked keyring would ask for its password.
    if (auto* new_secret = credentials::manager::secret_of(profile.credential_type);
        new_secret != nullptr && new_secret->empty()) {
        const auto hydrated = manager.hydrate_profile(stored);
        if (!hydrated) return std::unexpected(hydrated.error());
        // If the old credential type has no secret, the new one stays empty and is saved that way.
        if (const auto* old_secret = credentials::manager::secret_of(hydrated->credential_type)) *new_secret = *old_secret;
    }

    ProfilesData previous = manager.data;
    // An edit gets a fresh secret reference as well. Until the commit succeeds, the old profile
    // and its old reference still belong together, and undoing a failed save only means removing
    // the new secret.
    profile.secret_ref = util::uuid_v4();
    if (auto saved = manager.store_secret(profile); !saved) return std::unexpected(saved.error());
    manager.queue_secret_cleanup(stored);
    manager.data.profiles.insert_or_assign(id, profile);
    manager.sync_default_flags();
    if (auto committed = manager.commit(std::move(previous)); !committed) {
        manager.remove_secret(profile);
        return std::unexpected(committed.error());
    }
    // Reached only after a successful commit: from here on no saved data needs the old secret that
    // was queued above.
    manager.cleanup_pending_secrets();
    return manager.get_profile(id);
}

AppResult<void> delete_profile_from(ProfileManager& manager, const std::string& id) {
    ProfilesData previous = manager.data;
    const auto found = manager.data.profiles.find(id);
    if (found == manager.data.profiles.end()) return std::unexpected(AppError::profile_not_found(id));
    // Copied before the erase, which makes the iterator and the entry behind it invalid; the copy
    // is what the clean-up queue gets.
    const Profile removed = found->second;
    manager.data.profiles.erase(found);
    manager.queue_secret_cleanup(removed);
    if (manager.data.active_profile_id == id) {
        // Deleting the active profile moves the role to the first entry left in the map, and
        // deleting the last profile leaves no active one. Deleting any other profile keeps the
        // choice as it is.
        manager.data.active_profile_id = manager.data.profiles.empty()
                                             ? std::nullopt
                                             : std::optional(manager.data.profiles.begin()->first);
    }
    manager.sync_default_flags();
    if (auto committed = manager.commit(std::move(previous)); !committed) return committed;
    manager.cleanup_pending_secrets();
    return {};
}

// A profile that the endpoint policy refuses can stay stored, but it cannot be made active. An
// unknown id ends at get_profile, before anything is changed.
AppResult<void> set_active_profile_in(ProfileManager& manager, const std::string& id) {
    auto profile = manager.get_profile(id);
    if (!profile) return std::unexpected(profile.error());
    if (auto allowed = policy::check_profile(*profile); !allowed) return allowed;
    ProfilesData previous = manager.data;
    manager.data.active_profile_id = id;
    manager.sync_default_flags();
    return manager.commit(std::move(previous));
}

// An empty result means that the policy refuses none of the stored profiles.
std::vector<std::string> locked_profile_ids(const ProfileManager& manager) {
    std::vector<std::string> out;
    for (const auto& profile : manager.list_profiles())
        if (!policy::profile_allowed(profile)) out.push_back(profile.id);
    return out;
}

asio::awaitable<run::Outcome> list_profiles(run::App& app, run::Args args) {
    co_return co_await with_read_lock(app, args, [](const ProfileManager& manager) -> run::Outcome {
        return profile_list_json(manager.list_profiles());
    });
}

asio::awaitable<run::Outcome> get_profile(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    // The lambda refers to the id in this coroutine's frame, which lasts until the awaited step is
    // done.
    co_return co_await with_read_lock(
        app, args, [&](const ProfileManager& manager) { return profile_answer(manager.get_profile(*id)); });
}

asio::awaitable<run::Outcome> get_active_profile(run::App& app, run::Args args) {
    co_return co_await with_read_lock(app, args, [](const ProfileManager& manager) -> run::Outcome {
        // The answer never carries the secret, so a secret store that cannot be read does not matter here.
        const Profile* active = manager.stored_active_profile();
        return active != nullptr ? active->to_json() : json::Ordered(nullptr);
    });
}

asio::awaitable<run::Outcome> list_locked_profiles(run::App& app, run::Args args) {
    co_return co_await with_read_lock(app, args, [](const ProfileManager& manager) -> run::Outcome {
        return json::Ordered(locked_profile_ids(manager));
    });
}

// Bad arguments or a missing state reject the command. Problems with the connection itself come
// back as a normal answer with success set to false, so the editor can show the message.
asio::awaitable<run::Outcome> test_connection(run::App& app, run::Args args) {
    auto profile = args.required<Profile>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    if (needs_stored_secret(*profile)) {
        auto state = profile_state(app, args);
        if (!state) co_return std::unexpected(state.error());
        // The guard ends with this block, so a slow endpoint does not hold the profile lock during
        // the request below.
        auto guard = co_await (*state)->read();
        auto hydrate = [&] { return guard->hydrate_profile(*profile); };
        auto hydrated = co_await app.runtime.blocking(hydrate);
        if (!hydrated) co_return failed(hydrated.error().display()).to_json();
        *profile = std::move(*hydrated);
    }
    // Checked before a client is built, so no request goes to an endpoint that the policy refuses.
    if (auto allowed = policy::check_profile(*profile); !allowed)
        co_return failed(allowed.error().display()).to_json();
    // A client of its own: the shared clients and the profile store stay untouched.
    auto client = s3::client::client_from_sdk_config(s3::client::load_sdk_config(*profile), *profile);
    if (!client) co_return failed(client.error().display()).to_json();
    auto list = [&] { return client->list_buckets(); };
    const auto listed = co_await app.runtime.blocking(list);
    co_return connection_result(listed, *profile).to_json();
}

asio::awaitable<run::Outcome> add_profile(run::App& app, run::Args args) {
    auto profile = args.required<Profile>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    // Refused here, before the command waits for the write lock.
    if (auto allowed = policy::check_profile(*profile); !allowed) co_return std::unexpected(allowed.error().to_json());
    co_return co_await with_write_lock(app, args, [&](ProfileManager& manager) {
        return profile_answer(add_profile_to(manager, std::move(*profile)));
    });
}

asio::awaitable<run::Outcome> update_profile(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    auto profile = args.required<Profile>("profile");
    if (!profile) co_return std::unexpected(profile.error());
    // The policy is applied to the edited values, so an allowed profile cannot be changed into a
    // refused one.
    if (auto allowed = policy::check_profile(*profile); !allowed) co_return std::unexpected(allowed.error().to_json());
    co_return co_await with_write_lock(app, args, [&](ProfileManager& manager) {
        return profile_answer(update_profile_in(manager, *id, std::move(*profile)));
    });
}

asio::awaitable<run::Outcome> delete_profile(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await with_write_lock(
        app, args, [&](ProfileManager& manager) { return run::answer(delete_profile_from(manager, *id)); });
}

asio::awaitable<run::Outcome> set_active_profile(run::App& app, run::Args args) {
    auto id = args.required<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    co_return co_await with_write_lock(
        app, args, [&](ProfileManager& manager) { return run::answer(set_active_profile_in(manager, *id)); });
}

run::Outcome get_endpoint_policy(run::App&, const run::Args&) { return policy::policy().to_json(); }

// Answers with the refusal text that the policy supplies, as do the two other AWS tool commands
// below. The dereference relies on the policy holding such a text.
asio::awaitable<run::Outcome> check_aws_environment(run::App&, run::Args) {
    co_return std::unexpected(json::Ordered(*policy::aws_tools_enabled()));
}

asio::awaitable<run::Outcome> login_sso(run::App&, run::Args args) {
    // Read before the refusal, so a call without a profile name is told about the missing argument
    // first.
    auto name = args.required<std::string>("profileName");
    if (!name) co_return std::unexpected(name.error());
    co_return std::unexpected(json::Ordered(*policy::aws_tools_enabled()));
}

asio::awaitable<run::Outcome> discover_local_profiles(run::App&, run::Args) {
    co_return std::unexpected(json::Ordered(*policy::aws_tools_enabled()));
}

}  // namespace commands::profiles
