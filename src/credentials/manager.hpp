#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/keychain.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "util/async_rwlock.hpp"

namespace credentials::manager {

// The one store of storage profiles, written to profiles.json after every
// change. It has no lock of its own: it is shared behind ProfileState.
class ProfileManager {
public:
    // Reads profiles.json from data_dir (an unreadable one is copied aside and
    // the store starts empty) and retries pending secret deletions. backend
    // null means the desktop's Secret Service.
    [[nodiscard]] static AppResult<ProfileManager> create(const std::filesystem::path& data_dir, bool file_only,
                                                          std::shared_ptr<keychain::SecretBackend> backend = nullptr);

    [[nodiscard]] static json::Result<ProfilesData> load_profiles_data(const json::Value& value);
    // Ids filled in, the active profile chosen, is_default set to match.
    [[nodiscard]] static ProfilesData from_profiles_data(ProfilesData data);

    [[nodiscard]] AppResult<void> save() const;
    // Saves; on failure data goes back to previous and the error is returned.
    [[nodiscard]] AppResult<void> commit(ProfilesData previous);

    [[nodiscard]] AppResult<Profile> get_profile(std::string_view id) const;
    // Nothing when no profile is active; an error when its secret store cannot be read.
    [[nodiscard]] AppResult<std::optional<Profile>> get_active_profile() const;
    // The active profile as stored, without its secret; none when no profile is active.
    [[nodiscard]] const Profile* stored_active_profile() const;
    // Sorted by name in byte order; without secrets.
    [[nodiscard]] std::vector<Profile> list_profiles() const;
    [[nodiscard]] AppResult<Profile> hydrate_profile(Profile profile) const;

    // Nothing when the profile has no stored secret; an error when the store itself
    // (a damaged or unreadable secrets file) says why it cannot answer.
    [[nodiscard]] AppResult<std::optional<std::string>> load_secret(const Profile& profile) const;
    [[nodiscard]] AppResult<void> store_secret(const Profile& profile);
    void remove_secret(const Profile& profile);
    void queue_secret_cleanup(const Profile& profile);
    void cleanup_pending_secrets();
    // Drops fallback secrets under profile-style names that no profile or pending deletion names.
    void drop_orphan_secrets();
    void sync_default_flags();

    // The live state; changed by the profile commands under the write side.
    ProfilesData data;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] std::filesystem::path profiles_path() const { return data_dir_ / "profiles.json"; }

private:
    ProfileManager(std::filesystem::path data_dir, ProfilesData data, keychain::KeychainStorage keychain)
        : data(std::move(data)), data_dir_(std::move(data_dir)), keychain_(std::move(keychain)) {}

    std::filesystem::path data_dir_;
    keychain::KeychainStorage keychain_;
};

// The profile manager as the application shares it.
using ProfileState = util::AsyncRwLock<ProfileManager>;

}  // namespace credentials::manager
