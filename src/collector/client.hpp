#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector.pb.h"
#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "grpc.hpp"
#include "syncjobs/plans/store.hpp"
#include "tls.hpp"

namespace syncjobs {
class SyncService;
}

// The link to one collector agent: this computer's client identity, the
// pinned channel, and the sentences for everything that goes wrong on it.
namespace syncjobs::collector {

namespace pb = keldata::collector::v1;
namespace grpc = kel_collector_proto::grpc;
namespace tls = kel_collector_proto::tls;
using kel_collector_proto::pairing::Code;

inline constexpr std::string_view identity_item = "collector-client-identity";
inline constexpr std::string_view product = "K-EL Secure Data";

// How long a one-reply call waits for its answer: a collector that takes the call and then
// stays silent (while still answering pings) would otherwise hold a command for ever.
inline constexpr std::chrono::seconds answer_limit{60};
// StartImage and Finish take and remove the snapshots before they answer.
inline constexpr std::chrono::seconds snapshot_limit{600};

// One call per method of the collector service; each blocks its thread.
class Client {
public:
    // address is the dial address, named when the collector does not answer.
    Client(std::shared_ptr<grpc::Channel> channel, std::string address)
        : channel_(std::move(channel)), address_(std::move(address)) {}

    // The same link whose one-reply calls end with Cancelled once the flag is up, so a
    // collector that goes silent cannot hold a cancelled run.
    [[nodiscard]] Client racing(rclone::Cancel cancel) const {
        Client out = *this;
        out.cancel_ = std::move(cancel);
        return out;
    }
    // The same link with another wait for one-reply answers (snapshot calls keep theirs).
    [[nodiscard]] Client answering_within(std::chrono::steady_clock::duration limit) const {
        Client out = *this;
        out.answer_limit_ = limit;
        return out;
    }

    [[nodiscard]] std::expected<pb::HostInfo, grpc::Status> info();
    [[nodiscard]] std::expected<pb::PairReply, grpc::Status> pair(const pb::PairRequest& request);
    [[nodiscard]] std::expected<pb::CheckReply, grpc::Status> check(const pb::ImageRequest& request);
    [[nodiscard]] std::expected<pb::Job, grpc::Status> start_image(const pb::ImageRequest& request);
    [[nodiscard]] std::expected<pb::Job, grpc::Status> cancel(const pb::JobRef& request);
    [[nodiscard]] std::expected<pb::Job, grpc::Status> finish(const pb::JobRef& request);
    [[nodiscard]] std::expected<pb::Config, grpc::Status> set_config(const pb::Config& request);
    [[nodiscard]] std::expected<pb::ClientList, grpc::Status> remove_client(const pb::ClientRef& request);
    // Streams: read each message with Call::next and parse it as Job or DiskChunk.
    [[nodiscard]] std::expected<std::shared_ptr<grpc::Call>, grpc::Status> watch(const pb::JobRef& request);
    [[nodiscard]] std::expected<std::shared_ptr<grpc::Call>, grpc::Status> read_disk(const pb::ReadDiskRequest& request);

private:
    template <class Reply>
    std::expected<Reply, grpc::Status> unary(std::string_view method, const google::protobuf::MessageLite& request,
                                             std::chrono::steady_clock::duration limit);
    template <class Reply>
    std::expected<Reply, grpc::Status> unary(std::string_view method, const google::protobuf::MessageLite& request) {
        return unary<Reply>(method, request, answer_limit_);
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::string address_;
    std::chrono::steady_clock::duration answer_limit_ = answer_limit;
    std::optional<rclone::Cancel> cancel_;
};

// The client identity kept in the keychain, made and stored on first use.
// A failed read is answered, so a stored identity is never replaced by mistake.
[[nodiscard]] AppResult<tls::Identity> identity(const SyncService& service);

// "host:port", or "[v6]:port" for an address with a colon.
[[nodiscard]] std::string address(std::string_view host, std::uint16_t port);

struct ChannelOutcome {
    std::expected<Client, std::string> client;
    // The fingerprint the server showed in this attempt, if it showed one.
    std::optional<std::string> seen;
};
[[nodiscard]] ChannelOutcome channel(const tls::Identity& identity, std::string_view host, std::uint16_t port, tls::Pin pin);

// A channel to a paired collector, pinned to its stored fingerprint.
[[nodiscard]] AppResult<Client> connect(const model::CollectorLink& link, const tls::Identity& identity);

[[nodiscard]] AppError unreachable(std::string_view host, std::uint16_t port, std::string_view detail);
[[nodiscard]] AppError status_error(std::string_view step, const grpc::Status& status);
[[nodiscard]] std::string this_computer();

}  // namespace syncjobs::collector
