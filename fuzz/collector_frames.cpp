// The readers of what a collector (or anyone at its address) sends: message
// frames, zstd bodies, pairing codes and PEM text. Anything is read or refused,
// never a crash, and a message written by us reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grpc.hpp"
#include "pairing.hpp"
#include "tls.hpp"

namespace grpc = kel_collector_proto::grpc;
namespace pairing = kel_collector_proto::pairing;
namespace tls = kel_collector_proto::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const char* encoding : {"identity", "zstd"}) {
        grpc::Deframer deframer(encoding);
        deframer.append(text);
        for (int i = 0; i < 64; ++i) {
            auto message = deframer.next();
            if (!message || !*message) break;
            if ((*message)->body.size() > grpc::max_message) std::abort();
        }
    }
    for (bool compress : {false, true}) {
        auto frame = grpc::encode_message(text, compress);
        if (!frame) std::abort();
        grpc::Deframer deframer(compress ? "zstd" : "identity");
        deframer.append(*frame);
        auto message = deframer.next();
        if (!message || !*message || (*message)->body != text || (*message)->wire_size != frame->size()) std::abort();
    }

    if (const auto code = pairing::Code::parse(text)) {
        if (code->secret.size() != 8 || code->fingerprint.size() != 8) std::abort();
        if (pairing::Code::parse(code->secret + "-" + code->fingerprint) != code) std::abort();
    }
    if (const auto part = pairing::fingerprint_part(text); part && part->size() != 8) std::abort();
    if (const auto identity = tls::Identity::from_pem(text)) {
        if (tls::Identity::from_pem(identity->to_pem()) != identity) std::abort();
    }
    (void)grpc::percent_decode(text);
    if (grpc::percent_decode(grpc::percent_encode(text)) != text) std::abort();
    return 0;
}
