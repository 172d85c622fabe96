/*
 * Finds a release newer than the running version and fetches its package, handing out the bytes
 * only after their signature has been verified. Updater::build checks the address and the key,
 * check() fetches the manifest and passes it to parse_manifest, and the resulting Release goes
 * into download(). Both requests run through get(), which limits the size of the body. Since the
 * manifest itself is unsigned, download() also compares the file name and version in the signed
 * comment with what the manifest promised. Failures are returned as values, with no_target set
 * apart for a feed that lacks this platform.
 */
#include "updates/feed.hpp"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/app_config.hpp"
#include "core/i18n.hpp"
#include "s3/http.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace updates::feed {

namespace {

// Both bodies are collected in memory in full, so these caps, 1 MiB and 1 GiB, also bound what an
// answer can occupy there.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;
constexpr std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;

// The parts in pre are views into the text given to parse_version, so that text must outlive the
// Version.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
};

bool numeric(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros, so "0" passes and "01" does not. A number too large for 64 bits gives
// nothing instead of wrapping round.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to refuse such versions, as neither identifier nor number accepts an empty
// part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool identifier(std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                                std::string_view::npos;
}

// Takes "1.4.0-rc.2+b7" apart from the back: "b7" is checked and dropped, "rc" and "2" go to pre,
// and "1.4.0" is the core. The plus must be cut first, because build data may contain a dash:
// "1.4.0+a-b" has no pre-release. As build data is not stored, it has no influence on the order.
std::optional<Version> parse_version(std::string_view text) {
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto part : split(text.substr(plus + 1), '.'))
            if (!identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = split(text.substr(dash + 1), '.');
        // A numeric part must also pass number(), so "rc.01" is refused. compare_parts depends on
        // this, since it compares numbers by their length.
        for (const auto part : version.pre)
            if (!identifier(part) || (numeric(part) && !number(part))) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// Without leading zeros the longer number is the larger, so "9" comes before "10" with no
// conversion. Numbers of equal length compare correctly as text. A number comes before a word, so
// "2" sorts before "rc", and words compare byte by byte.
int compare_parts(std::string_view a, std::string_view b) {
    const bool a_num = numeric(a), b_num = numeric(b);
    if (a_num && b_num) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_num != b_num) return a_num ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Adds the final full stop itself, so the reason is passed without one.
CheckFailure unreadable(std::string_view why) {
    return {false, "The update feed answered with an unreadable manifest: " + std::string(why) + "."};
}

// A package address from the manifest becomes a request: HTTPS only, nothing hidden in it.
std::expected<std::string, CheckFailure> package_url(const json::Value& entry) {
    auto fields = json::Fields::of(entry);
    if (!fields) return std::unexpected(unreadable(fields.error().without_excerpt()));
    auto url = fields->required<std::string>("url");
    if (!url) return std::unexpected(unreadable(url.error().without_excerpt()));
    // Control characters are looked for in the raw text before parsing. What is returned below is
    // the parser's own text, so the address that was checked is the one requested.
    const auto parsed = util::has_c0_c1_controls(*url) ? std::nullopt : util::url::parse(*url);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_credentials())
        return std::unexpected(CheckFailure{false, "The update feed names a package address that is not HTTPS."});
    return parsed->text;
}

// The detail may carry control characters, which are escaped before the text reaches a log or the
// window.
std::string transport_failure(const s3::http::Failure& failure) {
    if (failure.kind == s3::http::Failure::Kind::Cancelled) return "The update request was cancelled.";
    return "Could not reach the update server: " + util::escape_control(failure.detail) + ".";
}

struct Answer {
    int status = 0;
    std::string body;
};

// One GET with a cap on the body; a larger answer ends the request with an error.
std::expected<Answer, std::string> get(s3::http::Transport& transport, const std::string& url, std::string_view accept,
                                       std::uint64_t cap, const OnChunk& on_chunk, const Cancel& cancel) {
    s3::http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", std::string(accept)},
                       {"User-Agent", std::string(app_config::executable_name) + "/" + std::string(app_config::version)}};
    request.cancel = cancel;
    Answer answer;
    std::optional<std::uint64_t> total;
    bool too_large = false;
    s3::http::ResponseSink sink;
    // Runs before the body and can refuse an answer by its declared length alone. A content-length
    // that is not entirely a number is ignored: total stays empty, progress has no total, and
    // on_body still enforces the cap.
    sink.on_head = [&](int status, const s3::http::Headers& headers) {
        answer.status = status;
        if (const auto length = s3::http::find_header(headers, "content-length")) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
            if (error == std::errc() && end == length->data() + length->size()) total = value;
        }
        if (total && *total > cap) too_large = true;
        return !too_large;
    };
    sink.on_body = [&](std::string_view chunk) {
        // Counts what really arrives, because the declared length may be missing or too small. A
        // body of exactly cap bytes is accepted.
        if (answer.body.size() + chunk.size() > cap) {
            too_large = true;
            return false;
        }
        answer.body.append(chunk);
        // The body of an error answer is not reported as download progress.
        if (on_chunk && answer.status == 200) on_chunk(chunk.size(), total);
        return true;
    };
    auto sent = transport.send(request, sink);
    if (!sent) return std::unexpected(transport_failure(sent.error()));
    if (too_large) return std::unexpected(std::string("The update server sent more data than an update may hold."));
    return answer;
}

// The one value of a "name:" field; nothing when the comment has none or several.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    std::optional<std::string_view> found;
    // In "file:app.tar.gz version:v1.4.0" the name "file" gives "app.tar.gz". The length test
    // comes first so that reading the character after the name stays in range, and the colon test
    // keeps "files:x" from matching "file". Two blanks in a row give an empty token, which is
    // passed over.
    for (std::size_t start = 0; start < comment.size();) {
        const auto end = std::min(comment.find_first_of(" \t", start), comment.size());
        const auto token = comment.substr(start, end - start);
        if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == ':') {
            // A repeated field gives nothing rather than the first or last value, so a comment
            // naming two files or versions matches neither.
            if (found) return std::nullopt;
            found = token.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return found;
}

std::string_view without_v(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

}  // namespace

std::string package_file(std::string_view url) {
    const auto parsed = util::url::parse(url);
    if (!parsed) return {};
    const auto slash = parsed->path.rfind('/');
    return slash == std::string::npos ? parsed->path : parsed->path.substr(slash + 1);
}

// Both fields must be present exactly once and match. Versions are compared as text after one
// leading "v" is dropped: "v1.4.0" matches "1.4.0", but "1.4.0+b1" does not, although
// compare_versions calls those two equal.
std::expected<void, std::string> check_signed_for(std::string_view comment, std::string_view file,
                                                  std::string_view version) {
    const auto signed_file = comment_field(comment, "file");
    const auto signed_version = comment_field(comment, "version");
    // The manifest is not signed: without this an old signed package could be offered as a new version.
    if (!file.empty() && signed_file == file && signed_version && without_v(*signed_version) == without_v(version))
        return {};
    return std::unexpected(i18n::trf("The update's signature is not for {file} version {version}.",
                                     {{"file", std::string(file)}, {"version", std::string(version)}}));
}

// Each variable replaces its built-in value independently, and one that is set but empty counts as
// unset. Updater::build checks the result either way.
Config configured() {
    Config config{std::string(app_config::updater.endpoints[0]), std::string(app_config::updater.pubkey)};
    if (const char* endpoint = std::getenv("KEL_UPDATE_ENDPOINT"); endpoint != nullptr && *endpoint != '\0')
        config.endpoint = endpoint;
    if (const char* key = std::getenv("KEL_UPDATE_PUBKEY"); key != nullptr && *key != '\0') config.public_key = key;
    return config;
}

// Gives -1, 0 or 1 as a is older than, equal to or newer than b, and nothing when either text is
// not a valid version. Callers must keep "nothing" apart from 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto left = parse_version(a), right = parse_version(b);
    if (!left || !right) return std::nullopt;
    for (const auto [x, y] : {std::pair{left->major, right->major}, std::pair{left->minor, right->minor},
                              std::pair{left->patch, right->patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release comes before its release.
    if (left->pre.empty() != right->pre.empty()) return left->pre.empty() ? 1 : -1;
    // For "1.4.0-rc.2" and "1.4.0-rc.10" the first parts are equal and 2 before 10 decides, giving
    // -1. If all shared parts are equal, the shorter list comes first, so "rc" precedes "rc.1".
    for (std::size_t i = 0; i < left->pre.size() && i < right->pre.size(); ++i)
        if (const int order = compare_parts(left->pre[i], right->pre[i]); order != 0) return order;
    if (left->pre.size() != right->pre.size()) return left->pre.size() < right->pre.size() ? -1 : 1;
    return 0;
}

// Accepts two layouts: packages listed by target under "platforms", or one package described at
// the top level. An empty release means nothing newer. The version is judged before the package
// fields are read, so a missing platform or address is no failure for a program that is already
// current.
std::expected<std::optional<Release>, CheckFailure> parse_manifest(std::string_view body, std::string_view target,
                                                                   std::string_view current) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::unexpected(unreadable(parsed.error().without_excerpt()));
    auto fields = json::Fields::of(*parsed);
    if (!fields) return std::unexpected(unreadable(fields.error().without_excerpt()));

    const std::string_view version_key = fields->has("version") ? "version" : "name";
    auto version = fields->required<std::string>(version_key);
    if (!version) return std::unexpected(unreadable(version.error().without_excerpt()));
    auto notes = fields->optional<std::string>("notes");
    if (!notes) return std::unexpected(unreadable(notes.error().without_excerpt()));
    auto pub_date = fields->optional<std::string>("pub_date");
    if (!pub_date) return std::unexpected(unreadable(pub_date.error().without_excerpt()));

    // One leading "v" is dropped, since "v1" would not pass as a number. The Release gets the
    // shortened form, while the error message below shows the text as sent.
    std::string_view version_text = *version;
    if (version_text.starts_with('v')) version_text.remove_prefix(1);
    const auto order = compare_versions(version_text, current);
    if (!order)
        return std::unexpected(CheckFailure{
            false, "The update feed's version \"" + util::escape_control(*version) + "\" is not a semantic version."});
    // An equal or older version counts as no update, so the feed cannot lead to a downgrade.
    if (*order <= 0) return std::optional<Release>();

    // Points into parsed, which therefore has to stay alive and unchanged until the fields have
    // been read.
    const json::Value* entry = &*parsed;
    if (fields->has("platforms")) {
        const auto& platforms = parsed->at("platforms");
        if (!platforms.is_object()) return std::unexpected(unreadable("\"platforms\" is not an object"));
        // The target must match a key exactly. Its absence is the one failure here with no_target
        // true, which the checker shows as up to date.
        const auto found = platforms.find(std::string(target));
        if (found == platforms.end())
            return std::unexpected(CheckFailure{true, "The update feed has no package for " + std::string(target) + "."});
        entry = &*found;
    } else if (!fields->has("url")) {
        return std::unexpected(unreadable("it names no package"));
    }
    auto url = package_url(*entry);
    if (!url) return std::unexpected(url.error());
    // The fields can be taken without a test because package_url has already read the same entry
    // successfully.
    auto signature = json::Fields::of(*entry)->required<std::string>("signature");
    if (!signature) return std::unexpected(unreadable(signature.error().without_excerpt()));
    return std::optional<Release>(
        Release{std::string(version_text), std::move(*notes), std::move(*pub_date), std::move(*url), std::move(*signature)});
}

// Expects a config that build() has checked, and does not test the address again. The limits set
// here concern the connection and stalls; the limit on a whole check or download is set by the
// caller, who can stop it through cancel.
Updater::Updater(Config config, std::string target, std::string current_version, minisign::PublicKey key)
    : config_(std::move(config)), target_(std::move(target)), current_version_(std::move(current_version)), key_(key) {
    s3::http::TransportOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.stall_timeout = std::chrono::seconds(60);
    // OpenSSL's own variable for a trust store of the user's choosing.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr) options.ca_file = bundle;
    transport_ = s3::http::curl_transport(options);
}

// Address and key are both checked before any request, so a bad key shows at once and not after a
// long download. The parsed form of the address replaces the configured text.
std::expected<Updater, std::string> Updater::build(Config config, std::string target, std::string current_version) {
    const auto endpoint = util::has_c0_c1_controls(config.endpoint) ? std::nullopt : util::url::parse(config.endpoint);
    if (!endpoint || endpoint->scheme != "https" || endpoint->host.empty())
        return std::unexpected(std::string("The update feed address is not an HTTPS address."));
    auto key = minisign::parse_public_key(config.public_key);
    if (!key) return std::unexpected(key.error());
    config.endpoint = endpoint->text;
    return Updater(std::move(config), std::move(target), std::move(current_version), *key);
}

std::expected<std::optional<Release>, CheckFailure> Updater::check(const Cancel& cancel) const {
    auto answer = get(*transport_, config_.endpoint, "application/json", max_manifest_bytes, nullptr, cancel);
    if (!answer) return std::unexpected(CheckFailure{false, answer.error()});
    // Status 204 is the feed's way to say there is no update, and gives the same empty release as
    // a manifest that is not newer.
    if (answer->status == 204) return std::optional<Release>();
    if (answer->status != 200)
        return std::unexpected(
            CheckFailure{false, "The update feed answered with status " + std::to_string(answer->status) + "."});
    return parse_manifest(answer->body, target_, current_version_);
}

// The signature covers the whole package, so the body is collected completely before it is
// verified, and no bytes are returned if any step fails. Only the progress callback hears of data
// earlier.
std::expected<std::shared_ptr<const std::string>, std::string> Updater::download(const Release& release,
                                                                                  const OnChunk& on_chunk,
                                                                                  const Cancel& cancel) const {
    auto answer = get(*transport_, release.url, "application/octet-stream", max_package_bytes, on_chunk, cancel);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200)
        return std::unexpected("Download request failed with status: " + std::to_string(answer->status));
    // The status is tested first so that an error page is reported by its status, not as a bad
    // signature. The comment used below is available only once verification has succeeded.
    auto comment = minisign::verify(key_, release.signature, answer->body);
    if (!comment) return std::unexpected(comment.error());
    if (auto bound = check_signed_for(*comment, package_file(release.url), release.version); !bound)
        return std::unexpected(bound.error());
    // The body is moved into shared read-only storage, so the stored update and the installer can
    // use the same bytes without a second copy.
    return std::make_shared<const std::string>(std::move(answer->body));
}

}  // namespace updates::feed
