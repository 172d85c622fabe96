// An independent client for the test collector, built on the system's gRPC
// library: mutual TLS with the application's identity, the collector pinned by
// fingerprint, messages uncompressed. Prints the server's host name.

#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "collector.grpc.pb.h"
#include "tls.hpp"

namespace {

namespace tls = kel_collector_proto::tls;

// Accepts a server by one test, the fingerprint of its certificate, so a self-signed certificate
// needs no authority behind it.
class Pinned : public grpc::experimental::ExternalCertificateVerifier {
public:
    explicit Pinned(std::string fingerprint) : fingerprint_(std::move(fingerprint)) {}

    // Decides on the spot and returns true, which tells gRPC that status already holds the answer
    // and the callback will not be used. A certificate that cannot be read leaves match false and
    // is refused like a wrong one.
    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
                grpc::Status* status) override {
        const grpc::string_ref pem = request->peer_cert();
        const auto der = tls::read_pem_block(std::string_view(pem.data(), pem.size()), "CERTIFICATE");
        const bool match = der && tls::same_fingerprint(tls::fingerprint(*der), fingerprint_);
        *status = match ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "fingerprint differs");
        return true;
    }
    // Nothing is ever pending, since Verify finishes before it returns.
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
    std::string fingerprint_;
};

// Cuts one PEM block, marker lines included, out of a text that holds several. Both markers must
// be present, the end marker followed by a line feed.
std::string block(std::string_view text, std::string_view label) {
    const auto begin = text.find("-----BEGIN " + std::string(label));
    const std::string end = "-----END " + std::string(label) + "-----\n";
    const auto stop = text.find(end, begin);
    return std::string(text.substr(begin, stop + end.size() - begin));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: grpc-check HOST:PORT IDENTITY_PEM_FILE FINGERPRINT\n";
        return 2;
    }
    std::stringstream text;
    text << std::ifstream(argv[2]).rdbuf();
    const std::string identity = text.str();
    // The private key comes first in this pair, the certificate second.
    grpc::experimental::IdentityKeyCertPair pair{block(identity, "PRIVATE KEY"), block(identity, "CERTIFICATE")};
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{pair});
    grpc::experimental::TlsChannelCredentialsOptions options;
    options.set_certificate_provider(provider);
    // Without this call the channel would not present the identity, and mutual TLS needs it.
    options.watch_identity_key_cert_pairs();
    // The built-in chain and host name checks are off, which leaves the decision to the verifier
    // set below.
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<Pinned>(argv[3]));
    grpc::ChannelArguments arguments;
    // The connection goes to the address from the command line, while the handshake names the
    // server by the protocol's fixed name.
    arguments.SetSslTargetNameOverride(std::string(tls::server_name));
    auto channel = grpc::CreateCustomChannel(argv[1], grpc::experimental::TlsCredentials(options), arguments);
    auto stub = keldata::collector::v1::Collector::NewStub(channel);
    grpc::ClientContext context;
    // The deadline covers connecting and the handshake too, so a silent server ends in exit code 1
    // after 10 s.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    keldata::collector::v1::HostInfo info;
    const grpc::Status status = stub->Info(&context, keldata::collector::v1::InfoRequest(), &info);
    if (!status.ok()) {
        std::cerr << "Info failed: " << status.error_code() << " " << status.error_message() << "\n";
        return 1;
    }
    std::cout << info.hostname() << "\n";
    return 0;
}
