/*
 * Turns the places and saved connections of a sync plan into what rclone needs: a path, options
 * for its environment, configuration text and temporary files. place_remote is the way in for one
 * place: it loads the connection or storage profile, then calls connection_remote or
 * storage_remote for the options and place_path or storage_path for the path. Expected failures
 * travel back as AppResult errors, with nothing half-built returned. Each remote has a name chosen
 * by the caller, and that same name must be used in its options, its configuration section and its
 * path, or rclone will not connect the three.
 */
#include "syncjobs/rclone/remotes.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/sign_in/oauth.hpp"
#include "core/process.hpp"
#include "syncjobs/runs/service.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace syncjobs::remotes {

namespace {

// An empty secret counts as missing, so callers need not tell an absent value from a blank one.
bool given(const std::optional<std::string>& secret) { return secret && !secret->empty(); }

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

}  // namespace

void RemoteConfig::set(std::string_view remote, std::string_view key, std::string value) {
    env.emplace_back(rclone::env_key(remote, key), std::move(value));
}

// Takes both by value and moves the pieces over. The second's configuration text goes last with an
// extra line break, and the file handles move along, so the files stay on disk as long as the
// merged result or a copy of it lives.
RemoteConfig RemoteConfig::merge(RemoteConfig first, RemoteConfig second) {
    for (auto& pair : second.env) first.env.push_back(std::move(pair));
    if (!second.config.empty()) first.config += second.config + "\n";
    for (auto& file : second.files) first.files.push_back(std::move(file));
    return first;
}

// Returns a view into place.prefix, so the place must outlive the result. "/photos/2024/" gives
// "photos/2024", and a prefix made of slashes alone gives an empty view.
std::string_view bucket_folder(const model::KelPlace& place) {
    std::string_view prefix = place.prefix;
    while (prefix.starts_with('/')) prefix.remove_prefix(1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    return prefix;
}

std::string storage_path(std::string_view remote, const model::KelPlace& place) {
    const std::string_view prefix = bucket_folder(place);
    // Without a folder the path ends at the bucket, as in "dst:bucket", with no trailing slash.
    if (prefix.empty()) return fmt::format("{}:{}", remote, place.bucket);
    return fmt::format("{}:{}/{}", remote, place.bucket, prefix);
}

// A local path is returned unchanged and ignores the remote's name.
std::string place_path(std::string_view remote, const model::Place& place) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) return local->path;
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where)) {
        // Leading slashes are dropped so the path is relative to the remote: "/docs" on "src"
        // becomes "src:docs", and "/" becomes "src:".
        std::string_view path = folder->path;
        while (path.starts_with('/')) path.remove_prefix(1);
        return fmt::format("{}:{}", remote, path);
    }
    // KelPlace is the alternative left here; std::get throws if the place holds anything else.
    return storage_path(remote, std::get<model::KelPlace>(place.where));
}

std::string join(std::string_view path, std::string_view name) {
    // A path that already ends in a separator gets no second one. The colon counts as one: "src:"
    // and "a" give "src:a", since "src:/a" can name a different place on some remotes.
    if (path.ends_with('/') || path.ends_with(':') || path.ends_with('\\')) return fmt::format("{}{}", path, name);
    return fmt::format("{}/{}", path, name);
}

// Checks the endpoint, then the access key, then the secret key, and returns the error of the
// first one that is unusable. On success both keys are non-empty.
AppResult<EngineKeys> engine_keys(const credentials::manager::Profile& profile) {
    auto endpoint = s3::endpoint_policy::endpoint_for(profile);
    if (!endpoint) return std::unexpected(endpoint.error());
    const std::string* access_key = credentials::manager::access_key_of(profile.credential_type);
    // A null pointer and an empty key are handled alike.
    if (access_key == nullptr || access_key->empty())
        return std::unexpected(AppError::sync("The storage profile needs an access key."));
    const std::string* secret = credentials::manager::secret_of(profile.credential_type);
    if (secret == nullptr || secret->empty())
        return std::unexpected(AppError::sync(fmt::format(
            "The secret key of profile \"{}\" is missing. Edit the profile and enter it again.", profile.name)));
    // A missing or empty region becomes "us-east-1", so the region is never empty.
    return EngineKeys{std::move(*endpoint), *access_key, *secret,
                      profile.region && !profile.region->empty() ? *profile.region : "us-east-1"};
}

// Describes the bucket's server through environment options alone; the configuration text and file
// list stay empty.
AppResult<RemoteConfig> storage_remote(std::string_view remote, const credentials::manager::Profile& profile) {
    auto keys = engine_keys(profile);
    if (!keys) return std::unexpected(keys.error());
    const std::string* endpoint = &keys->endpoint;
    const std::string* access_key = &keys->access_key;
    const std::string* secret = &keys->secret_key;
    RemoteConfig out;
    out.set(remote, "type", "s3");
    out.set(remote, "provider", s3::endpoint_policy::is_kel_endpoint(*endpoint) ? "Ceph" : "Other");
    out.set(remote, "endpoint", *endpoint);
    out.set(remote, "access_key_id", *access_key);
    out.set(remote, "secret_access_key", *secret);
    out.set(remote, "region", keys->region);
    // Path style puts the bucket in the URL path instead of the host name. A profile that does not
    // say gets path style.
    out.set(remote, "force_path_style", profile.path_style.value_or(true) ? "true" : "false");
    // Stops rclone from checking for the bucket or trying to create it first, which keys limited
    // to objects may not be allowed to do.
    out.set(remote, "no_check_bucket", "true");
    // With four parts uploading at once, a large file can hold about 4 x 16 MiB = 64 MiB in memory
    // for each transfer.
    out.set(remote, "chunk_size", "16Mi");
    out.set(remote, "upload_concurrency", "4");
    return out;
}

std::optional<std::string> refreshed_token(std::string_view config, std::string_view remote, std::string_view saved) {
    auto token = rclone::config_option(config, remote, "token");
    // A token is taken only if it looks like a JSON object and differs from the saved one.
    // Anything else gives nothing, which tells the caller to keep what it has. Only the saved text
    // is trimmed for the comparison.
    if (!token || token->empty() || !token->starts_with('{') || *token == util::trim(saved)) return std::nullopt;
    return token;
}

// Visits the account type and fills in one remote. A required secret that is missing, a password
// that cannot be obscured or a known-hosts file that cannot be written ends it with an error.
AppResult<RemoteConfig> connection_remote(std::string_view remote, const rclone::Engine& engine,
                                          const model::Connection& connection,
                                          const std::optional<std::string>& secret) {
    RemoteConfig out;
    // Dereferences the secret, so it may be called only after given(secret) was true.
    auto obscured = [&]() { return engine.obscure(*secret); };
    const auto set_password = [&](std::string_view key) -> AppResult<void> {
        // No secret means no option and no error. Account types that cannot work without one must
        // check for it themselves first.
        if (!given(secret)) return {};
        auto text = obscured();
        if (!text) return std::unexpected(text.error());
        out.set(remote, key, std::move(*text));
        return {};
    };
    return std::visit(
        [&](const auto& account) -> AppResult<RemoteConfig> {
            using T = std::decay_t<decltype(account)>;
            if constexpr (std::is_same_v<T, model::Sftp>) {
                out.set(remote, "type", "sftp");
                out.set(remote, "host", trimmed(account.host));
                out.set(remote, "port", std::to_string(account.port));
                out.set(remote, "user", trimmed(account.user));
                // Without a key file the secret is the login password and is required. With one,
                // it is the key's passphrase and may be absent.
                if (!account.key_file) {
                    if (!given(secret))
                        return std::unexpected(
                            AppError::sync("The connection's password is missing. Edit the connection and enter it."));
                    if (auto set = set_password("pass"); !set) return std::unexpected(set.error());
                } else {
                    out.set(remote, "key_file", *account.key_file);
                    if (auto set = set_password("key_file_pass"); !set) return std::unexpected(set.error());
                }
                const std::string keys =
                    account.host_keys && !util::trim(*account.host_keys).empty() ? *account.host_keys : std::string();
                // Written even when no host keys are saved. rclone checks the server's key only if
                // known_hosts_file is set, and an empty file matches no server, so the connection
                // is refused instead of being made unchecked.
                auto file = engine.private_file("known-hosts-", keys);
                if (!file) return std::unexpected(file.error());
                // The path has to be read before the next line moves the file away.
                out.set(remote, "known_hosts_file", util::utf8_lossy(file->path().string()));
                // Keeps the file on disk while rclone may still read it. Copies of the
                // configuration share this one handle.
                out.files.push_back(std::make_shared<const rclone::PrivateFile>(std::move(*file)));
            } else if constexpr (std::is_same_v<T, model::Smb>) {
                out.set(remote, "type", "smb");
                out.set(remote, "host", trimmed(account.host));
                out.set(remote, "port", std::to_string(account.port));
                // A blank user or domain is left out, so rclone falls back on its own default
                // instead of receiving an empty name.
                if (!util::trim(account.user).empty()) out.set(remote, "user", trimmed(account.user));
                if (!util::trim(account.domain).empty()) out.set(remote, "domain", trimmed(account.domain));
                if (auto set = set_password("pass"); !set) return std::unexpected(set.error());
            } else if constexpr (std::is_same_v<T, model::WebDav>) {
                out.set(remote, "type", "webdav");
                out.set(remote, "url", trimmed(account.url));
                out.set(remote, "vendor", account.vendor);
                if (!util::trim(account.user).empty()) out.set(remote, "user", trimmed(account.user));
                if (auto set = set_password("pass"); !set) return std::unexpected(set.error());
            } else if constexpr (std::is_same_v<T, model::Ftps>) {
                out.set(remote, "type", "ftp");
                out.set(remote, "host", trimmed(account.host));
                out.set(remote, "port", std::to_string(account.port));
                out.set(remote, "user", trimmed(account.user));
                // Exactly one of the two is set: "tls" starts encrypted from the first byte,
                // "explicit_tls" connects in plain FTP and then upgrades.
                out.set(remote, account.implicit_tls ? "tls" : "explicit_tls", "true");
                // Data connections to common FTP servers break under TLS 1.3.
                out.set(remote, "disable_tls13", "true");
                if (auto set = set_password("pass"); !set) return std::unexpected(set.error());
            } else if constexpr (std::is_same_v<T, model::OneDrive>) {
                if (!given(secret))
                    return std::unexpected(AppError::sync("Sign in to OneDrive again: the saved sign-in is missing."));
                // The token sits in configuration text so that rclone can write a renewed one
                // back; Runner::call reads it from there after a run. The scope must match the
                // read-only choice made at sign-in.
                out.config = fmt::format(
                    "[{}]\ntype = onedrive\ntoken = {}\ndrive_id = {}\ndrive_type = {}\naccess_scopes = {}\n", remote,
                    rclone::config_value(*secret), rclone::config_value(account.drive_id),
                    rclone::config_value(account.drive_type), oauth::scope(oauth::Provider::onedrive, account.read_only));
            } else {
                if (!given(secret))
                    return std::unexpected(
                        AppError::sync("Sign in to Google Drive again: the saved sign-in is missing."));
                out.config = fmt::format("[{}]\ntype = drive\nscope = {}\ntoken = {}\n", remote,
                                         oauth::scope(oauth::Provider::google_drive, account.read_only),
                                         rclone::config_value(*secret));
                if (account.shared_drive_id && !account.shared_drive_id->empty())
                    out.config += fmt::format("team_drive = {}\n", rclone::config_value(*account.shared_drive_id));
            }
            // The visitor holds out by reference, so it is moved explicitly; a plain return would
            // copy it.
            return std::move(out);
        },
        connection.kind.account);
}

// Gives nothing if the program is not on the search path, cannot run, runs out of time, prints
// invalid UTF-8 or yields no key line. The exit status is not looked at: the lines that were kept
// decide.
std::optional<std::string> ssh_keyscan(std::string_view host, std::uint16_t port) {
    const auto program = rclone::on_search_path("ssh-keyscan");
    if (!program) return std::nullopt;
    process::Command command;
    command.program = *program;
    // "--": a host text that begins with "-" is still a host.
    command.args = {"-T", "8", "-p", std::to_string(port), "--", trimmed(host)};
    process::Options options;
    // Caps the whole process, beyond the 8 seconds that -T allows for a connection attempt.
    options.limit = std::chrono::seconds(20);
    options.keep_stderr_tail = 0;
    auto ran = process::run(command, options);
    if (!ran || ran->timed_out || !util::is_valid_utf8(ran->out)) return std::nullopt;
    std::string kept;
    std::string_view rest(ran->out);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto text = util::trim(line);
        // ssh-keyscan also prints comment lines starting with "#"; left in, they would make a
        // reply without keys look like a result.
        if (text.empty() || text.starts_with('#')) continue;
        kept += line;
        kept += '\n';
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// The answer ends up in PlaceRemote::hashes; where hashes cannot be compared, verification can
// fall back on file sizes.
bool compares_hashes(const model::ConnectionKind& kind) {
    const auto type = kind.type();
    return type != model::ConnectionType::smb && type != model::ConnectionType::ftps;
}

}  // namespace syncjobs::remotes

namespace syncjobs {

// Handles the three kinds of place in turn and returns as soon as one matches. The arguments other
// than wiring are taken by value because the coroutine can suspend and outlive the caller's
// variables; wiring must stay alive until it finishes.
asio::awaitable<AppResult<PlaceRemote>> place_remote(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                     rclone::Engine engine, std::string remote, model::Place place,
                                                     bool destination) {
    PlaceRemote out;
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where)) {
        // A local folder needs no remote, so the configuration stays empty and hashes keeps its
        // default of true.
        out.path = local->path;
        co_return out;
    }
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where)) {
        model::Connection connection;
        {
            auto store = co_await service->store.read();
            if (const auto& error = store->error()) co_return std::unexpected(AppError::sync(*error));
            auto found = store->data().connection(folder->connection_id);
            if (!found) co_return std::unexpected(found.error());
            // Copies the connection while the store is still held. The block then ends, so the
            // store is released before the slow work below and no pointer into it remains in use.
            connection = **found;
        }
        const auto* onedrive = std::get_if<model::OneDrive>(&connection.kind.account);
        const auto* google = std::get_if<model::GoogleDrive>(&connection.kind.account);
        // Read-only access is refused for a destination alone; as a source the same connection is
        // accepted.
        if (destination && ((onedrive != nullptr && onedrive->read_only) || (google != nullptr && google->read_only)))
            co_return std::unexpected(AppError::sync(
                "This connection was signed in with read-only access, so it can only be a source. Sign in again with "
                "write access to copy into it."));
        const auto secret = service->secret(connection.id);
        // Captures by value, since the work runs away from this coroutine's own thread of control.
        // It goes through runtime.blocking because obscuring a password starts a process.
        auto build = [remote, engine, connection, secret] {
            return remotes::connection_remote(remote, engine, connection, secret);
        };
        auto built = co_await wiring.runtime.blocking(build);
        if (!built) co_return std::unexpected(built.error());
        out.config = std::move(*built);
        out.path = remotes::place_path(remote, place);
        if (onedrive != nullptr || google != nullptr)
            out.token = runner::OAuthToken{remote, connection.id, secret.value_or("")};
        out.hashes = remotes::compares_hashes(connection.kind);
        if (destination && std::holds_alternative<model::Sftp>(connection.kind.account) && service->ways.server_privacy)
            out.privacy = service->ways.server_privacy(connection, secret);
        co_return out;
    }
    const auto& bucket = std::get<model::KelPlace>(place.where);
    auto lookup = storage_profile(wiring, bucket.profile_id);
    auto profile = co_await std::move(lookup);
    if (!profile) co_return std::unexpected(profile.error());
    // The endpoint policy is checked before any option is built, so a profile it refuses never
    // reaches rclone.
    if (auto allowed = s3::endpoint_policy::check_profile(*profile); !allowed) co_return std::unexpected(allowed.error());
    auto config = remotes::storage_remote(remote, *profile);
    if (!config) co_return std::unexpected(config.error());
    out.path = remotes::storage_path(remote, bucket);
    out.config = std::move(*config);
    co_return out;
}

}  // namespace syncjobs
