#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace runtime {
class Runtime;
}
namespace util {
template <class T>
class AsyncRwLock;
}
namespace credentials::manager {
class ProfileManager;
}
namespace s3::client {
class S3ClientManager;
}

namespace syncjobs {

class SyncService;
namespace images {
struct CollectorSource;
}

// What the backup engine is handed by the application that makes it: the runtime
// its runs go on, the slots of the stores it reads (empty until the application
// opens them), and the two ways it tells the user what happened.
struct Wiring {
    runtime::Runtime& runtime;
    const std::shared_ptr<util::AsyncRwLock<credentials::manager::ProfileManager>>& profile_state;
    const std::shared_ptr<util::AsyncRwLock<s3::client::S3ClientManager>>& s3_state;
    // Filled by setup; empty before it.
    std::shared_ptr<SyncService>& sync_service;
    // An event to the page.
    std::function<void(std::string_view event, const json::Ordered& payload)> emit;
    // A desktop notification.
    std::function<void(std::string title, std::string body)> notify;
    // Disks taken through a paired collector, when the application offers them.
    std::shared_ptr<const images::CollectorSource> collector_source;
};

}  // namespace syncjobs
