/*
 * Collects a folder's objects by asking for page after page until the service reports no more, and
 * returns either the full list or an error. The coroutine packs its arguments into a callable and
 * awaits it through the runtime under a time limit. The page loop runs inside that callable and
 * looks at a shared cancel flag before sending a request.
 */
#include "s3/listing.hpp"

#include <set>

#include "core/runtime.hpp"

namespace s3::listing {

namespace {

using Cancel = std::shared_ptr<std::atomic<bool>>;

AppResult<std::vector<Object>> list_all(const Client& client, const std::string& bucket, const std::string& prefix,
                                        const Cancel& cancel) {
    std::vector<Object> objects;
    std::size_t key_bytes = 0;
    std::set<std::string> seen_tokens;
    std::optional<std::string> token;
    for (int requests = 0;; ++requests) {
        // Tested before sending, so a list that ends on page 100 still succeeds; only the need for
        // page 101 gives the error.
        if (requests == max_requests)
            return std::unexpected(AppError::config("Folder exceeds 100 listing pages. Select a smaller prefix."));
        // Time is up: the caller has already answered, so stop sending.
        if (cancel->load()) return std::unexpected(AppError::s3("request cancelled"));
        ListObjectsV2Input input{.bucket = bucket, .prefix = prefix, .continuation_token = token,
                                 .max_keys = keys_per_request};
        auto page = client.list_objects_v2(input, CallOptions{.cancel = cancel});
        if (!page) return std::unexpected(AppError::s3(std::string(page.error().summary())));
        for (const auto& object : page->contents) {
            const std::size_t size = object.key ? object.key->size() : 0;
            if (size > max_key_bytes)
                return std::unexpected(AppError::s3(
                    "The listing holds a key longer than 1,024 bytes, which S3 never stores; nothing was done."));
            key_bytes += size;
        }
        if (key_bytes > max_total_key_bytes)
            return std::unexpected(AppError::config("Folder keys exceed 32 MiB in total. Select a smaller prefix."));
        objects.insert(objects.end(), std::make_move_iterator(page->contents.begin()),
                       std::make_move_iterator(page->contents.end()));
        if (objects.size() > max_objects)
            return std::unexpected(AppError::config("Folder exceeds 100,000 objects. Select a smaller prefix."));
        // An absent flag counts as the last page.
        if (!page->is_truncated.value_or(false)) return objects;
        auto& next = page->next_continuation_token;
        if (!next || next->empty())
            return std::unexpected(AppError::s3("Incomplete listing: missing continuation token"));
        // A service cycling through tokens A, B, A is stopped at the second A, well before the
        // page limit.
        if (!seen_tokens.insert(*next).second)
            return std::unexpected(AppError::s3("Incomplete listing: repeated continuation token"));
        token = std::move(*next);
    }
}

// Made outside the coroutine: g++ 12 mishandles captures of lambdas made inside one.
auto listing_call(Client client, std::string bucket, std::string prefix) {
    // The callable owns its client and strings, because it may still be running after the
    // coroutine has answered a time-out.
    return [client = std::move(client), bucket = std::move(bucket), prefix = std::move(prefix)](Cancel cancel) {
        return list_all(client, bucket, prefix, cancel);
    };
}

}  // namespace

asio::awaitable<AppResult<std::vector<Object>>> list_recursive(runtime::Runtime& runtime, const Client& client,
                                                              std::string bucket, std::string prefix,
                                                              std::chrono::steady_clock::duration limit) {
    auto call = listing_call(client, std::move(bucket), std::move(prefix));  // named: see listing_call
    auto listed = co_await runtime.blocking_within(limit, std::move(call));
    // An empty outer result means time ran out; a failure inside the listing travels in the inner
    // result and is passed on as it is.
    if (!listed) co_return std::unexpected(AppError::s3("Folder listing timed out; nothing was queued or changed."));
    co_return std::move(*listed);
}

}  // namespace s3::listing
