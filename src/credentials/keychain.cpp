/*
 * Stores named secrets in the desktop's keyring and falls back to a private JSON file when the
 * keyring fails, or uses the file alone when file_only_ is set. get looks in the file first, then
 * in the keyring under the current name, then under the legacy one, which it moves over. The file
 * goes first because store leaves a secret there only when the keyring refused it, so that copy is
 * the newest; a successful keyring write must therefore clear it. Changes of the file run under
 * one process-wide lock; plain reads take none.
 */
#include "credentials/keychain.hpp"

#include <mutex>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace credentials::keychain {

namespace {

constexpr std::string_view target = "kel_data_lib::credentials::keychain";

// Both stores of the process share secrets.json: every read-change-write of
// it happens under this one lock, so no change overwrites another.
std::mutex& fallback_file_mutex() {
    // This mutex is not recursive: code holding it may call load_fallback and save_fallback, but
    // write_fallback, remove_fallback and prune_fallback would lock it again.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool is_store_failure(const AppError& error) {
    return error.kind() == AppError::Kind::SerializationError || error.kind() == AppError::Kind::IoError;
}

KeychainStorage::KeychainStorage(std::string prefix, const std::filesystem::path& data_dir, bool file_only,
                                 std::shared_ptr<SecretBackend> backend)
    : prefix_(std::move(prefix)),
      fallback_path_(data_dir / "secrets.json"),
      file_only_(file_only),
      backend_(backend ? std::move(backend) : secret_service_backend()) {}

AppResult<KeychainStorage::Entry> KeychainStorage::entry(std::string_view name) const {
    // With the prefix kel-data and the name abc the account is kel-data-abc; the legacy account
    // for the same name is kel-s3-client-abc, under another service.
    std::string account = prefix_ + "-" + std::string(name);
    // Secret Service attributes travel as D-Bus strings, which must be UTF-8.
    if (!util::is_valid_utf8(account)) return std::unexpected(AppError::keychain("Invalid keychain account name"));
    return Entry{std::string(service), std::move(account)};
}

AppResult<KeychainStorage::Entry> KeychainStorage::legacy_entry(std::string_view name) const {
    std::string account = std::string(legacy_account_prefix) + std::string(name);
    if (!util::is_valid_utf8(account)) return std::unexpected(AppError::keychain("Invalid keychain account name"));
    return Entry{std::string(legacy_service), std::move(account)};
}

AppResult<KeychainStorage::SecretMap> KeychainStorage::load_fallback() const {
    std::error_code error;
    if (!std::filesystem::exists(fallback_path_, error) || error) return SecretMap{};
    auto read = read_state_file(fallback_path_);
    if (!read) return std::unexpected(read.error());
    const std::string& content = *read;
    if (util::trim(content).empty()) return SecretMap{};

    auto parse_failed = [](const std::string& message) {
        return std::unexpected(AppError::serialization("Failed to parse fallback secrets store: " + message));
    };
    auto value = json::parse_strict(content);
    // An excerpt of this file could show part of a secret, so the message goes on without it.
    if (!value) return parse_failed(value.error().without_excerpt());
    auto fields = json::Fields::of(*value, "struct SecretsData");
    if (!fields) return parse_failed(fields.error().message);
    auto secrets = fields->or_default<SecretMap>("secrets", {});
    if (!secrets) return parse_failed(secrets.error().message);
    return std::move(*secrets);
}

AppResult<void> KeychainStorage::save_fallback(const SecretMap& secrets) const {
    json::Ordered data;
    // Set before the loop so that an empty map still writes the object; read_fallback relies on
    // this to tell a blank file from a store without secrets.
    data["secrets"] = json::Ordered::object();
    for (const auto& [name, secret] : secrets) data["secrets"][name] = secret;
    return write_private_file(fallback_path_, json::dump_pretty(data));
}

AppResult<std::string> KeychainStorage::read_fallback(std::string_view name) const {
    auto secrets = load_fallback();
    if (!secrets) return std::unexpected(secrets.error());
    const auto found = secrets->find(std::string(name));
    if (found != secrets->end()) return found->second;
    // Written files always hold the "secrets" object: a blank one lost its secrets, which is no missing item.
    if (secrets->empty() && fallback_is_blank())
        return std::unexpected(AppError::serialization("Failed to parse fallback secrets store: the file is empty"));
    return std::unexpected(AppError::keychain("Secret not found in fallback storage"));
}

bool KeychainStorage::fallback_is_blank() const {
    std::error_code error;
    if (!std::filesystem::exists(fallback_path_, error) || error) return false;
    auto read = read_state_file(fallback_path_);
    return read && util::trim(*read).empty();
}

AppResult<void> KeychainStorage::write_fallback(std::string_view name, std::string_view secret) const {
    std::lock_guard lock(fallback_file_mutex());
    auto secrets = load_fallback();
    // A file that can't be parsed ends the call here, before it could be replaced by one holding
    // just this secret.
    if (!secrets) return std::unexpected(secrets.error());
    (*secrets)[std::string(name)] = std::string(secret);
    return save_fallback(*secrets);
}

AppResult<void> KeychainStorage::remove_fallback(std::string_view name) const {
    std::lock_guard lock(fallback_file_mutex());
    auto secrets = load_fallback();
    if (!secrets) return std::unexpected(secrets.error());
    secrets->erase(std::string(name));
    return save_fallback(*secrets);
}

AppResult<std::string> KeychainStorage::migrate_legacy(std::string_view name, const Entry& current,
                                                       const Entry& legacy, bool& migrated) const {
    auto secret = backend().read(legacy.service, legacy.account);
    if (!secret) return std::unexpected(AppError::keychain(secret.error().text));
    // Set once the legacy item has been read, whatever happens next: get then returns this
    // method's result, errors included, and no longer tries the file.
    migrated = true;
    // The legacy item is deleted only after the new one is written, so a stop in between leaves
    // two copies and not none. The results of both clean-ups are ignored, as the secret is already
    // in place.
    if (auto written = backend().write(current.service, current.account, *secret)) {
        (void)backend().remove(legacy.service, legacy.account);
        (void)remove_fallback(name);
        return std::move(*secret);
    } else {
        logging::warn(target, "Keychain migration failed for '{}', using local fallback: {}", name,
                      written.error().text);
    }
    // The legacy item stays where it is, but the next get finds the file's copy first and does not
    // come here again.
    if (auto saved = write_fallback(name, *secret); !saved) return std::unexpected(saved.error());
    return std::move(*secret);
}

AppResult<std::string> KeychainStorage::get(std::string_view name) const {
    if (file_only_) return read_fallback(name);
    auto secrets = load_fallback();
    // A damaged file ends the look-up at once, even if the keyring holds the item: the file might
    // have held a newer secret.
    if (!secrets) return std::unexpected(secrets.error());
    if (const auto found = secrets->find(std::string(name)); found != secrets->end()) return found->second;

    auto current = entry(name);
    if (!current) return std::unexpected(current.error());
    auto secret = backend().read(current->service, current->account);
    if (secret) return std::move(*secret);
    logging::warn(target, "Native keychain read failed for '{}': {}", name, secret.error().text);

    if (auto legacy = legacy_entry(name)) {
        bool migrated = false;
        auto moved = migrate_legacy(name, *current, *legacy, migrated);
        if (migrated) return moved;
    }
    logging::warn(target, "Trying local secrets file for '{}'", name);
    return read_fallback(name);
}

AppResult<std::optional<std::string>> KeychainStorage::find(std::string_view name) const {
    // Any error of get leads on to the check below, where the file's own state decides: a keyring
    // that gave no answer ends as none too, as long as the file loads.
    if (auto value = get(name)) return std::move(*value);
    // Missing, unless the fallback file itself cannot be read.
    if (auto secrets = load_fallback(); !secrets) return std::unexpected(secrets.error());
    return std::nullopt;
}

AppResult<std::size_t> KeychainStorage::prune_fallback(const std::function<bool(std::string_view)>& orphan) const {
    std::lock_guard lock(fallback_file_mutex());
    auto secrets = load_fallback();
    if (!secrets) return std::unexpected(secrets.error());
    // orphan runs under the file lock, so it must not call methods that change the file.
    const auto dropped = std::erase_if(*secrets, [&](const auto& item) { return orphan(item.first); });
    if (dropped == 0) return 0;
    if (auto saved = save_fallback(*secrets); !saved) return std::unexpected(saved.error());
    return dropped;
}

AppResult<Kept> KeychainStorage::store(std::string_view name, std::string_view secret) const {
    // The keychain call takes a C string: a NUL would silently cut the secret short.
    if (secret.find('\0') != std::string_view::npos)
        return std::unexpected(AppError::keychain("A secret must not contain a NUL character."));
    auto in_file = [&]() -> AppResult<Kept> {
        if (auto written = write_fallback(name, secret); !written) return std::unexpected(written.error());
        return Kept::file;
    };
    if (file_only_) return in_file();
    auto current = entry(name);
    if (!current) return std::unexpected(current.error());
    auto written = backend().write(current->service, current->account, secret);
    if (written) {
        // An older copy left in the file would win over the new item in get, so failing to clear
        // it makes the whole call fail, though the keyring already has the secret.
        if (auto removed = remove_fallback(name); !removed) return std::unexpected(removed.error());
        return Kept::keychain;
    }
    logging::warn(target, "Native keychain store failed for '{}', falling back to local secrets file: {}", name,
                  written.error().text);
    return in_file();
}

AppResult<void> KeychainStorage::remove(std::string_view name) const {
    if (file_only_) return remove_fallback(name);
    auto current = entry(name);
    if (!current) return std::unexpected(current.error());
    if (auto removed = backend().remove(current->service, current->account); !removed) {
        // An item already gone counts as removed and only leads to the warning below. Any other
        // failure is returned, so that a caller such as ProfileManager::cleanup_pending_secrets
        // keeps the name and tries again.
        if (!removed.error().not_found) {
            // The fallback copy goes anyway: only the keychain item's deletion may stay pending.
            if (auto cleared = remove_fallback(name); !cleared) return cleared;
            return std::unexpected(AppError::keychain(removed.error().text));
        }
        logging::warn(target, "Native keychain delete failed for '{}', clearing local fallback if present: {}", name,
                      removed.error().text);
    }
    // A legacy item left behind would be found by the next get and moved back under the current
    // name.
    if (auto legacy = legacy_entry(name)) (void)backend().remove(legacy->service, legacy->account);
    return remove_fallback(name);
}

bool KeychainStorage::keeps_secrets_in_file() const {
    if (file_only_) return true;
    // A look-up of a missing item answers "not found" even where no keyring can take an item.
    return !backend().writable();
}

// Runs a full get, so it can move a legacy item and write to the stores, and it answers false for
// any failure, not just for a missing item.
bool KeychainStorage::exists(std::string_view name) const { return get(name).has_value(); }

}  // namespace credentials::keychain
