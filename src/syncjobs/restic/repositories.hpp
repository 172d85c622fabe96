#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "core/error.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/restic/restic.hpp"
#include "syncjobs/plans/store.hpp"

// The encrypted backups this computer knows: a record in the plan store and a
// key in the keychain, opened or created as one repository handle.
namespace syncjobs {

class SyncService;

struct OpenedRepository {
    restic::Repo repo;
    store::Repository record;
    // False only when the probe saw no lock file, or the repository was just created.
    bool may_hold_locks = true;
};

// "path", "bucket/prefix" or "connection name: /path".
[[nodiscard]] std::string place_label(const store::SyncData* data, const model::Place& place);
// Creates or truncates path as an owner-only file (also when it existed), writes bytes and syncs them.
[[nodiscard]] AppResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

[[nodiscard]] std::string key_item(std::string_view repository_id);

struct KnownRepository {
    std::optional<store::Repository> record;
    // The place as the messages name it.
    std::string label;
};

// The known repository at place: the one recorded at exactly this place, else the first whose place names
// the same repository written another way (a link, "repo/", another profile of the same server).
[[nodiscard]] asio::awaitable<AppResult<KnownRepository>> known_repository(Wiring& wiring,
                                                                           std::shared_ptr<SyncService> service,
                                                                           model::Place place);

// The handle of the repository at a destination place, for the password.
[[nodiscard]] asio::awaitable<AppResult<restic::Repo>> target_repository(Wiring& wiring,
                                                                         std::shared_ptr<SyncService> service,
                                                                         model::Place place, std::string password);
// The known repository at place; with create, a repository made there when the place is new or empty.
[[nodiscard]] asio::awaitable<AppResult<OpenedRepository>> open_repository(Wiring& wiring,
                                                                           std::shared_ptr<SyncService> service,
                                                                           model::Place place, std::string name,
                                                                           bool create);
// A known repository by id; nothing is run.
[[nodiscard]] asio::awaitable<AppResult<OpenedRepository>> open_known_repository(Wiring& wiring,
                                                                                 std::shared_ptr<SyncService> service,
                                                                                 std::string id);
// Whether the place holds nothing at all, so a repository may be made there.
[[nodiscard]] asio::awaitable<AppResult<bool>> find_repository(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                               model::Place place);

}  // namespace syncjobs
