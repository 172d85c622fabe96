#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app.hpp"
#include "core/error.hpp"
#include "app/registry.hpp"
#include "desktop/wiring.hpp"
#include "util/async_rwlock.hpp"
#include "util/json.hpp"

namespace commands::quick_upload {

// A remembered upload target.
struct PinnedDestination {
    std::string id;
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    std::int64_t last_used_at = 0;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<PinnedDestination> from_json(const json::Value& value);
    friend bool operator==(const PinnedDestination&, const PinnedDestination&) = default;
};

// The pinned destinations, newest use first, kept in pinned-destinations.json.
struct PinStore {
    std::filesystem::path path;
    std::vector<PinnedDestination> pins;

    // Reads the file; a missing or unreadable one leaves the list empty.
    [[nodiscard]] static PinStore open(const std::filesystem::path& data_dir);

    [[nodiscard]] std::optional<PinnedDestination> get(std::string_view id) const;
    [[nodiscard]] AppResult<PinnedDestination> pin(std::string_view profile_id, std::string_view bucket,
                                                   std::string_view prefix, std::int64_t now);
    [[nodiscard]] AppResult<void> touch(std::string_view id, std::int64_t now);
    [[nodiscard]] AppResult<bool> unpin(std::string_view id);
    [[nodiscard]] AppResult<void> save() const;
};

// Paths handed to the application and the pinned destination they go to.
struct UploadArgs {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> destination;
    friend bool operator==(const UploadArgs&, const UploadArgs&) = default;
};

// Paths waiting out the quiet time before they are queued or shown.
struct IntakeBatch {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> destination;
    std::uint64_t generation = 0;
};

struct PendingItem {
    std::string path;
    bool is_dir = false;
    [[nodiscard]] json::Ordered to_json() const;
};

// Files handed over without a usable destination, waiting for the user's choice.
struct PendingUpload {
    std::string request_id;
    std::vector<PendingItem> items;
    std::uint32_t files = 0;
    std::uint32_t folders = 0;
    std::int64_t created_at = 0;
    [[nodiscard]] json::Ordered to_json() const;
};

// The quick-upload state of the running application.
struct QuickUpload {
    explicit QuickUpload(const std::filesystem::path& data_dir) : pin_store(PinStore::open(data_dir)) {}
    util::AsyncRwLock<std::optional<IntakeBatch>> intake_slot;
    util::AsyncRwLock<PinStore> pin_store;
    util::AsyncRwLock<std::map<std::string, PendingUpload>> requests;
    std::atomic<std::uint64_t> generation{0};
};

struct PlannedUpload {
    std::filesystem::path path;
    std::string key;
    std::optional<std::pair<std::string, std::string>> group;  // id, name
    std::uint64_t size = 0;
};

// One key per file: a handed-over file goes right below the prefix, a folder
// keeps its own name and becomes one group. Blocks.
[[nodiscard]] AppResult<std::vector<PlannedUpload>> plan_uploads(const std::vector<std::filesystem::path>& paths,
                                                                 const std::string& prefix, const std::string& bucket);
// The paths that still exist, each once, in their first order.
[[nodiscard]] std::vector<std::filesystem::path> dedupe_existing(const std::vector<std::filesystem::path>& paths);
// Plans and queues the paths; answers the number of jobs.
[[nodiscard]] asio::awaitable<AppResult<std::uint32_t>> enqueue_paths(run::App& app, std::vector<std::filesystem::path> paths,
                                                                      std::string profile_id, std::string bucket,
                                                                      std::string prefix);
// Hands paths to the intake, which gathers those arriving within 400 ms; returns at once.
void intake(run::App& app, UploadArgs args);

// An upload asked for on a command line ("--upload", "--dest ID" or
// "--dest=ID", paths); nothing unless "--upload" and a path were given.
[[nodiscard]] std::optional<UploadArgs> parse_upload_args(const std::vector<std::string>& args,
                                                          const std::filesystem::path& cwd);

// "" for the top level, else folders joined by "/" with one "/" at the end.
[[nodiscard]] AppResult<std::string> normalize_prefix(std::string_view prefix);
[[nodiscard]] std::int64_t now_ms();

// Tells the page that the pinned destinations changed.
asio::awaitable<void> pins_changed(run::App& app);
// The pinned destinations of existing profiles with their profile names, for the file manager's menu.
[[nodiscard]] asio::awaitable<std::vector<shell_integration::ProfilePin>> file_manager_pins(run::App& app);

asio::awaitable<run::Outcome> pin_destination(run::App& app, run::Args args);
asio::awaitable<run::Outcome> unpin_destination(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_pinned_destinations(run::App& app, run::Args args);
asio::awaitable<run::Outcome> submit_quick_upload(run::App& app, run::Args args);
asio::awaitable<run::Outcome> cancel_quick_upload(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_quick_upload_requests(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_destination_buckets(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_destination_folders(run::App& app, run::Args args);

}  // namespace commands::quick_upload
