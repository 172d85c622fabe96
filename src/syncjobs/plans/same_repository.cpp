#include "syncjobs/plans/same_repository.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "util/text.hpp"
#include "util/url.hpp"

namespace syncjobs {

namespace {

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) {
        out.append(part);
        out.push_back('\0');
    }
    return out;
}

// "a//b/./c/" and "/a/b/c" alike: "a/b/c"; a ".." takes its folder away, as the engines read it.
std::string folder_path(std::string_view path) {
    std::string out = std::filesystem::path("/" + std::string(path)).lexically_normal().string();
    while (out.starts_with('/')) out.erase(0, 1);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

// The folder as the engines read it: "link/.." is the folder holding link, wherever link points.
std::filesystem::path engine_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path(path) : full.lexically_normal();
}

std::string local_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = engine_path(path);
    // Links resolved as far as the folder exists; a folder still to be made keeps its spelling.
    auto resolved = std::filesystem::weakly_canonical(full, error);
    if (!error) full = std::move(resolved);
    return "/" + folder_path(full.lexically_normal().string());
}

std::string case_folded(const std::string& resolved) { return joined({"local", util::to_ascii_lower(resolved)}); }

// A server by host, written port and path: http and https of one host name are one server.
std::string address(std::string_view url) {
    const auto parsed = util::url::parse(url);
    if (!parsed) return util::to_ascii_lower(url);
    std::string out = parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    out += "/" + folder_path(parsed->path);
    return out;
}

std::string server_folder(const model::Connection& connection, const std::string& path) {
    const std::string folder = folder_path(path);
    return std::visit(
        [&](const auto& account) {
            using T = std::decay_t<decltype(account)>;
            if constexpr (std::is_same_v<T, model::Sftp>)
                return joined({"sftp", util::to_ascii_lower(account.host), std::to_string(account.port), account.user,
                               folder});
            else if constexpr (std::is_same_v<T, model::Smb>)
                return joined({"smb", util::to_ascii_lower(account.host), std::to_string(account.port),
                               util::to_ascii_lower(account.domain), util::to_ascii_lower(account.user),
                               util::to_ascii_lower(folder)});
            else if constexpr (std::is_same_v<T, model::WebDav>)
                return joined({"webdav", address(account.url), account.user, folder});
            else if constexpr (std::is_same_v<T, model::Ftps>)
                return joined({"ftps", util::to_ascii_lower(account.host), std::to_string(account.port), account.user,
                               folder});
            else
                return joined({"drive", connection.id, folder});
        },
        connection.kind.account);
}

// The identity of place with what names it: its profile's endpoint or its saved connection.
std::string identity_of(const store::SyncData& data, const model::Place& place, const StorageEndpoints& endpoints) {
    std::optional<std::string> endpoint;
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where))
        if (const auto found = endpoints.find(bucket->profile_id); found != endpoints.end()) endpoint = found->second;
    const model::Connection* connection = nullptr;
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where))
        if (const auto found = data.connection(folder->connection_id)) connection = *found;
    return repository_identity(place, endpoint, connection);
}

}  // namespace

std::string repository_identity(const model::Place& place, const std::optional<std::string>& endpoint,
                                const model::Connection* connection) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where))
        return case_folded(local_path(local->path));
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where); bucket != nullptr && endpoint)
        return joined({"s3", address(*endpoint), util::to_ascii_lower(bucket->bucket), folder_path(bucket->prefix)});
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where); folder != nullptr && connection)
        return server_folder(*connection, folder->path);
    return joined({"place", json::dump_compact(place.to_json())});
}

std::vector<std::string> local_folder_names(const std::string& path) {
    const std::string resolved = local_path(path);
    std::vector<std::string> out{joined({"folder", resolved})};
    // Every folder from the root down is the only entry of its parent spelt so ignoring case.
    std::filesystem::path parent("/");
    for (const auto& part : std::filesystem::path(resolved).relative_path()) {
        std::size_t alike = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator entries(parent, error), end; !error && entries != end;
             entries.increment(error))
            if (util::to_ascii_lower(entries->path().filename().string()) == util::to_ascii_lower(part.string())) ++alike;
        if (error || alike != 1) return out;
        parent /= part;
    }
    out.push_back(case_folded(resolved));
    return out;
}

bool same_local_folder(const std::string& one, const std::string& other) {
    std::error_code error;
    const auto first = engine_path(one);
    const auto second = engine_path(other);
    if (std::filesystem::exists(first, error) && std::filesystem::exists(second, error))
        return std::filesystem::equivalent(first, second, error);
    // Also when only one exists: the engine reads "missing/../repo" as "repo", the file system not at all.
    return local_path(one) == local_path(other);
}

const store::Repository* known_at(const store::SyncData& data, const model::Place& place,
                                  const StorageEndpoints& endpoints) {
    const auto& known = data.repositories;
    // Records keep the place they were made at, so that spelling finds its own record first.
    if (const auto exact = std::ranges::find(known, place, &store::Repository::place); exact != known.end())
        return &*exact;
    const auto* local = std::get_if<model::LocalFolder>(&place.where);
    const std::string identity = local != nullptr ? std::string() : identity_of(data, place, endpoints);
    const auto same = std::ranges::find_if(known, [&](const store::Repository& repository) {
        if (repository.place.kind() != place.kind()) return false;
        if (local != nullptr) return same_local_folder(std::get<model::LocalFolder>(repository.place.where).path, local->path);
        return identity_of(data, repository.place, endpoints) == identity;
    });
    return same == known.end() ? nullptr : &*same;
}

}  // namespace syncjobs
