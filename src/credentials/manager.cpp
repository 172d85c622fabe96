/*
 * Holds the profiles in memory as data, keeps them in profiles.json and hands their secrets to
 * KeychainStorage under names the profiles give. create loads and normalizes the file, then
 * deletes the secrets queued earlier and lastly drops those that nothing names. commit serves
 * changes already made to data: it saves them or puts the previous state back. get_profile and
 * get_active_profile fill in the secret through hydrate_profile, while list_profiles returns the
 * stored entries as they are.
 */
#include "credentials/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"

namespace credentials::manager {

namespace {

constexpr std::string_view target = "kel_data_lib::credentials::manager";

// The path as a quoted, escaped text, the way the log shows paths.
std::string quoted(const std::filesystem::path& path) { return json::dump_compact(json::Value(path.string())); }

// Keeps the unreadable text of profiles.json beside it, never replacing a file.
AppResult<std::filesystem::path> keep_invalid_copy(const std::filesystem::path& data_dir, std::string_view text) {
    const auto path = data_dir / ("profiles.invalid-" + util::uuid_v4() + ".json");
    // O_EXCL makes open fail on an existing name, and mode 0600 keeps the copy to its owner, since
    // the text may hold secrets.
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(AppError::from_errno(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than asked: if 4 of 10 go out, written is 4 and the next call
        // passes the other 6.
        const auto n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::from_errno(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(AppError::from_errno(errno));
    return path;
}

}  // namespace

AppResult<ProfileManager> ProfileManager::create(const std::filesystem::path& data_dir, bool file_only,
                                                 std::shared_ptr<keychain::SecretBackend> backend) {
    const auto path = data_dir / "profiles.json";
    logging::info(target, "Initializing ProfileManager. Storage path: {}", quoted(path));

    ProfilesData data;
    bool trusted_file = true;
    std::error_code missing;
    if (!std::filesystem::exists(path, missing) || missing) {
        logging::info(target, "No profiles file found. Creating new.");
    } else {
        logging::info(target, "Found existing profiles file.");
        auto read = read_state_file(path);
        if (!read) return std::unexpected(read.error());
        const std::string& text = *read;

        auto value = json::parse_strict(text);
        auto loaded = value ? load_profiles_data(*value) : std::unexpected(value.error());
        if (loaded) {
            data = from_profiles_data(std::move(*loaded));
            logging::info(target, "Successfully loaded profiles data.");
        } else {
            auto copy = keep_invalid_copy(data_dir, text);
            // Without a copy the start fails here and profiles.json stays as it is, rather than
            // being replaced by an empty list at the next save.
            if (!copy) return std::unexpected(copy.error());
            // The reader's excerpt could be a piece of a secret of an older file shape.
            logging::error(target, "Failed to parse profiles.json: {}. Original saved to {}.",
                           loaded.error().without_excerpt(), quoted(*copy));
            trusted_file = false;
        }
    }

    ProfileManager manager(data_dir, std::move(data),
                           keychain::KeychainStorage("kel-data", data_dir, file_only, std::move(backend)));
    // Goes first because it shortens the pending list that drop_orphan_secrets reads. After an
    // unreadable file that list is empty, so nothing is written and the file stays until the next
    // save.
    manager.cleanup_pending_secrets();
    // With the profiles file set aside as unreadable, its secrets may still be wanted.
    if (trusted_file) manager.drop_orphan_secrets();
    return manager;
}

json::Result<ProfilesData> ProfileManager::load_profiles_data(const json::Value& value) {
    return read_profiles_file(value);
}

ProfilesData ProfileManager::from_profiles_data(ProfilesData data) {
    ProfilesData out;
    std::optional<std::string> first_id;
    std::optional<std::string> first_default;
    for (auto& [key, profile] : data.profiles) {
        // An empty id takes the map key: key a with no id becomes id a. With both empty a new
        // random id is made.
        if (profile.id.empty()) profile.id = key.empty() ? util::uuid_v4() : key;
        if (!first_id) first_id = profile.id;
        if (!first_default && profile.is_default) first_default = profile.id;
        // Copied because the profile is moved in the same call. Two profiles with one id leave
        // only the later one.
        const std::string id = profile.id;
        out.profiles.insert_or_assign(id, std::move(profile));
    }
    // The stored choice holds only if that profile exists. With active x missing, and a and b
    // present of which b is marked default, b becomes active; with no mark it is the first one
    // read, a. No active profile remains only when there are no profiles.
    if (data.active_profile_id && out.profiles.contains(*data.active_profile_id)) {
        out.active_profile_id = data.active_profile_id;
    } else if (first_default) {
        out.active_profile_id = first_default;
    } else {
        out.active_profile_id = first_id;
    }
    out.pending_secret_deletions = std::move(data.pending_secret_deletions);
    for (auto& [id, profile] : out.profiles) profile.is_default = (id == out.active_profile_id);
    return out;
}

AppResult<void> ProfileManager::save() const {
    const auto path = profiles_path();
    logging::info(target, "Saving profiles atomically to {}", quoted(path));
    return write_private_file(path, json::dump_pretty(data.to_json()));
}

AppResult<void> ProfileManager::commit(ProfilesData previous) {
    auto saved = save();
    // previous is the state before the caller's change. Only data goes back; secrets stored or
    // removed meanwhile stay that way.
    if (!saved) data = std::move(previous);
    return saved;
}

AppResult<Profile> ProfileManager::get_profile(std::string_view id) const {
    const auto found = data.profiles.find(std::string(id));
    if (found == data.profiles.end()) return std::unexpected(AppError::profile_not_found(std::string(id)));
    return hydrate_profile(found->second);
}

AppResult<std::optional<Profile>> ProfileManager::get_active_profile() const {
    const Profile* stored = stored_active_profile();
    if (stored == nullptr) return std::nullopt;
    return hydrate_profile(*stored);
}

const Profile* ProfileManager::stored_active_profile() const {
    if (!data.active_profile_id) return nullptr;
    const auto found = data.profiles.find(*data.active_profile_id);
    // The pointer leads into data, so it is good only until the entry is erased or commit puts the
    // old state back.
    return found != data.profiles.end() ? &found->second : nullptr;
}

std::vector<Profile> ProfileManager::list_profiles() const {
    std::vector<Profile> out;
    out.reserve(data.profiles.size());
    for (const auto& [id, profile] : data.profiles) out.push_back(profile);
    std::ranges::stable_sort(out, {}, &Profile::name);
    return out;
}

AppResult<Profile> ProfileManager::hydrate_profile(Profile profile) const {
    // The item name is taken from the stored profile with this id, if there is one, so an edited
    // copy still finds its secret; the given profile supplies it only when its id is unknown.
    const auto stored = data.profiles.find(profile.id);
    auto secret = load_secret(stored != data.profiles.end() ? stored->second : profile);
    if (!secret) return std::unexpected(secret.error());
    if (*secret) {
        if (auto* slot = secret_of(profile.credential_type)) *slot = std::move(**secret);
    }
    return profile;
}

AppResult<std::optional<std::string>> ProfileManager::load_secret(const Profile& profile) const {
    if (!has_secret(profile.credential_type)) return std::nullopt;
    auto secret = keychain_.get(profile.secret_item_name());
    if (secret) return std::move(*secret);
    // A missing item is no secret; a secrets file that cannot be read would otherwise end as the
    // server refusing an unsigned request, far from its cause.
    if (keychain::is_store_failure(secret.error())) return std::unexpected(secret.error());
    return std::nullopt;
}

AppResult<void> ProfileManager::store_secret(const Profile& profile) {
    const auto* secret = secret_of(profile.credential_type);
    if (secret == nullptr) return {};
    // Refused before the storage is called, so an item already kept isn't replaced by an empty
    // one.
    if (secret->empty())
        return std::unexpected(
            AppError::invalid_credentials("Enter a secret access key; the stored secret could not be read."));
    if (auto kept = keychain_.store(profile.secret_item_name(), *secret); !kept) return std::unexpected(kept.error());
    return {};
}

void ProfileManager::remove_secret(const Profile& profile) {
    if (!has_secret(profile.credential_type)) return;
    // The failure is only logged and not queued; a deletion that must be retried goes through
    // queue_secret_cleanup.
    if (auto removed = keychain_.remove(profile.secret_item_name()); !removed)
        logging::error(target, "Profile secret cleanup failed: {}", removed.error().display());
}

void ProfileManager::queue_secret_cleanup(const Profile& profile) {
    // Changes only data: the name outlives a restart once save has written it, and the next create
    // then deletes the item.
    if (has_secret(profile.credential_type)) data.pending_secret_deletions.push_back(profile.secret_item_name());
}

void ProfileManager::cleanup_pending_secrets() {
    if (data.pending_secret_deletions.empty()) return;
    std::vector<std::string> remaining;
    for (auto& name : data.pending_secret_deletions) {
        if (auto removed = keychain_.remove(name); !removed) {
            logging::error(target, "Secret cleanup pending; will retry on next startup: {}",
                           removed.error().display());
            // With a and b queued and b failing, a is forgotten and b stays for the next start.
            remaining.push_back(std::move(name));
        }
    }
    data.pending_secret_deletions = std::move(remaining);
    // If this save fails the file still lists the names already done; removing them again does no
    // harm, as an absent item counts as removed.
    if (auto saved = save(); !saved)
        logging::warn(target, "Could not persist secret cleanup progress: {}", saved.error().display());
}

void ProfileManager::drop_orphan_secrets() {
    // Names still queued count as named, so they are left to cleanup_pending_secrets. std::less<>
    // allows the look-up by string_view below.
    std::set<std::string, std::less<>> named(data.pending_secret_deletions.begin(), data.pending_secret_deletions.end());
    for (const auto& [id, profile] : data.profiles) named.insert(profile.secret_item_name());
    // A kill between storing a new secret and saving the profiles file leaves a secret under a
    // fresh random name that nothing names; secrets of other purposes carry other names.
    auto orphan = [&](std::string_view name) { return util::is_uuid(name) && !named.contains(name); };
    auto dropped = keychain_.prune_fallback(orphan);
    if (!dropped) logging::warn(target, "Could not drop unused secrets: {}", dropped.error().display());
    else if (*dropped > 0) logging::info(target, "Dropped {} unused secret(s) from the local secrets file", *dropped);
}

void ProfileManager::sync_default_flags() {
    // An empty active id equals no id, so then every flag is cleared.
    for (auto& [id, profile] : data.profiles) profile.is_default = (id == data.active_profile_id);
}

}  // namespace credentials::manager
