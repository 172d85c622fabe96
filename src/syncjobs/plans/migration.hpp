#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "syncjobs/plans/store.hpp"

// Folder-to-bucket jobs of an earlier version (saved-jobs.json) become backup
// plans once; the old file is then moved aside as saved-jobs.migrated.json.
namespace syncjobs::store {

struct MigratedJobs {
    // Plans now in the store.
    std::size_t converted = 0;
    // Plans built but left out because the store already held the most plans it keeps.
    std::size_t over_limit = 0;
};

[[nodiscard]] AppResult<MigratedJobs> migrate_saved_jobs(SyncStore& store, const std::filesystem::path& saved_jobs,
                                                         std::int64_t now);

}  // namespace syncjobs::store
