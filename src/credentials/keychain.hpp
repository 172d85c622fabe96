#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace credentials::keychain {

// A failure of the secure store; not_found marks an item that does not exist.
struct SecretError {
    bool not_found = false;
    std::string text;
};

inline constexpr std::string_view not_found_text = "No matching entry found in secure storage";

// The desktop's secure store, addressing items by service and account.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    [[nodiscard]] virtual std::expected<std::string, SecretError> read(std::string_view service,
                                                                       std::string_view account) = 0;
    // Whether write can create an item without the desktop asking the user anything first (to
    // create or unlock a keyring); the error says why not.
    [[nodiscard]] virtual std::expected<void, SecretError> writable() = 0;
    // Creates the item or replaces its secret; fails, asking nothing, where writable() does.
    [[nodiscard]] virtual std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                                                 std::string_view secret) = 0;
    [[nodiscard]] virtual std::expected<void, SecretError> remove(std::string_view service,
                                                                  std::string_view account) = 0;
};

// The Secret Service of the desktop session (a keyring daemon over D-Bus).
// Every call gives up after time_limit and then counts as failed.
[[nodiscard]] std::shared_ptr<SecretBackend> secret_service_backend();

inline constexpr std::string_view service = "kel-data-credentials";
inline constexpr std::string_view legacy_service = "kel-s3-client-credentials";
inline constexpr std::string_view legacy_account_prefix = "kel-s3-client-";

// Whether a failed read says the store itself cannot be read (a damaged or unreadable secrets
// file), as opposed to an item that is not there.
[[nodiscard]] bool is_store_failure(const AppError& error);

// Where store() put a secret.
enum class Kept { keychain, file };

// Secrets as named items: in the secure store, with the private file
// secrets.json as fallback (and as the only store in portable mode).
class KeychainStorage {
public:
    // No file or keychain access; backend null means the Secret Service.
    KeychainStorage(std::string prefix, const std::filesystem::path& data_dir, bool file_only,
                    std::shared_ptr<SecretBackend> backend = nullptr);

    [[nodiscard]] AppResult<std::string> get(std::string_view name) const;
    // Like get, but an item that exists nowhere is none; a fallback file that cannot be read is an error.
    [[nodiscard]] AppResult<std::optional<std::string>> find(std::string_view name) const;
    [[nodiscard]] AppResult<Kept> store(std::string_view name, std::string_view secret) const;
    [[nodiscard]] AppResult<void> remove(std::string_view name) const;
    [[nodiscard]] bool exists(std::string_view name) const;
    // Drops the fallback file's secrets whose names orphan() picks; answers how many went.
    [[nodiscard]] AppResult<std::size_t> prune_fallback(const std::function<bool(std::string_view)>& orphan) const;

    [[nodiscard]] const std::filesystem::path& fallback_path() const { return fallback_path_; }
    // Whether a secret stored now goes to the fallback file: always in portable mode, else when
    // the secure store cannot take an item without asking the user. May block like get.
    [[nodiscard]] bool keeps_secrets_in_file() const;

private:
    struct Entry {
        std::string service;
        std::string account;
    };
    using SecretMap = std::map<std::string, std::string>;

    [[nodiscard]] AppResult<Entry> entry(std::string_view name) const;
    [[nodiscard]] AppResult<Entry> legacy_entry(std::string_view name) const;
    [[nodiscard]] AppResult<SecretMap> load_fallback() const;
    [[nodiscard]] AppResult<void> save_fallback(const SecretMap& secrets) const;
    [[nodiscard]] AppResult<std::string> read_fallback(std::string_view name) const;
    [[nodiscard]] bool fallback_is_blank() const;
    [[nodiscard]] AppResult<void> write_fallback(std::string_view name, std::string_view secret) const;
    [[nodiscard]] AppResult<void> remove_fallback(std::string_view name) const;
    [[nodiscard]] AppResult<std::string> migrate_legacy(std::string_view name, const Entry& current,
                                                        const Entry& legacy, bool& migrated) const;
    [[nodiscard]] SecretBackend& backend() const { return *backend_; }

    std::string prefix_;
    std::filesystem::path fallback_path_;
    bool file_only_;
    std::shared_ptr<SecretBackend> backend_;
};

}  // namespace credentials::keychain
