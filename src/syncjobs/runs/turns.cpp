#include "syncjobs/runs/turns.hpp"

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "s3/endpoint_policy.hpp"
#include "syncjobs/runs/service.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace syncjobs {

namespace {

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) {
        out.append(part);
        out.push_back('\0');
    }
    return out;
}

// "a//b/./c/" and "/a/b/c" alike: "a/b/c"; a ".." takes its folder away, as the engines read it.
std::string folder_path(std::string_view path) {
    std::string out = std::filesystem::path("/" + std::string(path)).lexically_normal().string();
    while (out.starts_with('/')) out.erase(0, 1);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

std::string local_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(path, error);
    if (!error) {
        // Links resolved as far as the folder exists; a folder still to be made keeps its spelling.
        auto resolved = std::filesystem::weakly_canonical(full, error);
        if (!error) full = std::move(resolved);
    }
    return "/" + folder_path(full.lexically_normal().string());
}

// A server by host, written port and path: http and https of one host name are one server.
std::string address(std::string_view url) {
    const auto parsed = util::url::parse(url);
    if (!parsed) return util::to_ascii_lower(url);
    std::string out = parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    out += "/" + folder_path(parsed->path);
    return out;
}

std::string server_folder(const model::Connection& connection, const std::string& path) {
    const std::string folder = folder_path(path);
    return std::visit(
        [&](const auto& account) {
            using T = std::decay_t<decltype(account)>;
            if constexpr (std::is_same_v<T, model::Sftp>)
                return joined({"sftp", util::to_ascii_lower(account.host), std::to_string(account.port), account.user,
                               folder});
            else if constexpr (std::is_same_v<T, model::Smb>)
                return joined({"smb", util::to_ascii_lower(account.host), std::to_string(account.port),
                               util::to_ascii_lower(account.domain), util::to_ascii_lower(account.user),
                               util::to_ascii_lower(folder)});
            else if constexpr (std::is_same_v<T, model::WebDav>)
                return joined({"webdav", address(account.url), account.user, folder});
            else if constexpr (std::is_same_v<T, model::Ftps>)
                return joined({"ftps", util::to_ascii_lower(account.host), std::to_string(account.port), account.user,
                               folder});
            else
                return joined({"drive", connection.id, folder});
        },
        connection.kind.account);
}

using Turn = util::KeyedTurns::Turn;
using Handover = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Turn>)>;

// Takes the turn apart from the run that asked for it, so a cancel need not wait for it:
// a turn that comes after its run has gone is passed on at once.
asio::awaitable<void> hand_over(std::shared_ptr<SyncService> service, util::KeyedTurns SyncService::*turns,
                                std::string key, std::function<void()> waiting, std::shared_ptr<Handover> to) {
    auto taking = ((*service).*turns).take(std::move(key), std::move(waiting));
    auto turn = std::make_shared<Turn>(co_await std::move(taking));
    static_cast<void>(to->try_send(std::error_code{}, std::move(turn)));
}

// Called from the taking side, which may outlive the run: it owns what it uses.
std::function<void()> waiting_notice(std::function<void(std::string)> tell, std::shared_ptr<std::atomic<bool>> waited) {
    return [tell = std::move(tell), waited = std::move(waited)] {
        waited->store(true);
        tell("Waiting for another run");
    };
}

}  // namespace

std::string repository_identity(const model::Place& place, const std::optional<std::string>& endpoint,
                                const model::Connection* connection) {
    if (const auto* local = std::get_if<model::LocalFolder>(&place.where))
        return joined({"local", util::to_ascii_lower(local_path(local->path))});
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where); bucket != nullptr && endpoint)
        return joined({"s3", address(*endpoint), util::to_ascii_lower(bucket->bucket), folder_path(bucket->prefix)});
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where); folder != nullptr && connection)
        return server_folder(*connection, folder->path);
    return joined({"place", json::dump_compact(place.to_json())});
}

asio::awaitable<std::string> repository_identity(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                 model::Place place) {
    if (const auto* bucket = std::get_if<model::KelPlace>(&place.where)) {
        auto lookup = storage_profile(wiring, bucket->profile_id);
        auto profile = co_await std::move(lookup);
        std::optional<std::string> endpoint;
        if (profile)
            if (auto found = s3::endpoint_policy::endpoint_for(*profile)) endpoint = std::move(*found);
        co_return repository_identity(place, endpoint, nullptr);
    }
    if (const auto* folder = std::get_if<model::ConnectionFolder>(&place.where)) {
        std::optional<model::Connection> connection;
        {
            auto store = co_await service->store.read();
            if (!store->error())
                if (auto found = store->data().connection(folder->connection_id)) connection = **found;
        }
        co_return repository_identity(place, std::nullopt, connection ? &*connection : nullptr);
    }
    // Resolving links reads the file system, which may hang on a network folder.
    const model::Place* local = &place;
    auto work = [local] { return repository_identity(*local, std::nullopt, nullptr); };
    co_return co_await wiring.runtime.blocking(work);
}

bool same_local_folder(const std::string& one, const std::string& other) {
    std::error_code error;
    if (std::filesystem::equivalent(one, other, error)) return true;
    return error && local_path(one) == local_path(other);
}

asio::awaitable<std::optional<Turn>> take_turn(std::shared_ptr<SyncService> service,
                                               util::KeyedTurns SyncService::*turns, std::string key,
                                               runtime::Cancel cancel, std::function<void()> waiting) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto handover = std::make_shared<Handover>(executor, 1);
    asio::co_spawn(executor, hand_over(std::move(service), turns, std::move(key), std::move(waiting), handover),
                   asio::detached);

    const auto subscription = cancel.subscribe();
    const int watched = subscription.fd() >= 0 ? ::fcntl(subscription.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    std::shared_ptr<Turn> turn;
    if (watched < 0) {
        // Without a descriptor to watch, the cancel is seen once the turn comes.
        auto receiving = handover->async_receive(asio::use_awaitable);
        turn = co_await std::move(receiving);
    } else {
        asio::posix::stream_descriptor cancelled(executor, watched);
        auto receiving = handover->async_receive(asio::use_awaitable);
        auto watching = cancelled.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        auto either = std::move(receiving) || std::move(watching);
        auto first = co_await std::move(either);
        if (first.index() == 0) turn = std::move(std::get<0>(first));
    }
    // A turn that comes too late goes on to the next run with the channel.
    handover->close();
    if (!turn || cancel.is_cancelled()) co_return std::nullopt;
    co_return std::optional<Turn>(std::move(*turn));
}

asio::awaitable<std::optional<Turn>> repository_turn(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                     model::Place place, runtime::Cancel cancel,
                                                     std::function<void(std::string)> tell) {
    auto naming = repository_identity(wiring, service, std::move(place));
    std::string key = co_await std::move(naming);
    const auto waited = std::make_shared<std::atomic<bool>>(false);
    auto taking = take_turn(std::move(service), &SyncService::repository_turns, std::move(key), std::move(cancel),
                            waiting_notice(tell, waited));
    auto turn = co_await std::move(taking);
    if (turn && waited->load()) tell("Waiting to start");
    co_return turn;
}

}  // namespace syncjobs
