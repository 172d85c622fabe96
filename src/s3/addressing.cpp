/*
 * Splits the configured endpoint into scheme and host, and decides whether a bucket name may be
 * put in front of that host.
 */
#include "s3/addressing.hpp"

#include "util/text.hpp"

namespace s3::addressing {

Endpoint parse_endpoint(const ClientConfig& config) {
    if (!config.endpoint) return {"https", "s3." + config.region + ".amazonaws.com"};
    std::string_view text = *config.endpoint;
    Endpoint out{"https", ""};
    if (const auto pos = text.find("://"); pos != std::string_view::npos) {
        out.scheme = util::to_ascii_lower(text.substr(0, pos));
        text.remove_prefix(pos + 3);
    }
    text = text.substr(0, text.find('/'));
    out.host = util::to_ascii_lower(text);
    // The default port is left out of the Host header, as HTTP clients send it.
    if ((out.scheme == "https" && out.host.ends_with(":443")) || (out.scheme == "http" && out.host.ends_with(":80")))
        out.host.erase(out.host.rfind(':'));
    return out;
}

bool virtual_host_compatible(std::string_view bucket, std::string_view scheme) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (char c : bucket) {
        // A dot is accepted only over http: a wildcard certificate covers a single label, so
        // "my.bucket" in front of the host would fail the TLS name check.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (c == '.' && scheme == "http");
        if (!ok) return false;
    }
    return bucket.front() != '-' && bucket.back() != '-' && bucket.find("..") == std::string_view::npos;
}

}  // namespace s3::addressing
