#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "util/json.hpp"

// The user key of an encrypted backup, its fingerprint, the password the
// backup engine gets from it, and the key file that carries it to another computer.
namespace syncjobs::keys {

// 32 random bytes in URL-safe base64 without padding.
[[nodiscard]] AppResult<std::string> new_user_key();
// "ABCD-EF01-2345": identifies a key to people.
[[nodiscard]] std::string fingerprint(std::string_view key);
// Derived whenever a backup is opened; never stored.
[[nodiscard]] std::string repository_password(std::string_view key);
// The same derivation with another derivation key.
[[nodiscard]] std::string repository_password_with(std::span<const unsigned char> derivation_key, std::string_view key);
[[nodiscard]] std::string_view storage_kind();

// Where the backup of a key file lives.
struct KeyFileRepository {
    std::string kind{storage_kind()};
    std::string endpoint;
    std::string bucket;
    std::string prefix;
    std::string path;
    std::string server;
    friend bool operator==(const KeyFileRepository&, const KeyFileRepository&) = default;
};

struct KeyFile {
    std::string format;
    std::uint32_t version = 0;
    std::string name;
    KeyFileRepository repository;
    std::string key;
    std::string fingerprint;
    std::string created_at;
    std::string note;

    // A key file made now for the key.
    [[nodiscard]] static KeyFile create(std::string name, KeyFileRepository repository, std::string key);
    [[nodiscard]] std::string to_text() const;
    // Checks the format, the version, that the fingerprint belongs to the key and the place.
    [[nodiscard]] static AppResult<KeyFile> parse(std::string_view text);
    friend bool operator==(const KeyFile&, const KeyFile&) = default;
};

}  // namespace syncjobs::keys
