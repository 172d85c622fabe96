/*
 * Turns the update feed address into the places collector programs come from, and picks the right
 * program for a server. The release folder is the feed's own folder plus "latest/", and both
 * install commands are built on it, so a feed that feed_base refuses yields neither. An
 * architecture accepted by collector_arch goes into program_name, and local_program looks for a
 * file of that name. For a published program, listed_sum gives the expected digest and sha256_hex
 * the actual one. The functions keep no state between calls.
 */
#include "collector/installers.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "tls.hpp"
#include "updates/feed.hpp"
#include "util/text.hpp"

namespace syncjobs::collector {

namespace {

constexpr std::string_view feed_file = "latest.json";

// Trims first, so a stray line end does not defeat the suffix test. The base keeps its closing
// slash: a feed ending in "updates/latest.json" gives a base ending in "updates/", to which
// release_latest can append directly.
std::optional<std::string> feed_base(std::string_view feed) {
    feed = util::trim(feed);
    if (feed.size() <= 10 || !feed.ends_with(feed_file)) return std::nullopt;
    const std::string_view base = feed.substr(0, feed.size() - feed_file.size());
    if (base.size() < 8 || !base.starts_with("https://")) return std::nullopt;
    return std::string(base);
}

// The words are views into line, so the text behind it must outlive them. A newline does not
// separate words here; listed_sum cuts the list into lines first.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        // White space at the end of the line leaves start at line.size(), and this test keeps that
        // from adding an empty word.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> update_feed() {
    std::string feed = updates::feed::configured().endpoint;
    if (feed.empty()) return std::nullopt;
    return feed;
}

std::optional<std::string> release_latest(std::string_view feed) {
    auto base = feed_base(feed);
    if (!base) return std::nullopt;
    return *base + "latest/";
}

std::optional<json::Ordered> installers_from_feed(std::string_view feed) {
    const auto folder = release_latest(feed);
    if (!folder) return std::nullopt;
    json::Ordered out;
    out["linux"] = "curl -fsSL " + *folder + "install-collector.sh | sudo sh";
    out["windows"] = "powershell -ExecutionPolicy Bypass -Command \"irm " + *folder + "install-collector.ps1 | iex\"";
    return out;
}

AppResult<std::string> collector_arch(std::string_view machine) {
    machine = util::trim(machine);
    if (machine == "x86_64" || machine == "amd64") return std::string("x86_64");
    // A 64-bit ARM kernel reports armv8l to a 32-bit process, so that name also gets the aarch64
    // program.
    if (machine == "aarch64" || machine == "arm64" || machine == "armv8l") return std::string("aarch64");
    return std::unexpected(AppError::sync("The collector is made for x86_64 and ARM64 Linux servers; this server is " +
                                          std::string(machine) + "."));
}

std::string program_name(std::string_view arch) { return "kel-data-collector-linux-" + std::string(arch); }

// Reads lines of the form "digest name", as sha256sum prints them, and the first line with the
// name wins. "AB12 *prog" gives "ab12" for "prog": the asterisk is the mark of binary mode and not
// part of the name.
std::optional<std::string> listed_sum(std::string_view list, std::string_view file_name) {
    std::size_t start = 0;
    // A last line without a newline ends at list.size(), and start then becomes size + 1, which
    // ends the loop. For "a b" that is end 3, start 4.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find('\n', start), list.size());
        const auto fields = words(list.substr(start, end - start));
        if (fields.size() >= 2) {
            std::string_view name = fields[1];
            while (name.starts_with('*')) name.remove_prefix(1);
            if (name == file_name) return util::to_ascii_lower(fields[0]);
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) { return kel_collector_proto::tls::sha256_hex(bytes); }

std::optional<std::filesystem::path> local_program(const std::optional<std::filesystem::path>& resource_folder,
                                                   std::string_view arch) {
    std::vector<std::filesystem::path> folders;
    if (const char* binaries = std::getenv("KEL_COLLECTOR_BINARIES"); binaries != nullptr) folders.emplace_back(binaries);
    if (resource_folder) folders.push_back(*resource_folder);
    for (const auto& folder : folders) {
        const auto candidate = folder / program_name(arch);
        std::error_code error;
        // With the error code overload, a folder that is absent or unreadable counts as no match
        // instead of throwing, and the search moves on.
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace syncjobs::collector
