/*
 * Turns the text that virsh, LVM, qemu and HTTP services give back into plain values, and builds
 * the names, checksums and image files that backup runs are kept under. Most functions are pure:
 * text goes in, and a value, an empty list or nullopt comes out, so malformed rows are skipped
 * rather than reported. The naming functions depend on each other: what stamp writes is what
 * is_run_stamp accepts, and expired_runs picks only among such names. Only the checksum writer and
 * the image writer touch the disk, and the latter works on its own thread, fed through a queue
 * shared with the caller.
 */
#include "syncjobs/images/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "syncjobs/images/qcow2.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace syncjobs::images {

namespace {

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Splits at newlines and drops one trailing carriage return, so CRLF output parses like LF output.
// Blank lines stay in the result; a final newline adds no extra line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// The lines after the first "---" line of a virsh table.
std::vector<std::string> table_rows(std::string_view output) {
    auto lines = lines_of(output);
    const auto dash = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        const auto start = line.find_first_not_of(" \t");
        return start != std::string::npos && line.compare(start, 3, "---") == 0;
    });
    // Without a separator line there is no table, so an error message printed in its place yields
    // no rows.
    if (dash == lines.end()) return {};
    return {dash + 1, lines.end()};
}

// Puts back together a last column that split_words cut apart: the words "shut" and "off" become
// "shut off". Gives an empty string when first is past the end.
std::string join_from(const std::vector<std::string>& parts, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) out += (i == first ? "" : " ") + parts[i];
    return out;
}

// Compares against fixed ranges because std::isalnum depends on the locale and is undefined for
// negative char values, which the bytes of UTF-8 text can be.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters and digits of any script, "-", "_" and "." stay; the rest become "_".
std::string file_stem(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // A whole UTF-8 sequence is one character; non-ASCII letters are kept as they are.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // The lead byte alone sets the length, so a sequence cut off at the end of the text has to
        // be clamped before the validity check.
        length = std::min(length, text.size() - i);
        const auto piece = text.substr(i, length);
        // An invalid piece becomes a single "_" however many bytes it spans.
        out += util::is_valid_utf8(piece) ? std::string(piece) : std::string("_");
        i += length;
    }
    // Dots are trimmed at both ends, so the result can be neither hidden nor "." or "..": ".a."
    // gives "a". Text that is empty or all dots falls back to a fixed name, so the result is never
    // empty.
    const auto first = out.find_first_not_of('.');
    if (first == std::string::npos) return "database";
    out = out.substr(first, out.find_last_not_of('.') - first + 1);
    return out;
}

// An empty answer means the status has no phrase here; api_error then prints the number alone.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace

json::Ordered MachineInfo::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["name"] = name;
    out["detail"] = detail;
    return out;
}

// Takes the second column as the name and the rest as the detail: "3 web01 shut off" gives "web01"
// and "shut off". The first column is dropped, and rows with fewer than three words, blank ones
// included, are skipped.
std::vector<MachineInfo> parse_vm_list(std::string_view output) {
    std::vector<MachineInfo> out;
    for (const auto& line : table_rows(output)) {
        const auto parts = split_words(line);
        if (parts.size() < 3) continue;
        out.push_back({parts[1], join_from(parts, 2)});
    }
    return out;
}

// Reads rows of fields parted by "|": "vg0|root|10g|-wi-a-----" gives the name "vg0/root" and the
// detail "10g".
std::vector<MachineInfo> parse_lvs(std::string_view output) {
    std::vector<MachineInfo> out;
    for (const auto& line : lines_of(output)) {
        std::vector<std::string> fields;
        std::string_view rest = util::trim(line);
        for (;;) {
            const auto bar = rest.find('|');
            fields.emplace_back(rest.substr(0, bar));
            // The field is stored before this check, so the text after the last bar is kept too.
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
        if (fields.size() < 4) continue;
        // lvs begins the attributes of a snapshot with s or S; such rows are not offered as
        // machines.
        if (fields[3].starts_with('s') || fields[3].starts_with('S')) continue;
        out.push_back({fields[0] + "/" + fields[1], fields[2]});
    }
    return out;
}

// Keeps rows whose second column is "disk" and whose source is not "-", which leaves out CD drives
// and empty slots. "file disk vda /srv/a.qcow2" keeps "file", "vda" and the path.
std::vector<VmDisk> parse_disks(std::string_view output) {
    std::vector<VmDisk> out;
    for (const auto& line : table_rows(output)) {
        const auto parts = split_words(line);
        if (parts.size() < 4 || parts[1] != "disk" || parts[3] == "-") continue;
        out.push_back({parts[0], parts[2], join_from(parts, 3)});
    }
    return out;
}

std::optional<double> qemu_percent(std::string_view line) {
    // Searching from the end finds the newest figure when a line holds several progress updates:
    // "(1.00/100%) (2.50/100%)" gives 2.5.
    const auto marker = line.rfind("/100%)");
    if (marker == std::string_view::npos) return std::nullopt;
    const auto open = line.rfind('(', marker);
    if (open == std::string_view::npos) return std::nullopt;
    const auto number = util::trim(line.substr(open + 1, marker - open - 1));
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text between the bracket and the slash must be a number; a partly parsed one such
    // as "2.5x" is refused.
    if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    return value;
}

// UTC, with fixed widths and no colons: 0 gives "1970-01-01T000000Z". The fixed width makes text
// order equal time order, which expired_runs relies on, and is_run_stamp checks this same shape,
// so change them together.
std::string stamp(std::int64_t seconds) {
    return fmt::format("{:%Y-%m-%dT%H%M%S}Z", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

// Skips everything but ASCII letters and digits, so "ab-12-cd" with a count of 4 gives "ab12". A
// shorter id gives fewer characters.
std::string short_id(std::string_view run_id, std::size_t count) {
    std::string out;
    for (const char c : run_id) {
        if (out.size() == count) break;
        if (is_ascii_alnum(c)) out += c;
    }
    return out;
}

std::string temp_root(const model::ImageSource& source) {
    std::string root(util::trim(source.temp_dir));
    while (!root.empty() && root.back() == '/') root.pop_back();
    // "/" becomes an empty string here, so server_run_dir still builds a path with a single
    // leading slash.
    return root;
}

// The path depends only on the source and the run id, so it can be worked out again at any time.
// Ids that agree in their first 12 letters and digits share one directory.
std::string server_run_dir(const model::ImageSource& source, std::string_view run_id) {
    return fmt::format("{}/kel-data-{}", temp_root(source), short_id(run_id, 12));
}

std::string folder_name(std::string_view machine) {
    const std::string slashed = util::replace_all(std::string(machine), "/", "-");
    std::string name = file_stem(slashed);
    // "my vm" and "my_vm", or "vg0/a-b" and "vg0-a/b", would share one folder: a name the
    // rule had to change, or that joined a group and a volume holding "-", gets a short
    // fingerprint of the entry, the same on every run.
    const bool slash = machine.find('/') != std::string_view::npos;
    const bool ambiguous_slash =
        slash && (std::count(machine.begin(), machine.end(), '/') > 1 || machine.find('-') != std::string_view::npos);
    // "vg0/root" becomes "vg0-root" and stays plain, since it has one slash and no "-" of its own.
    // "my vm" becomes "my_vm" plus "-" and eight hex digits, hashed from the entry as given and
    // not from the cleaned name. Changing this rule would move machines to new folders, away from
    // their earlier runs.
    if (name != slashed || ambiguous_slash) {
        auto digest = util::Digest::sha256();
        digest.update(machine.data(), machine.size());
        name += "-" + digest.hex().substr(0, 8);
    }
    return name;
}

// Answers the message to show when an entry is refused, or nullopt when it is accepted.
std::optional<std::string> refuse_entry(std::string_view entry) {
    if (util::trim(entry).empty()) return "A machine or volume name is empty. Remove it from the plan.";
    if (util::has_control_chars(entry))
        return fmt::format("The machine name {} holds a control character.", util::escape_control(entry));
    // A command given such a name as an argument could take it for an option.
    if (entry.starts_with('-')) return fmt::format("The machine name {} cannot begin with \"-\".", entry);
    return std::nullopt;
}

bool is_run_stamp(std::string_view name) {
    if (!name.ends_with('Z')) return false;
    std::string_view stamp = name;
    while (!stamp.empty() && stamp.back() == 'Z') stamp.remove_suffix(1);
    // %Y-%m-%dT%H%M%S: 17 characters, digits where digits belong.
    static constexpr std::string_view shape = "dddd-dd-ddTdddddd";
    // The length must be settled before the loop and the lambda below, which index without bounds
    // checks.
    if (stamp.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? (stamp[i] < '0' || stamp[i] > '9') : stamp[i] != shape[i]) return false;
    const auto two = [&](std::size_t at) { return (stamp[at] - '0') * 10 + (stamp[at + 1] - '0'); };
    const int month = two(5), day = two(8), hour = two(11), minute = two(13), second = two(15);
    // Second 60 allows for a leap second. Days are not matched to the month, so
    // "2024-02-31T000000Z" passes.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// Answers the oldest runs beyond the newest keep: with five stamps and a keep of 2, the first
// three. A keep of 0 answers them all. Names that are not stamps are neither counted nor returned,
// so foreign folders are left alone.
std::vector<std::string> expired_runs(const std::vector<std::string>& names, std::uint32_t keep) {
    std::vector<std::string> runs;
    for (std::string name : names) {
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (is_run_stamp(name)) runs.push_back(name);
    }
    // Oldest first, as the stamps sort by time; the resize below then cuts the newest ones off the
    // end.
    std::sort(runs.begin(), runs.end());
    if (runs.size() <= keep) return {};
    runs.resize(runs.size() - keep);
    return runs;
}

AppResult<void> write_local_checksums(const std::filesystem::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = util::utf8_lossy(it->path().filename().string());
        // The list left by an earlier call must not be hashed into the new one, which replaces it.
        if (name != "SHA256SUMS") names.push_back(it->path().filename().string());
    }
    // A failed open or step ends the loop early, so this check keeps a partial listing from
    // passing as complete.
    if (error) return std::unexpected(AppError::from_io(error));
    // Directory order is unspecified; sorting gives the same list for the same files.
    std::sort(names.begin(), names.end());
    std::string list;
    std::vector<char> buffer(1 << 20);
    for (const auto& name : names) {
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) return std::unexpected(AppError::io(fmt::format("Could not read {}.", (folder / name).string())));
        auto digest = util::Digest::sha256();
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read usually comes up short and sets the fail state, yet its bytes still
            // count, so gcount decides and not the stream state.
            if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        // Running into the end of the file is normal; only bad() tells of a real read error, which
        // would otherwise leave the digest of a truncated file.
        if (in.bad()) return std::unexpected(AppError::io(fmt::format("Could not read {}.", (folder / name).string())));
        // Digest, two spaces, name: the line format that sha256sum reads.
        list += digest.hex() + "  " + util::utf8_lossy(name) + "\n";
    }
    if (names.empty()) list = "\n";
    const auto path = folder / "SHA256SUMS";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AppError::from_errno(errno));
    std::string_view rest = list;
    while (!rest.empty()) {
        // write may take only part of the data, so the loop goes on from what is left and retries
        // when a signal interrupts it.
        const ssize_t wrote = ::write(fd, rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause of the failed write is saved first.
            const int saved = errno;
            ::close(fd);
            return std::unexpected(AppError::from_errno(saved));
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(AppError::from_errno(errno));
    return {};
}

// Starts a thread that creates the image and writes the blocks popped from the queue until pop
// gives none, then finishes it. The thread and the returned task both own the queue, so neither
// can outlive it. A future from std::async waits for its thread when destroyed, so the queue must
// come to an end before the task is dropped.
WriterTask spawn_writer(const std::filesystem::path& image, std::uint64_t size) {
    auto queue = std::make_shared<ChunkQueue>(16);
    auto result = std::async(std::launch::async, [queue, image, size]() -> AppResult<std::uint64_t> {
        auto writer = qcow2::Writer::create(image, size);
        if (!writer) {
            // Each return of this thread closes the receiving side first, as after a failure
            // nothing takes blocks from the queue any more.
            queue->close_receiving();
            return std::unexpected(writer.error());
        }
        while (auto block = queue->pop()) {
            if (auto written = writer->write(*block); !written) {
                queue->close_receiving();
                return std::unexpected(written.error());
            }
        }
        queue->close_receiving();
        return std::move(*writer).finish();
    });
    return WriterTask{std::move(queue), std::move(result)};
}

// Accepts the identity address with or without its version: "host", "host/" and "host/v3/" all
// give "host/v3/auth/tokens".
std::string tokens_url(std::string_view identity) {
    std::string base(util::trim(identity));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.ends_with("/v3")) return base + "/auth/tokens";
    return base + "/v3/auth/tokens";
}

// Finds the first public endpoint of the service type in the region and answers its address
// without trailing slashes. Entries of an unexpected shape are passed over, not treated as errors.
std::optional<std::string> catalog_endpoint(const json::Value& catalog, std::string_view type, std::string_view region) {
    if (!catalog.is_array()) return std::nullopt;
    for (const auto& entry : catalog) {
        if (!entry.is_object()) continue;
        const auto kind = entry.find("type");
        const auto endpoints = entry.find("endpoints");
        if (kind == entry.end() || !kind->is_string() || kind->get<std::string>() != type) continue;
        if (endpoints == entry.end() || !endpoints->is_array()) continue;
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_object()) continue;
            const auto face = endpoint.find("interface");
            if (face == endpoint.end() || !face->is_string() || face->get<std::string>() != "public") continue;
            const auto text_is = [&](const char* key) {
                const auto found = endpoint.find(key);
                return found != endpoint.end() && found->is_string() && found->get<std::string>() == region;
            };
            // An empty region matches any endpoint; otherwise either of the two region keys may
            // hold it.
            if (!region.empty() && !text_is("region_id") && !text_is("region")) continue;
            const auto url = endpoint.find("url");
            // Leaves only this entry's endpoints; the search goes on with the next catalog entry.
            if (url == endpoint.end() || !url->is_string()) break;
            std::string out = url->get<std::string>();
            while (!out.empty() && out.back() == '/') out.pop_back();
            return out;
        }
    }
    return std::nullopt;
}

// Looks for a message inside a nested object first, then at the top level, then takes the start of
// the raw body. With the context "Login", status 404 and {"error":{"message":"gone"}} the text is
// "Login failed (404 Not Found): gone".
AppError api_error(std::string_view context, long status, std::string_view body) {
    std::string message;
    // Parsing without exceptions gives a discarded value for a body that is not JSON, such as an
    // HTML page; it is no object, so the raw text is used.
    auto parsed = json::Value::parse(body, nullptr, false);
    if (parsed.is_object()) {
        for (const auto& [key, value] : parsed.items()) {
            static_cast<void>(key);
            if (value.is_object()) {
                const auto found = value.find("message");
                if (found != value.end() && found->is_string()) {
                    message = found->get<std::string>();
                    break;
                }
            }
        }
        if (message.empty()) {
            const auto found = parsed.find("message");
            if (found != parsed.end() && found->is_string()) message = found->get<std::string>();
        }
    }
    if (message.empty()) message = std::string(util::first_chars(util::utf8_lossy(body), 200));
    const auto reason = reason_phrase(status);
    const std::string code = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    return AppError::sync(fmt::format("{} failed ({}): {}", context, code, message));
}

// Checks the length and characters of a UUID with dashes, not where the dashes stand, so a machine
// name of 36 such characters passes too.
bool looks_like_id(std::string_view entry) {
    return entry.size() == 36 && std::all_of(entry.begin(), entry.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

// Makes the text match itself literally in a pattern: "a.b" becomes "a\.b". "-" is not escaped, so
// the result belongs outside a bracket expression.
std::string regex_escape(std::string_view text) {
    static constexpr std::string_view special = "\\.^$|?*+()[]{}";
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace syncjobs::images
