#include "commands/urls.hpp"

#include <map>
#include <set>
#include <vector>

#include "commands/frame.hpp"
#include "commands/operations.hpp"
#include "runtime.hpp"
#include "transfer/public_url.hpp"
#include "transfer/web.hpp"

namespace commands::urls {

namespace {

constexpr std::size_t max_selected = 10'000;

run::Outcome failure(const AppError& error) { return std::unexpected(error.to_json()); }

// The link of one key: the page's own address for it when given, else built.
AppResult<std::string> link_for(const credentials::manager::Profile& profile, const std::string& bucket,
                                const std::optional<std::string>& region, const std::string& key,
                                const std::optional<std::string>& override_text) {
    if (override_text && !override_text->empty()) return transfer::public_url::link_base(*override_text);
    return transfer::public_url::build(profile, bucket, region, key);
}

// One anonymous HEAD; blocks, so it runs on the blocking pool.
AppResult<int> head_status(std::string link) {
    auto response = transfer::web::send_public("HEAD", link, {}, {});
    if (!response) return std::unexpected(response.error());
    return response->status();
}

// Made outside the coroutine: g++ 12 destroys a lambda's captures made inside one twice.
auto head_call(std::string link) {
    return [link = std::move(link)] { return head_status(link); };
}

}  // namespace

asio::awaitable<AppResult<credentials::manager::Profile>> operation_profile(
    run::App& app, const std::optional<std::string>& expected_profile_id) {
    auto active = co_await frame::active_profile(app);
    if (!active) co_return std::unexpected(AppError::config("Choose a connection."));
    if (auto same = operations::validate_operation_profile(expected_profile_id, active->id); !same)
        co_return std::unexpected(same.error());
    co_return std::move(*active);
}

asio::awaitable<run::Outcome> get_public_urls(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto keys = args.required<std::vector<std::string>>("keys");
    if (!keys) co_return std::unexpected(keys.error());
    auto overrides = args.optional<std::map<std::string, std::string>>("overrides");
    if (!overrides) co_return std::unexpected(overrides.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());

    bool selection_ok = !keys->empty() && keys->size() <= max_selected;
    for (const auto& key : *keys) selection_ok = selection_ok && !key.empty() && !key.ends_with('/');
    if (!selection_ok) co_return failure(AppError::config("Select between 1 and 10,000 files."));
    auto profile = co_await operation_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    if (*overrides) {
        const std::set<std::string> selected(keys->begin(), keys->end());
        bool matching = (*overrides)->size() <= keys->size();
        for (const auto& [key, link] : **overrides) matching = matching && selected.contains(key);
        if (!matching) co_return failure(AppError::config("URL overrides must match selected files."));
    }
    json::Ordered links = json::Ordered::array();
    for (const auto& key : *keys) {
        std::optional<std::string> given;
        if (*overrides)
            if (auto found = (*overrides)->find(key); found != (*overrides)->end()) given = found->second;
        auto link = link_for(*profile, *bucket, *region, key, given);
        if (!link) co_return failure(link.error());
        links.push_back(std::move(*link));
    }
    co_return links;
}

asio::awaitable<run::Outcome> check_public_url(run::App& app, run::Args args) {
    auto bucket = args.required<std::string>("bucket");
    if (!bucket) co_return std::unexpected(bucket.error());
    auto region = args.optional<std::string>("region");
    if (!region) co_return std::unexpected(region.error());
    auto key = args.required<std::string>("key");
    if (!key) co_return std::unexpected(key.error());
    auto expected = args.optional<std::string>("expectedProfileId");
    if (!expected) co_return std::unexpected(expected.error());
    auto given = args.optional<std::string>("urlOverride");
    if (!given) co_return std::unexpected(given.error());

    auto profile = co_await operation_profile(app, *expected);
    if (!profile) co_return failure(profile.error());
    auto link = link_for(*profile, *bucket, *region, *key, *given);
    if (!link) co_return failure(link.error());
    auto work = head_call(std::move(*link));
    auto status = co_await app.runtime.blocking(std::move(work));
    if (!status) co_return failure(status.error());
    if (*status >= 200 && *status <= 299)
        co_return json::Ordered("Anonymous HEAD request succeeded. Access may differ for other users or change later.");
    co_return json::Ordered("Anonymous HEAD returned HTTP " + std::to_string(*status) +
                            ". Access is not confirmed; some hosts do not support HEAD.");
}

}  // namespace commands::urls
