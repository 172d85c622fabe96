/*
 * Models a saved server account as one struct per protocol, held in a variant, with Connection
 * adding the id, name and times. The variant's index doubles as the account's type, so the
 * alternatives, the ConnectionType enumerators and the JSON names must stay in the same order. The
 * structs hold plain values and check nothing themselves; ConnectionKind::validate() applies the
 * rules.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "syncjobs/plans/wire.hpp"

// Saved server accounts that plans use as sources and destinations. Their
// secrets live in the keychain, never here.
namespace syncjobs::model {

struct Sftp {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    // When set, validate() wants an absolute path.
    std::optional<std::string> key_file;
    // OpenSSH known-hosts lines captured when the connection was saved.
    std::optional<std::string> host_keys;
    friend bool operator==(const Sftp&, const Sftp&) = default;
};
struct Smb {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string domain;
    friend bool operator==(const Smb&, const Smb&) = default;
};
struct WebDav {
    std::string url;
    // One of six lower-case words that validate() accepts, such as "nextcloud" or "other".
    std::string vendor;
    std::string user;
    friend bool operator==(const WebDav&, const WebDav&) = default;
};
struct Ftps {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    bool implicit_tls = false;
    friend bool operator==(const Ftps&, const Ftps&) = default;
};
struct OneDrive {
    std::string account;
    std::string drive_id;
    // validate() accepts "documentLibrary", "personal" and "business", in exactly this spelling.
    std::string drive_type;
    std::string drive_name;
    bool read_only = false;
    friend bool operator==(const OneDrive&, const OneDrive&) = default;
};
struct GoogleDrive {
    std::string account;
    std::optional<std::string> shared_drive_id;
    std::optional<std::string> shared_drive_name;
    bool read_only = false;
    friend bool operator==(const GoogleDrive&, const GoogleDrive&) = default;
};

enum class ConnectionType : std::uint8_t { sftp, smb, webdav, ftps, onedrive, google_drive };

struct ConnectionKind {
    // A default-constructed value holds an empty Sftp, which validate() refuses.
    std::variant<Sftp, Smb, WebDav, Ftps, OneDrive, GoogleDrive> account;

    // A WebDav account has index 2, which casts to ConnectionType::webdav. Inserting an
    // alternative in only one of the two lists would shift every later type.
    [[nodiscard]] ConnectionType type() const { return static_cast<ConnectionType>(account.index()); }
    // The connection editor's rules; the first that fails names the problem.
    [[nodiscard]] AppResult<void> validate() const;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<ConnectionKind> from_json(const json::Value& value);
    friend bool operator==(const ConnectionKind&, const ConnectionKind&) = default;
};

struct Connection {
    std::string id;
    std::string name;
    ConnectionKind kind;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The five keys, for records that embed them flat.
    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Connection> from_json(const json::Value& value);
    // Compares the times too, so two records that differ only in updated_at are unequal.
    friend bool operator==(const Connection&, const Connection&) = default;
};

}  // namespace syncjobs::model

namespace syncjobs::wire {
template <>
struct Names<model::ConnectionType> {
    // These words are the "type" values in JSON; changing one makes records saved under the old
    // word unreadable.
    static constexpr std::array<std::string_view, 6> names{"sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"};
};
}  // namespace syncjobs::wire
