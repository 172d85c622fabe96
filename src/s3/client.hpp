#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "s3/folder_cache.hpp"
#include "s3/rows.hpp"
#include "s3/s3_client.hpp"
#include "util/async_rwlock.hpp"

namespace runtime {
class Runtime;
}

// The only place storage clients are made, with the caches every storage
// feature shares: clients per profile version and region, bucket regions, and
// sorted folder listings.
namespace s3::client {

using credentials::manager::Profile;

// What a client is built from: the signing region and the credentials.
struct SdkConfig {
    std::string region;
    std::optional<sigv4::Credentials> credentials;
    std::string credentials_provider;  // "manual", "custom_endpoint", or empty
};

// The profile's credentials for `region`, else its own region, else "us-east-1".
[[nodiscard]] SdkConfig load_sdk_config(const Profile& profile, const std::optional<std::string>& region = std::nullopt);
// A client for the profile's endpoint and addressing; refused by the endpoint policy.
[[nodiscard]] AppResult<Client> client_from_sdk_config(const SdkConfig& config, const Profile& profile);

// The bucket's region from GetBucketLocation ("us-east-1" for no constraint), within 10 seconds.
[[nodiscard]] asio::awaitable<AppResult<std::string>> detect_bucket_region(runtime::Runtime& runtime,
                                                                          const Client& client, std::string bucket);
// Whether the service refuses the bucket in the client's region (a redirect or
// a malformed-authorization answer to HeadBucket within 10 seconds), or could
// not be asked. A service that answers there (RGW takes any signing region and
// names its zone group "default") keeps the bucket nowhere else.
[[nodiscard]] asio::awaitable<bool> region_refused(runtime::Runtime& runtime, const Client& client, std::string bucket);
// Every bucket the credentials may list, in the service's order.
[[nodiscard]] asio::awaitable<AppResult<std::vector<BucketInfo>>> list_buckets(runtime::Runtime& runtime,
                                                                              const Client& client);

// No lock of its own: the application shares it behind S3State, and callers
// copy a client out and release the lock before sending requests.
class S3ClientManager {
public:
    // A client for the profile's region (or "us-east-1").
    [[nodiscard]] AppResult<Client> get_client(const Profile& profile);
    [[nodiscard]] AppResult<Client> get_client_for_region(const Profile& profile, const std::string& region);

    [[nodiscard]] std::optional<std::string> get_bucket_region(const Profile& profile, const std::string& bucket) const;
    void set_bucket_region(const Profile& profile, const std::string& bucket, std::string region);
    void set_bucket_regions(const Profile& profile, const std::vector<BucketInfo>& buckets, const std::string& region);

    // Forgets the bucket's sorted listings of every version of the profile.
    void remove_bucket_cache(std::string_view profile_id, std::string_view bucket);
    [[nodiscard]] const FolderContent* get_sorted_folder_content(const FolderKey& key) const {
        return folders_.get(key);
    }
    void set_sorted_folder_content(const FolderKey& key, FolderContent content) { folders_.set(key, std::move(content)); }

    // Forgets every client, region and listing.
    void clear_cache();

    [[nodiscard]] std::size_t client_count() const { return clients_.size(); }

private:
    std::map<std::pair<std::string, std::string>, Client> clients_;         // (cache identity, region)
    std::map<std::pair<std::string, std::string>, std::string> regions_;    // (cache identity, bucket)
    FolderListingCache folders_;
};

using S3State = util::AsyncRwLock<S3ClientManager>;

}  // namespace s3::client
