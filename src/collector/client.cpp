/*
 * Carries calls to a collector over one gRPC channel and turns what goes wrong into errors a user
 * can read. Calls with one reply go through unary, which sends the request, waits in short steps
 * and parses the answer; the two streaming calls hand the open call to the caller instead. A link
 * starts with identity, whose certificate channel puts into the TLS configuration together with a
 * pin before it dials. connect does this for a paired collector and uses the fingerprint seen on
 * the way to choose between two explanations of a failure.
 */
#include "collector/client.hpp"

#include "syncjobs/plans/host_name.hpp"
#include "syncjobs/plans/plan.hpp"
#include "syncjobs/runs/service.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

constexpr std::string_view service_path = "/keldata.collector.v1.Collector/";

// gRPC names a method by package, service and method, so "Info" becomes
// "/keldata.collector.v1.Collector/Info".
std::string path_of(std::string_view method) { return std::string(service_path) + std::string(method); }

}  // namespace

// Runs one call to its end on the calling thread. Failures of the transport, the collector's own
// status and the errors made here all come back as a grpc::Status, so callers need only
// status_error to word them.
template <class Reply>
std::expected<Reply, grpc::Status> Client::unary(std::string_view method, const google::protobuf::MessageLite& request,
                                                 std::chrono::steady_clock::duration limit) {
    auto call = channel_->start(path_of(method), request.SerializeAsString());
    if (!call) return std::unexpected(call.error());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waiting in slices of 100 ms lets a raised cancel flag or a passed deadline be noticed soon,
    // even when the collector sends nothing. The flag is looked at first, so a call that is both
    // cancelled and late ends as cancelled.
    while (!(*call)->wait(std::chrono::milliseconds(100))) {
        // cancel_ is set only on a link made by racing; other links end this loop by an answer or
        // the deadline.
        if (cancel_ && cancel_->is_cancelled()) {
            (*call)->cancel();
            return std::unexpected(grpc::Status{grpc::Code::cancelled, "Cancelled."});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            (*call)->cancel();
            return std::unexpected(grpc::Status{grpc::Code::deadline_exceeded, address_ + " did not answer"});
        }
    }
    auto message = (*call)->next();
    if (!message) return std::unexpected(message.error());
    // An empty result without an error means the stream ended before a message came, which a
    // one-reply method must not do.
    if (!*message) return std::unexpected(grpc::Status{grpc::Code::internal, "Missing response message."});
    // In gRPC the status follows the message, so a call can deliver a reply and still fail.
    // Reading once more brings that failure out before the reply is trusted.
    if (auto end = (*call)->next(); !end) return std::unexpected(end.error());
    Reply reply;
    if (!reply.ParseFromString(**message))
        return std::unexpected(grpc::Status{grpc::Code::internal, "The collector's reply could not be read."});
    return reply;
}

std::expected<pb::HostInfo, grpc::Status> Client::info() { return unary<pb::HostInfo>("Info", pb::InfoRequest{}); }
std::expected<pb::PairReply, grpc::Status> Client::pair(const pb::PairRequest& request) {
    return unary<pb::PairReply>("Pair", request);
}
std::expected<pb::CheckReply, grpc::Status> Client::check(const pb::ImageRequest& request) {
    return unary<pb::CheckReply>("Check", request);
}
std::expected<pb::Job, grpc::Status> Client::start_image(const pb::ImageRequest& request) {
    return unary<pb::Job>("StartImage", request, snapshot_limit);
}
std::expected<pb::Job, grpc::Status> Client::cancel(const pb::JobRef& request) { return unary<pb::Job>("Cancel", request); }
std::expected<pb::Job, grpc::Status> Client::finish(const pb::JobRef& request) {
    return unary<pb::Job>("Finish", request, snapshot_limit);
}
std::expected<pb::Config, grpc::Status> Client::set_config(const pb::Config& request) {
    return unary<pb::Config>("SetConfig", request);
}
std::expected<pb::ClientList, grpc::Status> Client::remove_client(const pb::ClientRef& request) {
    return unary<pb::ClientList>("RemoveClient", request);
}
// Streams bypass unary, so neither the answer limit nor the cancel flag applies to them; the
// caller must watch for both and cancel the call itself.
std::expected<std::shared_ptr<grpc::Call>, grpc::Status> Client::watch(const pb::JobRef& request) {
    return channel_->start(path_of("Watch"), request.SerializeAsString());
}
std::expected<std::shared_ptr<grpc::Call>, grpc::Status> Client::read_disk(const pb::ReadDiskRequest& request) {
    return channel_->start(path_of("ReadDisk"), request.SerializeAsString());
}

AppResult<tls::Identity> identity(const SyncService& service) {
    auto stored = service.keychain().find(identity_item);
    if (!stored) return std::unexpected(stored.error());
    if (*stored)
        if (auto read = tls::Identity::from_pem(**stored)) return std::move(*read);
    // Reached when the keychain has no such item or its text does not parse as an identity. A
    // failed read has already returned above.
    auto made = tls::Identity::generate(product);
    if (!made) return std::unexpected(model::invalid("Making K-EL Secure Data's certificate failed: " + made.error()));
    // The new identity is handed out only once it is stored. Otherwise a collector could be paired
    // with a certificate that is gone at the next start.
    if (auto kept = service.keychain().store(identity_item, made->to_pem()); !kept) return std::unexpected(kept.error());
    return std::move(*made);
}

// Brackets are stripped before they are added, so "::1" and "[::1]" with port 7000 both give
// "[::1]:7000", while "server" gives "server:7000". The host must come without a port, since a
// colon in it is taken as a sign of IPv6.
std::string address(std::string_view host, std::uint16_t port) {
    host = util::trim(host);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
    return std::string(host) + ":" + std::to_string(port);
}

ChannelOutcome channel(const tls::Identity& identity, std::string_view host, std::uint16_t port, tls::Pin pin) {
    auto config = tls::client_config(identity, std::move(pin));
    if (!config) return {std::unexpected(config.error()), std::nullopt};
    const std::string dial = address(host, port);
    // The connector holds its own copies of the address and the configuration, so it does not
    // depend on this function's locals.
    auto connector = [dial, config = *config] { return tls::connect(dial, config); };
    auto made = grpc::Channel::connect(std::move(connector));
    // Read after the dial, which is when a certificate can have been seen, and before the failure
    // check, because connect needs the fingerprint most when the dial failed.
    std::optional<std::string> seen = config->seen->copy();
    if (!made) return {std::unexpected(made.error()), std::move(seen)};
    return {Client(std::move(*made), dial), std::move(seen)};
}

AppResult<Client> connect(const model::CollectorLink& link, const tls::Identity& identity) {
    auto outcome = channel(identity, link.host, link.port, tls::Pin::fingerprint(link.fingerprint));
    if (outcome.client) return std::move(*outcome.client);
    // A fingerprint that differs from the stored one means that a server answered, but with
    // another certificate. With none seen, or the same one seen, the failure lies elsewhere and
    // the advice about reachability fits.
    if (outcome.seen && !tls::same_fingerprint(*outcome.seen, link.fingerprint))
        return std::unexpected(model::invalid(
            "The server at " + address(link.host, link.port) +
            " is not the collector paired with K-EL Secure Data (its certificate is different). If the collector was "
            "reinstalled, pair it again; otherwise do not connect."));
    return std::unexpected(unreachable(link.host, link.port, outcome.client.error()));
}

AppError unreachable(std::string_view host, std::uint16_t port, std::string_view detail) {
    return model::invalid("K-EL Secure Data cannot reach the collector at " + address(host, port) + " (" +
                          std::string(detail) +
                          "). Check that it runs on the server (kel-data-collector status) and that TCP port " +
                          std::to_string(port) +
                          " is open to this computer in the server's firewall or the cloud security group.");
}

AppError status_error(std::string_view step, const grpc::Status& status) {
    // The collector's own words, kept to one line.
    const std::string message = util::escape_control(util::trim(status.message));
    switch (status.code) {
        case grpc::Code::cancelled:
            return model::invalid("Cancelled.");
        case grpc::Code::invalid_argument:
        case grpc::Code::not_found:
        case grpc::Code::permission_denied:
        case grpc::Code::resource_exhausted:
        case grpc::Code::failed_precondition:
        case grpc::Code::unauthenticated:
            // For these codes the collector's message is shown alone, as the reason for the
            // refusal; the step is named only when there is no message.
            return model::invalid(message.empty() ? std::string(step) + " was refused." : message);
        case grpc::Code::unavailable:
            return model::invalid(std::string(step) + ": the collector stopped answering (" + message + ").");
        // Also takes the deadline made by unary: the step "Pairing" would give "Pairing failed:
        // server:7000 did not answer".
        default:
            return model::invalid(std::string(step) + " failed: " + message);
    }
}

std::string this_computer() { return host_name(std::nullopt); }

}  // namespace syncjobs::collector
