#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/server_privacy.hpp"
#include "syncjobs/runs/wiring.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/rclone/rclone.hpp"

namespace syncjobs {
class SyncService;
}

namespace syncjobs::runner {
// One side of a run whose connection signs in with OAuth; rclone may refresh its token.
struct OAuthToken {
    std::string remote;
    std::string connection_id;
    std::string token;
};
}  // namespace syncjobs::runner

// rclone remotes of places and saved connections: options handed to the child's
// environment, INI text for the sign-ins rclone rewrites, and the files they name.
namespace syncjobs::remotes {

struct RemoteConfig {
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;
    // Removed with their last handle.
    std::vector<std::shared_ptr<const rclone::PrivateFile>> files;

    void set(std::string_view remote, std::string_view key, std::string value);
    // The first's options, then the second's.
    [[nodiscard]] static RemoteConfig merge(RemoteConfig first, RemoteConfig second);
};

[[nodiscard]] std::string storage_path(std::string_view remote, const model::KelPlace& place);
// The place's folder in its bucket, without slashes at either end: what rclone lists.
[[nodiscard]] std::string_view bucket_folder(const model::KelPlace& place);
[[nodiscard]] std::string place_path(std::string_view remote, const model::Place& place);
// Appends one name to an rclone path.
[[nodiscard]] std::string join(std::string_view path, std::string_view name);
// What an engine needs of a storage profile to reach its buckets.
struct EngineKeys {
    std::string endpoint;
    std::string access_key;
    std::string secret_key;
    std::string region;
};
[[nodiscard]] AppResult<EngineKeys> engine_keys(const credentials::manager::Profile& profile);
[[nodiscard]] AppResult<RemoteConfig> storage_remote(std::string_view remote,
                                                     const credentials::manager::Profile& profile);
// The token rclone wrote back for remote, when it differs from the saved one.
[[nodiscard]] std::optional<std::string> refreshed_token(std::string_view config, std::string_view remote,
                                                         std::string_view saved);
// Blocking: obscuring a password runs rclone.
[[nodiscard]] AppResult<RemoteConfig> connection_remote(std::string_view remote, const rclone::Engine& engine,
                                                        const model::Connection& connection,
                                                        const std::optional<std::string>& secret);

// The server's host keys as known-hosts lines, or nothing (blocking, at most 20 seconds).
[[nodiscard]] std::optional<std::string> ssh_keyscan(std::string_view host, std::uint16_t port);
// Only SMB and FTPS servers cannot compare file hashes.
[[nodiscard]] bool compares_hashes(const model::ConnectionKind& kind);

}  // namespace syncjobs::remotes

namespace syncjobs {

// What one place of a plan is for rclone.
struct PlaceRemote {
    std::string path;
    remotes::RemoteConfig config;
    std::optional<runner::OAuthToken> token;
    bool hashes = true;
    // An SFTP destination's: what makes its folders and files owner-only.
    std::optional<ServerPrivacy> privacy;
};

[[nodiscard]] asio::awaitable<AppResult<PlaceRemote>> place_remote(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                                   rclone::Engine engine, std::string remote,
                                                                   model::Place place, bool destination);

}  // namespace syncjobs
