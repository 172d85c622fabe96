#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/s3_client.hpp"

namespace runtime {
class Runtime;
}

// Complete listings of a prefix for the folder-wide operations, which act on
// the whole list or not at all.
namespace s3::listing {

inline constexpr int keys_per_request = 1'000;
inline constexpr int max_requests = 100;
inline constexpr std::size_t max_objects = 100'000;
inline constexpr std::chrono::seconds time_limit{120};
// S3's own limit for one key, and for all the keys of one listing together: what a folder
// operation then holds in memory, and a folder download writes to the journal, stays bounded.
inline constexpr std::size_t max_key_bytes = 1'024;
inline constexpr std::size_t max_total_key_bytes = 32 * 1024 * 1024;

// Every object under the prefix (no delimiter, so sub-folders too), in the
// order the pages arrived. Bounded in requests, objects, key bytes and time;
// on any failure nothing is returned. `limit` is the time for the whole listing.
[[nodiscard]] asio::awaitable<AppResult<std::vector<Object>>> list_recursive(
    runtime::Runtime& runtime, const Client& client, std::string bucket, std::string prefix,
    std::chrono::steady_clock::duration limit = time_limit);

}  // namespace s3::listing
