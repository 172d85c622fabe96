#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "syncjobs/runs/wiring.hpp"
#include "collector/client.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/plans/store.hpp"

// Paired collectors as the plan store keeps them, and the calls every
// collector command shares.
namespace syncjobs::collector {

// A copy of the stored link; the store's lock is held for the lookup only.
[[nodiscard]] asio::awaitable<AppResult<model::CollectorLink>> find_link(SyncService& service, std::string id);
// Stores the link (the first pairing time stays) and announces the change, unless its id is paired with
// another certificate: a second server that reports the id of a paired one, when paired or installed,
// would otherwise take over that one's record and its plans.
[[nodiscard]] asio::awaitable<AppResult<void>> save_link(Wiring& wiring, SyncService& service, model::CollectorLink link);
// The refusal when id belongs to a record pinned to another certificate than fingerprint.
[[nodiscard]] std::optional<AppError> id_taken(const store::SyncData& data, std::string_view id,
                                               std::string_view fingerprint, std::string_view address);
// The description's texts that are stored, each within its bound; address names the collector.
[[nodiscard]] AppResult<void> check_description(const pb::HostInfo& info, std::string_view address);

// Connects to the link and reads its description (blocking).
[[nodiscard]] AppResult<pb::HostInfo> read_info(const model::CollectorLink& link, const tls::Identity& identity);
[[nodiscard]] pb::ImageRequest image_request(const model::ImageSource& source);

// The names of the plans whose server-image source names the collector, in plan order.
[[nodiscard]] std::vector<std::string> plans_using(const store::SyncData& data, std::string_view collector_id);

}  // namespace syncjobs::collector
