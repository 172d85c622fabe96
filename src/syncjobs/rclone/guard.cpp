/*
 * Judges whether a planned copy or a finished backup scan looks like damage, such as files wiped
 * or encrypted by malware. Listing::parse and Plan::record gather the facts from rclone's output;
 * analyze judges a copy and analyze_snapshot a backup, and both share the checks for ransom notes,
 * extensions, samples and source size. A check that finds something adds a reason to the report,
 * and a single reason is enough to block. The samples in the report are examples for the reader
 * and do not affect the decision.
 */
#include "syncjobs/rclone/guard.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "s3/rows.hpp"
#include "syncjobs/plans/text_rules.hpp"
#include "util/text.hpp"

namespace syncjobs::guard {

namespace {

// One limit for the whole report: checks that run earlier fill the places first, and later
// examples are dropped.
constexpr std::size_t max_samples = 20;

// Searched anywhere in a lower-cased file name, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 15> ransom_note_patterns{
    "decrypt",        "ransom",         "recover_files",     "recover-files", "restore_files",
    "restore-files",  "how_to_recover", "how-to-recover",    "how_to_restore", "how-to-restore",
    "how_to_back_files", "help_decrypt", "your_files_are",   "_readme.txt",   "files_encrypted"};

// Compared as a whole with the result of extension(), so entries need lower case, no dot and at
// most 12 characters.
constexpr std::array<std::string_view, 36> ransomware_extensions{
    "locked", "encrypted", "crypt",  "crypted", "cry",    "locky",    "zepto",    "cerber",     "cerber3",
    "wncry",  "wnry",      "wcry",   "ryk",     "ryuk",   "lockbit",  "conti",    "phobos",     "djvu",
    "makop",  "dharma",    "wallet", "basta",   "akira",  "rhysida",  "medusa",   "blackcat",   "alphv",
    "clop",   "cl0p",      "maze",   "egregor", "sodinokibi", "revil", "babuk",   "avaddon",    "8base"};

void add_sample(model::GuardReport& report, std::string text) {
    if (report.samples.size() >= max_samples) return;
    if (std::ranges::find(report.samples, text) != report.samples.end()) return;
    report.samples.push_back(std::move(text));
}

// The count limits how many paths are tried, not how many are added, since duplicates are dropped.
// The prefix is part of the compared text: "replace a.txt" and "a.txt" can both appear.
void add_examples(model::GuardReport& report, const std::vector<std::string>& paths, std::size_t count,
                  std::string_view prefix = {}) {
    for (std::size_t i = 0; i < std::min(count, paths.size()); ++i) add_sample(report, std::string(prefix) + paths[i]);
}

struct ExtensionGroup {
    std::string extension;
    std::vector<std::string> paths;
};

// Paths by extension, largest group first, equal sizes in byte order of the extension.
std::vector<ExtensionGroup> extension_groups(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::map<std::string, std::vector<std::string>> by_extension;
    for (const auto* list : {&first, &second})
        for (const auto& path : *list)
            if (auto ext = extension(path)) by_extension[*ext].push_back(path);
    std::vector<ExtensionGroup> groups;
    for (auto& [ext, paths] : by_extension) groups.push_back({ext, std::move(paths)});
    // The map hands the groups over in byte order of the extension, and only a stable sort keeps
    // that order among groups of equal size.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ExtensionGroup& a, const ExtensionGroup& b) { return a.paths.size() > b.paths.size(); });
    return groups;
}

bool is_ransomware_extension(std::string_view ext) {
    return std::ranges::find(ransomware_extensions, ext) != ransomware_extensions.end();
}

// A. ransomware extension with at least 3 files; true when it gave a reason.
bool check_ransomware_extension(model::GuardReport& report, const ExtensionGroup& group) {
    if (!is_ransomware_extension(group.extension) || group.paths.size() < 3) return false;
    report.reasons.push_back(
        fmt::format("{} files end in .{}, an extension used by ransomware.", group.paths.size(), group.extension));
    add_examples(report, group.paths, 5);
    return true;
}

void check_ransom_notes(model::GuardReport& report, const std::vector<std::string>& new_paths) {
    std::vector<std::string> notes;
    for (const auto& path : new_paths)
        if (looks_like_ransom_note(path)) notes.push_back(path);
    if (notes.empty()) return;
    report.reasons.push_back(fmt::format("{} new file{} named like a ransom note (for example {}).", notes.size(),
                                         notes.size() == 1 ? "" : "s", file_name(notes.front())));
    add_examples(report, notes, notes.size());
}

void check_samples(model::GuardReport& report, const std::vector<ContentSample>& samples) {
    std::vector<const ContentSample*> flagged;
    for (const auto& sample : samples)
        if (sample.finding) flagged.push_back(&sample);
    // Needs two flagged files and at least 30 percent: 3 of 10 gives 300 against 300 and is
    // reported, 2 of 10 gives 200 and is not.
    if (flagged.size() < 2 || flagged.size() * 100 < 30 * samples.size()) return;
    report.reasons.push_back(fmt::format("{} of {} sampled files look encrypted ({}: {}).", flagged.size(), samples.size(),
                                         file_name(flagged.front()->path), *flagged.front()->finding));
    for (const auto* sample : flagged) add_sample(report, sample->path);
}

void check_source_size(model::GuardReport& report, std::optional<std::uint64_t> previous, std::uint64_t current) {
    // The minimum size keeps small sources, where a few files shift the total a lot, out of this
    // check. It also rules out a division by zero below.
    if (!previous || *previous < 104'857'600) return;
    // Growth counts as much as loss: from 200,000,000 bytes to 90,000,000 is a change of 0.55 and
    // is reported, to 290,000,000 is 0.45 and is not. Converting before subtracting avoids the
    // wrap-around of unsigned numbers.
    const double change = std::abs(static_cast<double>(current) - static_cast<double>(*previous)) / static_cast<double>(*previous);
    if (change < 0.5) return;
    report.reasons.push_back(fmt::format("The source size changed from {} to {} since the last successful run.",
                                         s3::client::format_size(*previous), s3::client::format_size(current)));
}

}  // namespace

Listing Listing::parse(std::string_view text) {
    Listing out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto tab = line.find('\t');
        // The first tab ends the size, so further tabs belong to the path. A line without a tab or
        // without a path is skipped.
        if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
        auto size_text = text::trim(line.substr(0, tab));
        // from_chars accepts a minus sign but no plus sign.
        if (size_text.starts_with('+')) size_text.remove_prefix(1);
        std::int64_t size = 0;
        const auto [last, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
        // A size that is negative or cannot be read becomes 0 and the file stays listed, because
        // the checks count files by path. If a path comes twice, the later line wins.
        if (error != std::errc{} || last != size_text.data() + size_text.size() || size < 0) size = 0;
        out.files.insert_or_assign(std::string(line.substr(tab + 1)), static_cast<std::uint64_t>(size));
    }
    return out;
}

// Collects what rclone says it would have done: a line names the action left out and the object
// concerned. Actions other than delete and copy are ignored, and a copy without a size counts as 0
// bytes.
void Plan::record(const rclone::LogLine& line) {
    if (!line.object || !line.skipped) return;
    if (*line.skipped == "delete") deletes.push_back(*line.object);
    else if (*line.skipped == "copy") copies.emplace_back(*line.object, line.size.value_or(0));
}

std::string_view file_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> extension(std::string_view path) {
    const auto name = file_name(path);
    const auto dot = name.rfind('.');
    // "report.PDF" gives "pdf", while ".bashrc", "notes." and a name with more than 12 characters
    // after its last dot give none.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 12)
        return std::nullopt;
    return util::to_ascii_lower(name.substr(dot + 1));
}

bool looks_like_ransom_note(std::string_view path) {
    // Only the file name is looked at, so a folder called "ransom" does not make its files
    // suspicious. "!!!README!!!.txt" matches by the first rule, a plain "readme.md" does not.
    const auto name = util::to_ascii_lower(file_name(path));
    if (name.find("readme") != std::string::npos && name.find("!!!") != std::string::npos) return true;
    return std::ranges::any_of(ransom_note_patterns,
                               [&](std::string_view pattern) { return name.find(pattern) != std::string::npos; });
}

void add_samples(model::GuardReport& report, const std::vector<std::string>& paths) {
    for (const auto& path : paths) add_sample(report, path);
}

model::GuardReport analyze(const Inputs& in) {
    model::GuardReport report;
    std::vector<std::string> added, replaced;
    // A planned copy whose path is already at the destination would overwrite that file; the
    // others are new.
    for (const auto& [path, size] : in.plan.copies)
        (in.destination.files.contains(path) ? replaced : added).push_back(path);
    const std::uint64_t d = in.destination.files.size();
    const std::uint64_t s = in.source.files.size();
    std::uint64_t source_bytes = 0;
    for (const auto& [path, size] : in.source.files) source_bytes += size;
    // New files are left out, as adding them destroys nothing at the destination.
    const std::uint64_t m = replaced.size() + in.plan.deletes.size();
    const auto percent = in.settings.max_changed_percent;

    if (d > 0 && s == 0 && in.mirror)
        report.reasons.push_back(fmt::format("The source is empty, so mirroring would delete all {} files at the "
                                             "destination. Check that the drive or server is connected.",
                                             d));
    // With a limit of 30 percent and 100 files, 30 changes give 3000 against 3000 and pass, 31 are
    // reported. Below 20 changes this rule stays silent, so a small folder is not stopped by a few
    // edits.
    if (d > 0 && m >= 20 && m * 100 > d * percent)
        report.reasons.push_back(fmt::format("{} of {} files ({}%) would be replaced or deleted in one run; the limit is {}%.",
                                             m, d, m * 100 / d, percent));
    // This limit does not depend on the size of the destination: in a very large one, many files
    // can still be a small percentage.
    if (m > in.settings.max_changed_files)
        report.reasons.push_back(fmt::format("{} files would be replaced or deleted in one run; the limit is {}.", m,
                                             in.settings.max_changed_files));
    // Only the size rules above have added reasons so far, so these examples show what would be
    // replaced or deleted.
    if (!report.reasons.empty()) {
        add_examples(report, replaced, 6, "replace ");
        add_examples(report, in.plan.deletes, 6, "delete ");
    }
    // Only new files are tested, so a file already at the destination does not raise this again
    // when it is updated.
    check_ransom_notes(report, added);

    std::unordered_set<std::string> destination_extensions;
    for (const auto& [path, size] : in.destination.files)
        if (auto ext = extension(path)) destination_extensions.insert(std::move(*ext));
    for (const auto& group : extension_groups(added, replaced)) {
        // A group reported here is not also reported as a new extension.
        if (check_ransomware_extension(report, group)) continue;
        const auto size = group.paths.size();
        // The group goes on only if the destination has at least 20 files, none of them with this
        // extension, and the group has at least 20 files and 30 percent of the number of new ones.
        // With 100 new files a group of 30 just passes.
        if (d < 20 || destination_extensions.contains(group.extension) || size < 20 ||
            size * 100 < 30 * std::max<std::size_t>(added.size(), 1))
            continue;
        // A new extension appended to names that had one, as encryption does.
        const auto doubled = std::ranges::count_if(group.paths, [&](const std::string& path) {
            // Cuts off the extension and its dot: "report.docx.xyz" leaves "report.docx", which
            // still has one, while "report.xyz" leaves "report", which has none.
            return extension(std::string_view(path).substr(0, path.size() - group.extension.size() - 1)).has_value();
        });
        // At least half of the group must have such a doubled name: 10 of 20 is enough, 9 is not.
        if (static_cast<std::size_t>(doubled) * 2 < size) continue;
        report.reasons.push_back(fmt::format(
            "{} files gained a new extension .{} that the destination has never had (for example {}).", size,
            group.extension, file_name(group.paths.front())));
        add_examples(report, group.paths, 5);
    }
    check_samples(report, in.samples);
    check_source_size(report, in.previous_source_bytes, source_bytes);

    report.blocked = !report.reasons.empty();
    report.source_files = s;
    report.source_bytes = source_bytes;
    report.destination_files = d;
    report.new_files = added.size();
    report.updated_files = replaced.size();
    report.deleted_files = in.plan.deletes.size();
    return report;
}

model::GuardReport analyze_snapshot(const SnapshotInputs& in) {
    model::GuardReport report;
    // Files the last backup already had. New files are kept out, so a large import does not lower
    // the percentage of changed ones.
    const std::uint64_t c = in.files_changed + in.files_unchanged;
    const auto changed = in.files_changed;
    const auto percent = in.settings.max_changed_percent;
    if (c > 0 && changed >= 20 && changed * 100 > c * percent)
        report.reasons.push_back(fmt::format("{} of {} files ({}%) changed since the last backup; the limit is {}%.", changed,
                                             c, changed * 100 / c, percent));
    if (changed > in.settings.max_changed_files)
        report.reasons.push_back(fmt::format("{} files changed since the last backup; the limit is {}.", changed,
                                             in.settings.max_changed_files));
    if (!report.reasons.empty()) add_examples(report, in.changed_files, 8, "changed ");
    check_ransom_notes(report, in.new_files);
    // The result is not needed here, because no rule for new extensions follows: there is no
    // destination listing to compare with.
    for (const auto& group : extension_groups(in.new_files, in.changed_files)) check_ransomware_extension(report, group);
    check_samples(report, in.samples);
    check_source_size(report, in.previous_source_bytes, in.bytes_processed);

    report.blocked = !report.reasons.empty();
    report.source_files = in.files_new + c;
    report.source_bytes = in.bytes_processed;
    // The files known from the last backup stand in for the destination here, and deletions are
    // reported as zero since this analysis does not count them.
    report.destination_files = c;
    report.new_files = in.files_new;
    report.updated_files = in.files_changed;
    report.deleted_files = 0;
    return report;
}

}  // namespace syncjobs::guard
