#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/registry.hpp"
#include "s3/rows.hpp"
#include "s3/s3_client.hpp"

namespace runtime {
class Runtime;
}

// The bucket list of the active profile with the regions its buckets live in,
// and the reset of every storage client and cache.
namespace commands::buckets {

// Each bucket's region from GetBucketLocation, at most 8 lookups at once, in
// the list's order; a lookup that fails or runs out of time gives `fallback`.
[[nodiscard]] asio::awaitable<std::vector<std::string>> probe_regions(runtime::Runtime& runtime,
                                                                     const s3::Client& client,
                                                                     const std::vector<s3::client::BucketInfo>& buckets,
                                                                     const std::string& fallback);

asio::awaitable<run::Outcome> list_buckets(run::App& app, run::Args args);
asio::awaitable<run::Outcome> list_buckets_with_regions(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_bucket_region(run::App& app, run::Args args);
asio::awaitable<run::Outcome> refresh_s3_client(run::App& app, run::Args args);

}  // namespace commands::buckets
