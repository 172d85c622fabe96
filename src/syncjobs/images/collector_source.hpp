#pragma once

#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "syncjobs/images/image_hosts.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/plans/store.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "tls.hpp"

namespace syncjobs {
class SyncService;
}

namespace syncjobs::images {

// Disks taken through a paired collector. The collector link stands above the
// backup engine, so the application hands its two steps in.
struct CollectorSource {
    // This computer's client identity, made on first use; a failure fails the run before any disk.
    std::function<AppResult<kel_collector_proto::tls::Identity>(const SyncService&)> identity;
    // Blocks for the whole set, made inside base; the job is noted in job_record until it has ended.
    std::function<AppResult<PackedSet>(const model::CollectorLink&, const kel_collector_proto::tls::Identity&,
                                       const model::ImageSource&, const std::filesystem::path& base, const Reporter&,
                                       const rclone::Cancel&, const std::filesystem::path& job_record)>
        pack;
};

}  // namespace syncjobs::images
