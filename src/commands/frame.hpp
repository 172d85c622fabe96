#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app.hpp"
#include "credentials/profile.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "app/registry.hpp"
#include "core/runtime.hpp"
#include "s3/s3_client.hpp"

// What every object command of the bucket browser does before and around its
// request: check that the page's profile is still active, pick the bucket's
// region and client, and look the region up once after a failed request.
namespace commands::frame {

using credentials::manager::Profile;

inline constexpr std::string_view objects_target = "kel_data_lib::commands::objects";
inline constexpr std::string_view operations_target = "kel_data_lib::commands::operations";

struct ObjectFrame {
    Profile profile;
    std::optional<std::string> region;  // the cached region, else the page's
    s3::Client client;
};

// The arguments every object command carries.
struct ObjectArgs {
    std::string bucket;
    std::optional<std::string> bucket_region;
    std::optional<std::string> expected_profile_id;

    // For argument structs of object commands that extend these keys.
    static constexpr auto fields() {
        return std::tuple{run::field("bucketName", &ObjectArgs::bucket),
                          run::field("bucketRegion", &ObjectArgs::bucket_region),
                          run::field("expectedProfileId", &ObjectArgs::expected_profile_id)};
    }
};
// Read as optional: a missing id is refused with the profile sentence, not as a bad call.
[[nodiscard]] std::expected<ObjectArgs, json::Ordered> object_args(const run::Args& args);

// An object key argument; an empty one would name the bucket itself and is refused.
[[nodiscard]] std::expected<std::string, json::Ordered> object_key(const run::Args& args, std::string_view name = "key");
// The same refusal for a key read with its command's argument struct.
[[nodiscard]] AppResult<void> require_object_key(std::string_view key);

// The active profile with its secret; nothing when none is active, an error when its secret cannot be read.
[[nodiscard]] asio::awaitable<AppResult<std::optional<Profile>>> active_profile(run::App& app);
// The same, with `none` as the error when no profile is active.
[[nodiscard]] asio::awaitable<AppResult<Profile>> active_profile_or(run::App& app, AppError none);
// The active profile, refused unless it is the one the page acted for.
[[nodiscard]] asio::awaitable<AppResult<Profile>> checked_profile(run::App& app,
                                                                  const std::optional<std::string>& expected_id);
// The bucket's cached region, else the page's idea of it.
[[nodiscard]] asio::awaitable<std::optional<std::string>> resolve_region(run::App& app, const Profile& profile,
                                                                        const std::string& bucket,
                                                                        const std::optional<std::string>& page_region);
// A cached client for the region, or for the profile's own region without one.
[[nodiscard]] asio::awaitable<AppResult<s3::Client>> client_for(run::App& app, const Profile& profile,
                                                               const std::optional<std::string>& region);
// Profile check, region and client, in that order.
[[nodiscard]] asio::awaitable<AppResult<ObjectFrame>> open(run::App& app, const std::optional<std::string>& expected_id,
                                                          const std::string& bucket,
                                                          const std::optional<std::string>& page_region);

// GetBucketLocation with the profile's own client. The outer error is a client
// that could not be made; the inner one a failed lookup. A found region is cached.
[[nodiscard]] asio::awaitable<AppResult<AppResult<std::string>>> discover_region(run::App& app, const Profile& profile,
                                                                                const std::string& bucket);

// After a change to the bucket: its sorted listings are stale.
asio::awaitable<void> forget_bucket_listings(run::App& app, const std::string& profile_id, const std::string& bucket);


// The awaited work, or nothing when `limit` passes first (the work is then dropped at its wait).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto either = std::move(work) || std::move(wait);
    auto first = co_await std::move(either);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

// A failure that no other region would answer differently; nothing by default.
struct NoRefusal {
    std::optional<AppError> operator()(const s3::Error&) const { return std::nullopt; }
};

// A refused request (HTTP status 403) answered as AccessDenied, whose text holds "Access Denied".
struct AccessRefusal {
    std::optional<AppError> operator()(const s3::Error& error) const {
        if (!error.is_service() || error.status() != 403) return std::nullopt;
        return AppError::access_denied("Access Denied (HTTP status 403)");
    }
};

// The text of a failure: the client's one-line description, or with `ServiceText` what the
// service said (listings, where a wrong key must be told apart from a missing bucket).
struct Summary {
    std::string operator()(const s3::Error& error) const { return std::string(error.summary()); }
};
struct ServiceText {
    std::string operator()(const s3::Error& error) const { return error.service_text(); }
};

// Sends a request with the frame's client; after any failure looks the
// bucket's region up and sends it once more there. `send` blocks and answers
// an s3::Result; it runs on the blocking pool. A failure `refuse` turns into an
// error is answered at once, without region discovery.
template <class Send, class Refuse = NoRefusal, class Describe = Summary>
auto send_with_region_retry(run::App& app, ObjectFrame& frame, const std::string& bucket, std::string_view target,
                            std::string_view warning, std::string_view retry_text, Send send, Refuse refuse = {},
                            Describe describe = {})
    -> asio::awaitable<AppResult<typename std::invoke_result_t<Send&, const s3::Client&>::value_type>> {
    auto first = co_await app.runtime.blocking([&] { return send(frame.client); });
    if (first) co_return std::move(*first);
    if (auto refused = refuse(first.error())) co_return std::unexpected(std::move(*refused));
    logging::warn(target, "{}{}", warning, first.error().summary());
    auto found = co_await discover_region(app, frame.profile, bucket);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
        logging::error(target, "Failed to detect bucket region: {}", found->error().text());
        co_return std::unexpected(AppError::s3(describe(first.error())));
    }
    logging::info(target, "Detected correct region for bucket '{}': {}", bucket, **found);
    const std::optional<std::string> region = **found;  // named: no temporaries in a co_await (g++ 12)
    auto client = co_await client_for(app, frame.profile, region);
    if (!client) co_return std::unexpected(client.error());
    frame.client = std::move(*client);
    frame.region = **found;
    auto second = co_await app.runtime.blocking([&] { return send(frame.client); });
    if (!second) {
        if (auto refused = refuse(second.error())) co_return std::unexpected(std::move(*refused));
        co_return std::unexpected(AppError::s3(std::string(retry_text) + describe(second.error())));
    }
    co_return std::move(*second);
}

}  // namespace commands::frame
