/*
 * Chooses a small set of files by extension and judges the first bytes of a file against what its
 * extension promises. Both pickers filter candidates with is_sampleable, then share one budget in
 * which replaced files come before new ones. The header check looks for fixed leading bytes where
 * the table has the extension, and otherwise measures the entropy of plain-text types. Apart from
 * the constant tables nothing is shared, so calls need no order.
 */
#include "syncjobs/rclone/samples.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace syncjobs::guard {

namespace {

struct Signature {
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> heads;
};

const std::array<Signature, 6>& signatures() {
    static const std::array<Signature, 6> table{{
        {{"zip", "odt", "ods", "odp", "docx", "xlsx", "pptx", "epub", "docm", "xlsm"},
         {std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4)}},
        {{"pdf"}, {"%PDF"}},
        {{"png"}, {"\x89PNG"}},
        {{"jpg", "jpeg"}, {"\xFF\xD8\xFF"}},
        {{"gif"}, {"GIF8"}},
        {{"doc", "xls", "ppt", "msg"}, {"\xD0\xCF\x11\xE0"}},
    }};
    return table;
}

constexpr std::array<std::string_view, 26> text_types{"md",  "js",  "ts",  "py",  "cs",   "go",   "rs",   "txt", "csv",
                                                      "tsv", "xml", "htm", "log", "yml",  "ini",  "cfg",  "sql", "rtf",
                                                      "svg", "php", "css", "json", "html", "yaml", "conf", "java"};

// The pointer leads into the static table, so it stays valid after the call; null means no leading
// bytes are listed.
const Signature* signature_of(std::string_view ext) {
    for (const auto& row : signatures())
        if (std::ranges::find(row.extensions, ext) != row.extensions.end()) return &row;
    return nullptr;
}

// Keeps the input order and takes the floor of i * size / k: 30 items with k = 12 give a step of
// 2.5 and the indices 0, 2, 5, 7 up to 27. With k = 0 the loop never runs and the result is empty.
std::vector<std::string> evenly_spaced(const std::vector<std::string>& items, std::size_t k) {
    if (items.size() <= k) return items;
    std::vector<std::string> out;
    const double step = static_cast<double>(items.size()) / static_cast<double>(k);
    for (std::size_t i = 0; i < k; ++i) out.push_back(items[static_cast<std::size_t>(std::floor(i * step))]);
    return out;
}

// The chosen changed files, then as many new ones as the budget leaves.
std::vector<std::string> choose(const std::vector<std::string>& replaced, const std::vector<std::string>& added) {
    auto out = evenly_spaced(replaced, 12);
    // Twelve is the total: 12 replaced files leave no room for new ones, 8 leave 4, and 6 or fewer
    // leave 6. The subtraction cannot wrap, as the first pick holds at most 12.
    const auto budget = std::min<std::size_t>(6, 12 - out.size());
    for (auto& path : evenly_spaced(added, budget)) out.push_back(std::move(path));
    return out;
}

}  // namespace

bool is_text_type(std::string_view ext) { return std::ranges::find(text_types, ext) != text_types.end(); }

bool is_sampleable(std::string_view path) {
    const auto ext = extension(path);
    return ext && (signature_of(*ext) != nullptr || is_text_type(*ext));
}

std::vector<std::string> pick_samples(const Plan& plan, const Listing& destination) {
    std::vector<std::string> replaced, added;
    for (const auto& [path, size] : plan.copies) {
        // An empty file has no leading bytes to judge, so it would waste a place in the budget.
        if (size == 0 || !is_sampleable(path)) continue;
        (destination.files.contains(path) ? replaced : added).push_back(path);
    }
    return choose(replaced, added);
}

std::vector<std::string> pick_snapshot_samples(const std::vector<std::string>& new_files,
                                               const std::vector<std::string>& changed_files) {
    std::vector<std::string> added, changed;
    std::ranges::copy_if(new_files, std::back_inserter(added), [](const std::string& path) { return is_sampleable(path); });
    std::ranges::copy_if(changed_files, std::back_inserter(changed), [](const std::string& path) { return is_sampleable(path); });
    return choose(changed, added);
}

std::optional<std::string> inspect_header(std::string_view path, std::span<const std::uint8_t> head) {
    const auto ext = extension(path);
    // Without bytes there is no verdict, so a head that could not be read raises no finding.
    if (head.empty() || !ext) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    if (const auto* signature = signature_of(*ext)) {
        if (std::ranges::any_of(signature->heads, [&](std::string_view start) { return bytes.starts_with(start); }))
            return std::nullopt;
        return "not a valid ." + *ext + " file";
    }
    // The entropy of n bytes cannot exceed log2(n), so 256 bytes are the least that can reach the
    // full 8 bits.
    if (is_text_type(*ext) && head.size() >= 256 && entropy(head) > 7.2)
        return "random-looking content in a ." + *ext + " file";
    return std::nullopt;
}

double entropy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    std::array<std::size_t, 256> counts{};
    for (const auto byte : bytes) ++counts[byte];
    double sum = 0;
    for (const auto count : counts) {
        // log2(0) is minus infinity, and multiplying it by zero would turn the sum into NaN.
        if (count == 0) continue;
        const double p = static_cast<double>(count) / static_cast<double>(bytes.size());
        sum -= p * std::log2(p);
    }
    return sum;
}

}  // namespace syncjobs::guard
