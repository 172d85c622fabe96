#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "app/registry.hpp"
#include "s3/model.hpp"
#include "transfer/sync.hpp"
#include "util/async_rwlock.hpp"
#include "util/json.hpp"

namespace commands::sync {

// One local file of a preview and what the sync would do with it.
struct Entry {
    std::string key;
    std::uint64_t size = 0;
    std::string action;  // New, Changed, Unchanged, Unverified, Skipped, Filtered
    [[nodiscard]] json::Ordered to_json() const;
};

struct Preview {
    std::string id;
    std::vector<Entry> entries;
    std::uint64_t new_files = 0;
    std::uint64_t changed_files = 0;
    std::uint64_t unverified_files = 0;
    std::uint64_t unchanged_files = 0;
    std::uint64_t remote_only_files = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t filtered_files = 0;
    std::uint64_t skipped_files = 0;
    [[nodiscard]] json::Ordered to_json() const;
};

// A preview kept in memory until it is started, replaced or too old.
struct Plan {
    std::string profile_id;
    std::string bucket;
    std::vector<transfer::sync::LocalFile> uploads;
    Preview preview;
    std::optional<std::string> bucket_region;
    std::chrono::steady_clock::time_point created;
};

using PlanMap = std::map<std::string, Plan>;
using SyncPlans = util::AsyncRwLock<PlanMap>;

// Drops plans 900 s old or older, then the oldest while four remain, and stores the new one.
void store_plan(PlanMap& plans, std::string id, Plan plan, std::chrono::steady_clock::time_point now);
// Removes and answers the plan when it may be started now.
[[nodiscard]] AppResult<Plan> take_plan(PlanMap& plans, const std::string& id, const std::string& expected_profile_id,
                                        bool replace, std::chrono::steady_clock::time_point now);

// Whether the object provably holds the file's content.
[[nodiscard]] bool unchanged(const transfer::sync::LocalFile& file, const s3::ObjectHead& head);

asio::awaitable<run::Outcome> preview_folder_sync(run::App& app, run::Args args);
asio::awaitable<run::Outcome> start_folder_sync(run::App& app, run::Args args);

}  // namespace commands::sync
