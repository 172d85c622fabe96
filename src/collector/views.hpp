#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector.pb.h"
#include "syncjobs/plans/store.hpp"
#include "util/json.hpp"

// The JSON views the collector commands answer with, and the stored link built
// from a collector's description.
namespace syncjobs::collector {

namespace pb = keldata::collector::v1;

[[nodiscard]] json::Ordered disk_view(const pb::Disk& disk);
[[nodiscard]] json::Ordered partition_view(const pb::Partition& partition);
// The empty view without a Config.
[[nodiscard]] json::Ordered config_view(const pb::Config* config);
[[nodiscard]] json::Ordered host_view(const pb::HostInfo& info);
[[nodiscard]] json::Ordered check_view(const pb::CheckReply& reply);
[[nodiscard]] json::Ordered paired_view(const model::CollectorLink& link, std::optional<json::Ordered> info,
                                        std::string_view warning, const std::vector<std::string>& notes);

[[nodiscard]] model::CollectorLink link_from(const pb::HostInfo& info, std::string_view host, std::uint16_t port,
                                             std::string_view fingerprint, std::string_view connection_id,
                                             std::int64_t now);

}  // namespace syncjobs::collector
