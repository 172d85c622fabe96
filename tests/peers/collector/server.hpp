#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message_lite.h>

#include "grpc.hpp"

// The server end of the gRPC layer, for the test collector only.
namespace test_collector {

using kel_collector_proto::grpc::Code;
using kel_collector_proto::grpc::Status;

class ServerConnection;
struct ServerStream;

// What a handler answers through: messages while the client reads, then the status.
class Reply {
public:
    Reply(std::shared_ptr<ServerConnection> connection, std::shared_ptr<ServerStream> stream)
        : connection_(std::move(connection)), stream_(std::move(stream)) {}
    // Waits while the client's window and our buffer are full; false once the client has gone.
    bool send(const google::protobuf::MessageLite& message);
    void finish(Status status);
    [[nodiscard]] bool gone() const;
    [[nodiscard]] const std::string& client_fingerprint() const;

private:
    std::shared_ptr<ServerConnection> connection_;
    std::shared_ptr<ServerStream> stream_;
};

// A handler gets the request body (already decompressed) and answers through reply.
using Handler = std::function<void(const std::string& path, const std::string& request, Reply& reply)>;

// Serves one accepted TLS stream until it ends; blocks.
void serve_connection(std::unique_ptr<kel_collector_proto::tls::Stream> stream, Handler handler);

}  // namespace test_collector
