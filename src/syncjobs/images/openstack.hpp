#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/images/images.hpp"
#include "syncjobs/plans/places.hpp"
#include "util/json.hpp"

// OpenStack instances: an application-credential sign-in, then per instance a
// temporary image made by the compute service, downloaded (raw disks packed
// into qcow2 on the way) and always deleted again. Every call blocks.
namespace syncjobs::images {

// How long the cloud may take to make an image, and how often it is asked.
struct SnapshotWait {
    std::chrono::steady_clock::duration limit = std::chrono::hours(6);
    std::chrono::steady_clock::duration every = std::chrono::seconds(10);
};

class OpenStack {
public:
    [[nodiscard]] static AppResult<OpenStack> sign_in(const model::ImageSource& source, const std::string& secret);

    struct Answer {
        long status = 0;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    // One request with the session's token; a body sink takes the answer's body as it arrives.
    [[nodiscard]] AppResult<Answer> request(std::string_view method, const std::string& url,
                                            const std::vector<std::string>& headers, const std::string& body,
                                            const std::function<bool(std::string_view)>& sink = {},
                                            const std::optional<rclone::Cancel>& cancel = std::nullopt) const;
    // GET as JSON, its failures worded for the action.
    [[nodiscard]] AppResult<json::Value> get(const std::string& url, std::string_view action) const;

    std::string compute;
    std::string image;
    SnapshotWait wait;

private:
    OpenStack(std::string token, bool insecure) : token_(std::move(token)), insecure_(insecure) {}
    std::string token_;
    bool insecure_ = false;
};

// The instances of the project.
[[nodiscard]] AppResult<std::vector<MachineInfo>> list_instances(const OpenStack& cloud);

[[nodiscard]] AppResult<PackedSet> pack_openstack(const OpenStack& cloud, const std::string& entry,
                                                  const std::filesystem::path& work_dir, std::int64_t started_at,
                                                  const rclone::Cancel& cancel,
                                                  const std::function<void(const std::string&, std::uint64_t,
                                                                           std::uint64_t)>& report);

}  // namespace syncjobs::images
