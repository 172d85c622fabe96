/*
 * Downloads a source URL into a private temporary file, checks it and hands the file over ready
 * for upload. stage() owns the Staging record and calls attempt() until one succeeds, the attempts
 * run out or an error is not of kind S3Error; that kind marks a failure as worth another try.
 * Staging carries the received bytes, their digest and the source's ETag from one attempt to the
 * next, so a broken download can go on where it ended. ImportEntry reads and validates a request
 * beforehand, and headers() serves both its validation and each attempt.
 */
#include "transfer/url_import.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "transfer/sync.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace transfer::url_import {

namespace {

using Clock = std::chrono::steady_clock;

// The error texts below repeat the size and header count limits in words, so both must be changed
// together.
constexpr std::uint64_t max_size_limit = 5ULL << 40;
constexpr std::size_t max_headers = 20;
constexpr std::size_t max_header_value = 8'192;
constexpr std::size_t write_piece = 16'384;
constexpr auto tick = std::chrono::milliseconds(100);

// Written in lower case, as headers() compares lowered names. range and if-range are set by
// attempt() for a resume, accept-encoding by web::send_public.
constexpr std::string_view reserved_headers[] = {
    "host",    "connection", "proxy-connection", "content-length", "transfer-encoding", "te",  "trailer",
    "upgrade", "range",      "if-range",         "accept-encoding", "cookie",           "proxy-authorization"};

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// Refuses CR and LF with the other control bytes, so a value cannot begin another header line. Tab
// and bytes from 0x80 up pass, and so does an empty value.
bool valid_field_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// "a/b.txt" passes, while "a//b", "./a" and "a/../b" fail on a segment and "/a" and "a/" fail at
// once. Dots inside a longer name, as in "a..b", are allowed.
bool valid_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
        util::has_c0_c1_controls(path))
        return false;
    std::size_t start = 0;
    while (true) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

// Takes the whole text or nothing: "42" and "+42" give 42, while "", "+", "-1", "42x" and a number
// above 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Sleeps in short steps so that a stopped job is noticed within about 100 ms.
AppResult<void> wait_while_active(std::chrono::milliseconds total, const StageJob& job) {
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
        if (auto active = job.ensure_active(); !active) return active;
        std::this_thread::sleep_for(std::min<Clock::duration>(tick, until - Clock::now()));
    }
    return job.ensure_active();
}

AppResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// State kept across attempts. digest covers the same bytes that received counts, and validator is
// the strong ETag of the response they came from, or empty when the download cannot be resumed.
struct Staging {
    StagedFile file;
    std::uint64_t received = 0;
    util::Digest digest = util::Digest::sha256();
    std::optional<std::string> validator;
    std::optional<std::uint64_t> expected_total;

    // Truncating does not move the file offset; without the seek the next write would leave a gap
    // of zero bytes at the start. validator and expected_total are left to the caller.
    AppResult<void> restart() {
        if (ftruncate(file.fd(), 0) != 0 || lseek(file.fd(), 0, SEEK_SET) != 0)
            return std::unexpected(AppError::from_errno(errno));
        received = 0;
        digest = util::Digest::sha256();
        return {};
    }
};

// One request and its body; a failure of kind S3Error may be tried again.
AppResult<void> attempt(Staging& staging, const UrlSource& source, const StageJob& job, const Waits& waits) {
    auto extra = headers(source.headers);
    if (!extra) return std::unexpected(extra.error());
    const bool resume = staging.received > 0 && staging.validator.has_value();
    // After 1,000 bytes the range is "bytes=1000-". If-Range makes the server answer 206 only if
    // the ETag still matches, and otherwise 200 with the whole body.
    if (resume) {
        if (!valid_field_value(*staging.validator)) return std::unexpected(AppError::config("Invalid source ETag."));
        (*extra)["range"] = "bytes=" + std::to_string(staging.received) + "-";
        (*extra)["if-range"] = *staging.validator;
    }
    auto response = web::send_public("GET", source.url, *extra, job.ensure_active);
    if (!response) return std::unexpected(response.error());
    if (auto ok = source_status(response->status()); !ok) return ok;
    if (auto encoding = response->header("content-encoding"); encoding && *encoding != "identity")
        return std::unexpected(
            AppError::config("Source ignored identity encoding; use a direct uncompressed download URL."));

    const auto etag = response->header("etag");
    // A 200 body starts at byte 0 even if a range was asked for, so everything known from before
    // is replaced.
    if (response->status() == 200) {
        if (auto cleared = staging.restart(); !cleared) return cleared;
        staging.expected_total.reset();
        if (auto length = response->header("content-length"))
            if (auto parsed = decimal(*length); parsed && !length->starts_with('+')) staging.expected_total = parsed;
        // A weak ETag starts with W/ and fails the test of the first character. Two characters are
        // the minimum so that a lone quote does not count as both.
        const bool strong = etag && util::is_visible_ascii(*etag) && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"';
        staging.validator = strong ? etag : std::nullopt;
    } else if (response->status() == 206) {
        const auto range = response->header("content-range");
        const auto visible_etag = etag && util::is_visible_ascii(*etag) ? etag : std::nullopt;
        const RangeTotal checked = range && util::is_visible_ascii(*range) ? range_total(*range, staging.received) : RangeTotal{};
        // The part must have been asked for, start at the byte after the last one received, run to
        // the end, and keep total and ETag. A 206 without an ETag is refused too, since resume
        // implies a validator.
        if (!resume || !checked.valid || (staging.expected_total && checked.total != staging.expected_total) ||
            visible_etag != staging.validator)
            return std::unexpected(AppError::config(
                "Source changed or returned an invalid resume response. Retry from the beginning."));
        staging.expected_total = checked.total;
    } else {
        return std::unexpected(
            AppError::config("Source did not return a downloadable file (HTTP 200 or valid 206 required)."));
    }
    if (staging.expected_total && *staging.expected_total > source.max_bytes)
        return std::unexpected(AppError::config("Source exceeds the configured size limit."));
    job.set_phase("Fetching source", staging.expected_total.value_or(0), staging.received);

    while (true) {
        if (auto active = job.ensure_active(); !active) return active;
        auto chunk = response->read_chunk(waits.chunk_limit, job.ensure_active);
        if (!chunk) return std::unexpected(chunk.error());
        // No bytes came within chunk_limit. As an S3Error it leads to another attempt, which may
        // resume.
        if (!*chunk) return std::unexpected(AppError::s3("Source download stalled for 60 seconds."));
        const std::string& bytes = **chunk;
        if (bytes.empty()) break;
        std::uint64_t total = 0;
        if (__builtin_add_overflow(staging.received, bytes.size(), &total))
            return std::unexpected(AppError::config("Source length overflow."));
        // Tested before writing, so the file does not grow past the limit even when the source
        // declared no length.
        if (total > source.max_bytes || (staging.expected_total && total > *staging.expected_total))
            return std::unexpected(AppError::config("Source exceeded its declared size or configured size limit."));
        // pace is asked for each piece of at most 16,384 bytes: a chunk of 40,000 is written as
        // 16,384, 16,384 and 7,232. pace may be empty, while the other callbacks are called
        // without a test.
        for (std::size_t at = 0; at < bytes.size(); at += write_piece) {
            const std::string_view piece = std::string_view(bytes).substr(at, write_piece);
            if (job.pace) job.pace(piece.size());
            if (auto written = write_all(staging.file.fd(), piece); !written) return written;
        }
        // The digest and the count move on together after the whole chunk is written, so a resume
        // starts right after the last hashed byte.
        staging.digest.update(bytes.data(), bytes.size());
        staging.received = total;
        job.set_processed(total);
    }
    if (staging.expected_total && *staging.expected_total != staging.received)
        return std::unexpected(AppError::s3("Source download was incomplete; nothing was uploaded."));
    return {};
}

// mkostemp fills in the X characters of pattern, which is then the real path. From here on
// StagedFile sees to the removal.
AppResult<StagedFile> create_staged_file() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-data-import-XXXXXX").string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // owner-only (0600)
    if (fd < 0) return std::unexpected(AppError::from_errno(errno));
    return StagedFile(pattern, util::UniqueFd(fd));
}

}  // namespace

StagedFile::~StagedFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// Checks names and types only; the ranges are left to validate(). A key added here must also go
// into the known list and into the message.
json::Result<ImportEntry> ImportEntry::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct ImportEntry");
    if (!fields) return std::unexpected(fields.error());
    static constexpr std::string_view known[] = {"max_attempts", "url", "path", "headers", "replace", "sha256", "max_bytes"};
    for (const auto& [key, item] : value.items())
        if (std::ranges::find(known, key) == std::end(known))
            return std::unexpected(json::Error{"unknown field `" + key +
                                               "`, expected one of `max_attempts`, `url`, `path`, `headers`, "
                                               "`replace`, `sha256`, `max_bytes`"});
    ImportEntry out;
    auto attempts = fields->or_default<std::uint8_t>("max_attempts", 3);
    if (!attempts) return std::unexpected(attempts.error());
    auto url = fields->required<std::string>("url");
    if (!url) return std::unexpected(url.error());
    auto path = fields->required<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto given_headers = fields->or_default<std::map<std::string, std::string>>("headers", {});
    if (!given_headers) return std::unexpected(given_headers.error());
    auto replace = fields->or_default<bool>("replace", false);
    if (!replace) return std::unexpected(replace.error());
    auto sha256 = fields->optional<std::string>("sha256");
    if (!sha256) return std::unexpected(sha256.error());
    auto max_bytes = fields->required<std::uint64_t>("max_bytes");
    if (!max_bytes) return std::unexpected(max_bytes.error());
    out.max_attempts = *attempts;
    out.url = std::move(*url);
    out.path = std::move(*path);
    out.headers = std::move(*given_headers);
    out.replace = *replace;
    out.sha256 = std::move(*sha256);
    out.max_bytes = *max_bytes;
    return out;
}

// Works without a network request: a private address written in the URL is refused here, while a
// host name is checked when the request is sent.
AppResult<void> ImportEntry::validate() const {
    if (max_attempts < 1 || max_attempts > 5)
        return std::unexpected(AppError::config("Download attempts must be between 1 and 5."));
    auto parsed = web::parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->fragment) return std::unexpected(AppError::config("Remove the URL fragment before importing."));
    if (auto reachable = web::refuse_private_literal(*parsed); !reachable) return std::unexpected(reachable.error());
    if (!valid_path(path))
        return std::unexpected(
            AppError::config("Enter a relative destination filename/path without empty or dot segments."));
    if (max_bytes < 1 || max_bytes > max_size_limit)
        return std::unexpected(AppError::config("Size limit must be between 1 byte and 5 TiB."));
    if (sha256 && (sha256->size() != 64 || sha256->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
        return std::unexpected(AppError::config("SHA-256 must contain exactly 64 hexadecimal characters."));
    if (auto checked = url_import::headers(this->headers); !checked) return std::unexpected(checked.error());
    return {};
}

AppResult<web::Headers> headers(const std::map<std::string, std::string>& given) {
    if (given.size() > max_headers) return std::unexpected(AppError::config("At most 20 source headers are allowed."));
    web::Headers out;
    for (const auto& [name, value] : given) {
        if (name.empty() || !std::ranges::all_of(name, token_char))
            return std::unexpected(AppError::config("Invalid source header name."));
        std::string lower = util::to_ascii_lower(name);
        if (std::ranges::find(reserved_headers, lower) != std::end(reserved_headers) || value.size() > max_header_value)
            return std::unexpected(AppError::config("Source header is reserved or too long."));
        if (!valid_field_value(value)) return std::unexpected(AppError::config("Invalid source header value."));
        // Names that differ only in case are separate keys in the given map but meet here:
        // "Accept" and "accept" both become "accept", and the second is refused.
        if (!out.emplace(std::move(lower), value).second)
            return std::unexpected(AppError::config("Duplicate source header."));
    }
    return out;
}

AppResult<void> source_status(int status) {
    if (status >= 200 && status <= 299) return {};
    if ((status >= 500 && status <= 599) || status == 429)
        return std::unexpected(AppError::s3("Source returned HTTP " + std::to_string(status) + ". Retry later."));
    return std::unexpected(AppError::config("Source returned HTTP " + std::to_string(status) +
                                            ". Check access or replace an expired source URL before retrying."));
}

// "bytes 100-199/200" at offset 100 is valid: it starts at 100 and 199 + 1 is the total. "bytes
// 100-149/200" stops early and gives valid false with total 200, and a total of "*" does not
// parse.
RangeTotal range_total(std::string_view text, std::uint64_t offset) {
    if (!text.starts_with("bytes ")) return {};
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return {};
    const auto start = decimal(text.substr(0, dash));
    const auto end = decimal(text.substr(dash + 1, slash - dash - 1));
    const auto total = decimal(text.substr(slash + 1));
    if (!start || !end || !total) return {};
    // The UINT64_MAX test keeps *end + 1 from wrapping to 0.
    const bool valid = *start == offset && *end >= *start && *end != UINT64_MAX && *total == *end + 1;
    return RangeTotal{valid, total};
}

AppResult<StagedFile> stage(const UrlSource& source, const StageJob& job, const Waits& waits) {
    if (source.url.empty())
        return std::unexpected(
            AppError::config("Source URLs are not saved. Use Edit source to re-enter the URL after restarting."));
    auto file = create_staged_file();
    if (!file) return std::unexpected(file.error());
    Staging staging{std::move(*file)};
    // 0 stands for the default of 3 and anything above 5 counts as 5, so a source that did not
    // pass validate() is bounded as well.
    const std::uint8_t attempts = source.max_attempts == 0 ? 3 : std::min<std::uint8_t>(source.max_attempts, 5);
    for (std::uint8_t k = 0; k < attempts; ++k) {
        if (auto active = job.ensure_active(); !active) return std::unexpected(active.error());
        if (k >= 1) {
            job.set_phase("Retrying source", staging.expected_total.value_or(0), staging.received);
            // Doubles with each retry: with the default unit 2 s before the second attempt, then
            // 4, 8 and 16 s.
            if (auto waited = wait_while_active(waits.backoff_unit * (1 << k), job); !waited)
                return std::unexpected(waited.error());
        }
        auto done = attempt(staging, source, job, waits);
        if (done) break;
        if (done.error().kind() != AppError::Kind::S3Error || k + 1 >= attempts) return std::unexpected(done.error());
    }
    if (source.sha256 && util::to_ascii_lower(*source.sha256) != staging.digest.hex())
        return std::unexpected(AppError::config("SHA-256 mismatch. Nothing was uploaded."));
    // Brings out write errors the system has held back, before the upload starts.
    if (fsync(staging.file.fd()) != 0) return std::unexpected(AppError::from_errno(errno));
    job.set_phase("Uploading to S3", staging.received, 0);
    staging.file.set_size(staging.received);
    // A member is not moved implicitly. The move empties the path in staging, so its destructor
    // leaves the file alone; on the error returns above that same destructor removes it.
    return std::move(staging.file);
}

}  // namespace transfer::url_import
