/*
 * Makes runs that share a key queue behind each other. A destination is turned into an identity
 * string, that string picks the queue among the service's repository turns, and the run waits for
 * its turn or its cancel flag, whichever comes first. The wait in the queue goes on in a detached
 * coroutine that answers through a one-slot channel, so a cancelled run can return while its
 * request still stands in the queue. Callbacks tell the user's view what the run is waiting for.
 */
#include "syncjobs/runs/turns.hpp"

#include <fcntl.h>

#include <atomic>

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

namespace syncjobs {

namespace {

using Turn = util::KeyedTurns::Turn;
using Handover = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Turn>)>;

// Takes the turn apart from the run that asked for it, so a cancel need not wait for it:
// a turn that comes after its run has gone is passed on at once.
asio::awaitable<void> hand_over(std::shared_ptr<SyncService> service, util::KeyedTurns SyncService::*turns,
                                std::string key, std::function<void()> waiting, std::shared_ptr<Handover> to) {
    // The service pointer in this coroutine's frame keeps the turns object alive while the request
    // is queued, even when the run has dropped its own pointer.
    auto taking = ((*service).*turns).take(std::move(key), std::move(waiting));
    auto turn = std::make_shared<Turn>(co_await std::move(taking));
    // try_send does not suspend: the open channel has room for the turn, and a closed one refuses
    // it, so the turn is let go with this frame.
    static_cast<void>(to->try_send(std::error_code{}, std::move(turn)));
}

// Called from the taking side, which may outlive the run: it owns what it uses.
std::function<void()> waiting_notice(std::function<void(std::string)> tell, std::shared_ptr<std::atomic<bool>> waited) {
    // The flag is set before the text goes out; repository_turn reads it after the turn has come
    // to see whether a second text is due.
    return [tell = std::move(tell), waited = std::move(waited)] {
        waited->store(true);
        tell("Waiting for another run");
    };
}

}  // namespace

asio::awaitable<std::string> repository_identity(Wiring& wiring, std::shared_ptr<SyncService> service,
                                                 model::Place place) {
    // A profile that is not found, or that gives no endpoint, leaves endpoint empty; the identity
    // is still worked out from the place alone.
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
            // The connection is copied out inside this block, so the read guard ends before the
            // identity is worked out and nothing points into the store afterwards.
            auto store = co_await service->store.read();
            if (!store->error())
                if (auto found = store->data().connection(folder->connection_id)) connection = **found;
        }
        co_return repository_identity(place, std::nullopt, connection ? &*connection : nullptr);
    }
    // Resolving links reads the file system, which may hang on a network folder.
    const model::Place* local = &place;
    // The pointer stays valid because place lives in this coroutine's frame, which waits for the
    // work below.
    auto work = [local] { return repository_identity(*local, std::nullopt, nullptr); };
    co_return co_await wiring.runtime.blocking(work);
}

asio::awaitable<std::optional<Turn>> take_turn(std::shared_ptr<SyncService> service,
                                               util::KeyedTurns SyncService::*turns, std::string key,
                                               runtime::Cancel cancel, std::function<void()> waiting) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // One slot is enough for the single turn that is sent, and lets hand_over deliver it before
    // anyone is receiving.
    auto handover = std::make_shared<Handover>(executor, 1);
    asio::co_spawn(executor, hand_over(std::move(service), turns, std::move(key), std::move(waiting), handover),
                   asio::detached);

    const auto subscription = cancel.subscribe();
    // stream_descriptor closes the descriptor it holds, so it gets a duplicate and the
    // subscription's own stays open. A failed duplicate gives -1 and takes the branch without a
    // watch.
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
        // The first side to succeed ends the wait and cancels the other: index 0 is the turn,
        // index 1 the cancel descriptor becoming readable.
        auto either = std::move(receiving) || std::move(watching);
        auto first = co_await std::move(either);
        if (first.index() == 0) turn = std::move(std::get<0>(first));
    }
    // A turn that comes too late goes on to the next run with the channel.
    handover->close();
    // The turn and the cancel can come together, so the flag is asked again; a turn already in
    // hand is then given up.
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
    // A run whose turn was free at once is told nothing; one that waited has its earlier text
    // replaced.
    if (turn && waited->load()) tell("Waiting to start");
    co_return turn;
}

std::function<void(std::string)> phase_teller(Wiring& wiring, std::shared_ptr<SyncService> service,
                                              std::string key, std::string job_id, std::string run_id) {
    // The strings and the service are held by value, but wiring by reference, so it has to outlive
    // every copy of the teller.
    return [&wiring, service = std::move(service), key = std::move(key), job_id = std::move(job_id),
            run_id = std::move(run_id)](std::string phase) {
        runner::Progress progress;
        progress.job_id = job_id;
        progress.run_id = run_id;
        progress.phase = std::move(phase);
        set_progress(wiring, *service, key, progress);
    };
}

}  // namespace syncjobs
