/*
 * Gets the bytes of the collector executable for one architecture. program_bytes takes a local
 * copy if there is one; otherwise it fetches the checksum list, accepts a cached file whose
 * SHA-256 equals the listed sum, and downloads the program only when the cache does not match.
 * Both fetches go through download, which turns a streamed answer into one string or one reason
 * text, and download_failed puts that reason into a message for the user. The list is fetched anew
 * on each call that gets past the local copy, so a cached file counts only while the published sum
 * still matches it.
 */
#include "collector/program.hpp"

#include <fstream>
#include <sstream>

#include "collector/installers.hpp"
#include "credentials/private_file.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

constexpr std::uint64_t max_list_bytes = 1 << 20;

// A file that cannot be opened and a read that breaks off both give nullopt. An empty file gives
// an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

AppError download_failed(std::string_view release, std::string_view reason) {
    return AppError::sync("Downloading the collector from " + std::string(release) + " failed: " + std::string(reason) +
                          ". This computer needs to reach the K-EL Secure Data release site; or install the collector on "
                          "the server with the one-line installer.");
}

}  // namespace

std::shared_ptr<s3::http::Transport> download_transport() {
    s3::http::TransportOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.stall_timeout = std::chrono::seconds(600);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr) options.ca_file = bundle;
    return s3::http::curl_transport(options);
}

std::expected<std::string, std::string> download(s3::http::Transport& transport, const std::string& address,
                                                 std::uint64_t cap) {
    // The program runs as root on the server: it comes over https only, and redirects are not followed.
    if (!address.starts_with("https://")) return std::unexpected("the address is not an https address");
    s3::http::Request request;
    request.method = "GET";
    request.url = address;
    request.timeout = std::chrono::seconds(600);
    int status = 0;
    bool too_large = false;
    std::string body;
    s3::http::ResponseSink sink;
    sink.on_head = [&](int answered, const s3::http::Headers&) {
        status = answered;
        return status >= 200 && status <= 299;
    };
    sink.on_body = [&](std::string_view chunk) {
        // Tested before appending, so body never grows past cap: with a cap of 10 and 8 bytes
        // held, a chunk of 2 is taken and a chunk of 3 is refused.
        if (body.size() + chunk.size() > cap) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto sent = transport.send(request, sink);
    // The transport's own error comes first, so its text wins when several reasons apply. A status
    // still at 0, because no head arrived, fails the next test as well.
    if (!sent) return std::unexpected(util::escape_control(sent.error().detail));
    if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
    if (too_large) return std::unexpected(std::string("the answer is larger than a collector program"));
    return body;
}

AppResult<std::string> program_bytes(const ProgramPlaces& places, std::string_view arch, s3::http::Transport& transport) {
    const std::string name = program_name(arch);
    // A local copy ends the search: if it is found but cannot be read, that is the error, and the
    // release is not tried.
    if (auto local = local_program(places.resources, arch)) {
        auto bytes = read_whole(*local);
        if (!bytes) return std::unexpected(AppError::from_errno(errno));
        return std::move(*bytes);
    }
    if (!places.release)
        return std::unexpected(AppError::sync(
            "This copy of K-EL Secure Data has no release link to download the collector from. Install it on the server "
            "with the one-line installer, then pair with the code it shows."));
    const std::string& release = *places.release;
    auto list = download(transport, release + "collector-SHA256SUMS", max_list_bytes);
    if (!list) return std::unexpected(download_failed(release, list.error()));
    const auto listed = listed_sum(util::utf8_lossy(*list), name);
    if (!listed) return std::unexpected(download_failed(release, name + " is not in the published checksums"));

    const auto cached = places.cache / name;
    // The cached file is hashed at each use, so a copy from an earlier release or a truncated one
    // is simply a miss and gets replaced below.
    if (auto bytes = read_whole(cached); bytes && sha256_hex(*bytes) == *listed) return std::move(*bytes);
    auto program = download(transport, release + name);
    if (!program) return std::unexpected(download_failed(release, program.error()));
    if (sha256_hex(*program) != *listed)
        return std::unexpected(
            AppError::sync("The downloaded collector is damaged (its checksum differs from the published one); try again."));
    // Only verified bytes are kept; a cache that cannot be written costs a later download, nothing more.
    std::error_code ignored;
    std::filesystem::create_directories(places.cache, ignored);
    static_cast<void>(credentials::write_private_file(cached, *program));
    return std::move(*program);
}

}  // namespace syncjobs::collector
