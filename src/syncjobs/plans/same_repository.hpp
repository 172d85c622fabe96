#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/plans/store.hpp"

// Which places name one encrypted backup, as plans may write it another way: "repo/", a link, another
// profile of the same server.
namespace syncjobs {

// The endpoints of the storage profiles by profile id: bucket places are told apart by their server.
using StorageEndpoints = std::map<std::string, std::string, std::less<>>;

// What names one repository however its place is spelt: a local folder by its resolved path,
// a bucket folder by endpoint, bucket and prefix, a server folder by server, account and path.
// Letter case is ignored where a file system or server may ignore it: a false match only makes
// two runs wait for each other. Without the endpoint or the connection, the place itself.
[[nodiscard]] std::string repository_identity(const model::Place& place, const std::optional<std::string>& endpoint,
                                              const model::Connection* connection);

// What the notes of runs into a local folder are kept under: its resolved path with its letter case kept, since
// "Backup" and "backup" are two folders wherever the file system tells them apart; then the identity that an
// earlier version noted under (repository_identity), where no other folder has the same spelling ignoring
// case. It asks the file system, which may hang on a network folder.
[[nodiscard]] std::vector<std::string> local_folder_names(const std::string& path);

// Whether two local folders are one, for handing one's key to the other, where a false match is no longer
// harmless: the file system answers when both exist, else their spellings with links resolved, letter case kept.
[[nodiscard]] bool same_local_folder(const std::string& one, const std::string& other);

// The known repository at place: the one recorded at exactly this place, else the first of its kind whose place
// names the same repository (local folders by same_local_folder, others by repository_identity). It asks the
// file system, which may hang on a network folder.
[[nodiscard]] const store::Repository* known_at(const store::SyncData& data, const model::Place& place,
                                                const StorageEndpoints& endpoints);

}  // namespace syncjobs
