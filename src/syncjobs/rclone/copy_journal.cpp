/*
 * Keeps journals of copies as lines of JSON, so that a later run can tell what an interrupted one
 * left behind. For a single copy, the planned files are written down first and each finished one
 * is appended; the repair takes the difference, deletes those files through rclone and then drops
 * the journal. For whole sets, one file serves many runs: a folder is claimed before its copy and
 * settled afterwards, and what stays noted is unverified. Every access to that shared file holds
 * its file lock, and a change rewrites all its lines, including those it does not recognise.
 */
#include "syncjobs/rclone/copy_journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "credentials/private_file.hpp"
#include "core/logging.hpp"
#include "syncjobs/rclone/remotes.hpp"
#include "syncjobs/rclone/runner.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace syncjobs::runner {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs::runner";

// The JSON text escapes a line break inside the path, so an entry stays on one line: "done" and
// "a/b" give {"done":"a/b"} and a line break.
std::string entry(std::string_view key, std::string_view path) {
    json::Ordered line;
    line[std::string(key)] = std::string(path);
    return json::dump_compact(line) + "\n";
}

// A name that rclone can only take as one file below the destination: a line break would
// make two names of it in the list handed to rclone, a ".." would leave the folder.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.starts_with('/') || path.find_first_of("\r\n") != std::string_view::npos) return false;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

// Only "<root>/<machine folder>/<stamp>" of the plan is ever removed, whatever the file says: never the
// destination itself, a machine folder or anything else beside the sets, or anything outside it.
bool set_below(std::string_view folder, std::string_view root, const SetName& is_set) {
    // With root "r:data", the folder "r:data/pc/s1" leaves "pc/s1" and goes on to is_set.
    // "r:database/pc/s1" starts with the root too, but the missing slash after it gives it away. A
    // root such as "r:" already ends in a separator and needs no slash.
    if (root.empty() || !folder.starts_with(root)) return false;
    std::string_view rest = folder.substr(root.size());
    if (!root.ends_with('/') && !root.ends_with(':') && !root.ends_with('\\')) {
        if (!rest.starts_with('/')) return false;
        rest.remove_prefix(1);
    }
    // Exactly one slash means two levels: "pc" alone would be the machine folder and "pc/s1/x"
    // something inside a set, and neither may pass.
    if (!plain_relative(rest) || std::count(rest.begin(), rest.end(), '/') != 1) return false;
    const auto slash = rest.find('/');
    return is_set(rest.substr(0, slash), rest.substr(slash + 1));
}

// A missing member, a null and a value of another type all read as nothing, so the null that begin
// writes for a copy without an archive comes back as no archive.
std::optional<std::string> text_member(const json::Value& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The JSON objects of a journal, one a line; a line cut by a kill is no object and is skipped.
std::vector<json::Value> objects_of(std::string_view text) {
    std::vector<json::Value> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto value = json::parse_strict(line);
        if (value && value->is_object()) out.push_back(std::move(*value));
    }
    return out;
}

// A file that is already gone is no error here, as remove reports one only when the removal itself
// fails.
AppResult<void> drop(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return std::unexpected(AppError::from_io(error));
    return {};
}

}  // namespace

// The listing must show the destination as it was before the copy, since it alone decides between
// "new" and "replaced", and the repair treats the two differently. The whole plan is in the file
// before the journal is returned, so a kill at any later point finds each planned name there.
AppResult<CopyJournal> CopyJournal::begin(std::filesystem::path file, std::string_view destination_key,
                                          std::optional<std::string> archive, const guard::Plan& plan,
                                          const guard::Listing& destination) {
    json::Ordered head;
    head["destination"] = std::string(destination_key);
    head["archive"] = archive ? json::Ordered(*archive) : json::Ordered(nullptr);
    std::string text = json::dump_compact(head) + "\n";
    for (const auto& [path, size] : plan.copies)
        text += entry(destination.files.contains(path) ? "replaced" : "new", path);
    if (auto written = credentials::write_private_file(file, text); !written) return std::unexpected(written.error());
    // Opened only after the start is written, and in append mode, so each finished line goes
    // behind the plan.
    util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return std::unexpected(AppError::from_errno(errno));
    return CopyJournal(std::move(file), std::move(fd));
}

void CopyJournal::finished(std::string_view path) {
    // One write per line: a kill leaves at most this line cut, never an earlier one.
    const std::string line = entry("done", path);
    std::size_t at = 0;
    while (at < line.size()) {
        const ssize_t n = ::write(fd_.get(), line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure as well, which keeps the loop from
        // running on without progress. A file whose line is missing is treated as unfinished by
        // the repair.
        if (n <= 0) {
            logging::warn(log_target, "Could not note a finished file in {}: {}", file_.string(), std::strerror(errno));
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

// Collects the planned and the finished names in one pass and subtracts at the end. With "new" a,
// "new" b and "done" a, only b is left in new_files. The first object has to name the destination;
// without it nothing in the text can be assigned to a place.
std::optional<JournalContents> read_journal(std::string_view text) {
    std::optional<JournalContents> out;
    std::vector<std::string> new_files;
    std::vector<std::string> replaced_files;
    std::set<std::string> done;
    for (const auto& value : objects_of(text)) {
        if (!out) {
            auto destination = text_member(value, "destination");
            if (!destination) return std::nullopt;
            out.emplace();
            out->destination_key = std::move(*destination);
            out->archive = text_member(value, "archive");
            continue;
        }
        for (const auto* key : {"new", "replaced", "done"}) {
            auto path = text_member(value, key);
            if (!path) continue;
            // These names end up in a list of files to delete, so one that could point elsewhere
            // or split into two is dropped here.
            if (!plain_relative(*path)) {
                logging::warn(log_target, "Skipped a name in the copy journal that is not a file below the destination.");
                break;
            }
            const std::string_view kind = key;
            if (kind == "new") new_files.push_back(std::move(*path));
            else if (kind == "replaced") replaced_files.push_back(std::move(*path));
            else done.insert(std::move(*path));
            // A line carries one key, so the first that is found settles its kind.
            break;
        }
    }
    if (!out) return std::nullopt;
    for (auto& path : new_files)
        if (!done.contains(path)) out->new_files.push_back(std::move(path));
    for (auto& path : replaced_files)
        if (!done.contains(path)) out->replaced_files.push_back(std::move(path));
    return out;
}

// The journal is dropped only when nothing is left to delete or the deletion went through. Each
// error and each cancel returns before that, so the next call starts again from the same journal.
AppResult<void> repair_interrupted_copy(Runner& runner, const std::filesystem::path& file,
                                        std::string_view destination, std::string_view destination_key,
                                        std::optional<std::chrono::steady_clock::duration> limit) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return {};
    auto text = credentials::read_state_file(file);
    if (!text) return std::unexpected(text.error());
    auto contents = read_journal(*text);
    if (!contents || contents->destination_key != destination_key) return drop(file);

    std::vector<std::string> cut = std::move(contents->new_files);
    // A replaced file found in the archive has had its old version moved there, so what carries
    // its name at the destination is from the copy and may be cut. One not found there may still
    // be the old version and is left alone, as are all replaced files when the copy had no
    // archive.
    if (!contents->replaced_files.empty() && contents->archive) {
        // The old version is moved into the archive just before the new bytes are written.
        auto archived = runner.list(*contents->archive, {}, true, limit);
        if (!archived) return std::unexpected(archived.error());
        // An empty listing without an error stands for a cancel, not for an empty archive.
        if (!*archived) return std::unexpected(rclone::sync_error("Cancelled."));
        for (auto& path : contents->replaced_files)
            if ((*archived)->files.contains(path)) cut.push_back(std::move(path));
    }
    if (cut.empty()) return drop(file);

    // One name a line, which holds because read_journal let no name with a line break through. The
    // raw form of the option makes rclone take each line as it is, so a name that begins with "#"
    // is not read as a comment.
    std::string names;
    for (const auto& path : cut) names += path + "\n";
    auto list = runner.engine.private_file("incomplete-", names);
    if (!list) return std::unexpected(list.error());
    auto removed = runner.call({"delete", std::string(destination), "--files-from-raw", list->path().string(),
                                "--use-json-log", "--log-level", "INFO", "--retries", "1"},
                               limit, nullptr);
    if (!removed) return std::unexpected(removed.error());
    if (removed->cancelled) return std::unexpected(rclone::sync_error("Cancelled."));
    // Exit code 3: the destination folder itself is gone, and the cut files with it.
    if (!removed->success && removed->code != 3)
        return std::unexpected(rclone::sync_error(
            removed->error_message(fmt::format("Removing the files an interrupted run left incomplete in {}",
                                               display_path(destination)))));
    return drop(file);
}

// Writes the form that read_set_journal reads: the destination first, then one line for each set
// folder with its full path.
std::string set_journal_text(std::string_view destination_key, const std::vector<std::string>& folders) {
    std::string text = entry("destination", destination_key);
    for (const auto& folder : folders) text += entry("set", folder);
    return text;
}

std::vector<std::string> read_set_journal(std::string_view text, std::string_view destination_key,
                                          std::string_view root, const SetName& is_set) {
    std::vector<std::string> out;
    bool ours = false;
    for (const auto& value : objects_of(text)) {
        if (!ours) {
            // A first object without a destination compares unequal as well, so such a text yields
            // no folders, just as one written for another place does.
            if (text_member(value, "destination") != destination_key) return {};
            ours = true;
            continue;
        }
        auto folder = text_member(value, "set");
        if (!folder) continue;
        if (!set_below(*folder, root, is_set)) {
            logging::warn(log_target, "Skipped {} in the image journal: it is not a run of this plan's machines below the "
                                      "destination.",
                          util::escape_control(*folder));
            continue;
        }
        // Keeps the first of equal folders and the order of the journal: A, B, A gives A, B.
        if (std::find(out.begin(), out.end(), *folder) == out.end()) out.push_back(std::move(*folder));
    }
    return out;
}

namespace {

// The journal's lines, every destination's; a journal that cannot be read is not written over.
AppResult<std::vector<std::string>> journal_lines(const std::filesystem::path& file) {
    auto text = credentials::read_record_file(file, "image sets' journal");
    if (!text) return std::unexpected(text.error());
    return credentials::state_lines(*text);
}

// The set's name below root ("<machine folder>/<stamp>"), which every spelling of the destination shares.
std::optional<std::string> below_root(std::string_view folder, std::string_view root, const SetName& is_set) {
    // The check comes first, as it proves that folder starts with root and the cut is in range.
    // "r:data/pc/s1" below "r:data" and "r:pc/s1" below "r:" both give "pc/s1".
    if (!set_below(folder, root, is_set)) return std::nullopt;
    std::string_view rest = folder.substr(root.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
}

}  // namespace

SetJournal::SetJournal(std::filesystem::path file, std::string destination, std::string root, std::string run_id,
                       SetName is_set, std::vector<std::string> earlier_names)
    : file_(std::move(file)), destination_(std::move(destination)), root_(std::move(root)),
      run_id_(std::move(run_id)), is_set_(std::move(is_set)), earlier_names_(std::move(earlier_names)) {}

// Gives nothing for a line that is malformed, belongs to another destination or names a set of
// another plan. The callers pass over such a line and leave it in the file, so nothing here may be
// taken as leave to delete it. The folder is rebuilt below this run's root, so it can be compared
// with the paths that claim and settle get.
std::optional<SetJournal::Noted> SetJournal::noted(std::string_view line) const {
    auto value = json::parse_strict(line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto destination = text_member(*value, "destination");
    if (destination != destination_ && std::ranges::find(earlier_names_, destination) == earlier_names_.end())
        return std::nullopt;
    const auto set = text_member(*value, "set");
    std::string folder = remotes::join(root_, set.value_or(""));
    if (!set || !set_below(folder, root_, is_set_)) {
        // Another plan's machines are its own business; anything else is no set this program copied.
        if (!set || !set_below(folder, root_, [](std::string_view, std::string_view) { return true; }))
            logging::warn(log_target, "Skipped {} in the image journal: it is not a set below the destination.",
                          util::escape_control(set.value_or("")));
        return std::nullopt;
    }
    // A line without a run id gets the empty one, the same that fold_in writes for sets of runs
    // that have ended.
    return Noted{text_member(*value, "run").value_or(""), std::move(folder)};
}

// Stores the short name below the root, so a run that reaches the place by another root still
// recognises the set. Both callers pass folders that set_below has accepted, and the current
// destination name is written even where older lines carry an earlier one.
std::string SetJournal::line(std::string_view run_id, const std::string& folder) const {
    json::Ordered out;
    out["destination"] = destination_;
    out["run"] = std::string(run_id);
    out["set"] = below_root(folder, root_, is_set_).value_or(folder);
    return json::dump_compact(out);
}

AppResult<std::vector<std::string>> SetJournal::unverified() const {
    return folders([](const Noted&) { return true; });
}

// A journal that cannot be read gives an empty list and a warning, so the caller sees no set as
// left over. in_progress is called while the journal's lock is held.
std::vector<std::string> SetJournal::left(const std::function<bool(std::string_view)>& in_progress) const {
    auto out = folders([&](const Noted& set) { return !in_progress(set.run_id); });
    if (!out) logging::warn(log_target, "Could not read {}: {}", file_.string(), out.error().display());
    return out.value_or(std::vector<std::string>{});
}

// Reads under the lock and names each folder once, even if several lines note it, as can happen
// after a repeated fold_in.
AppResult<std::vector<std::string>> SetJournal::folders(const std::function<bool(const Noted&)>& which) const {
    const util::FileLock lock(file_);
    auto lines = journal_lines(file_);
    if (!lines) return std::unexpected(lines.error());
    std::vector<std::string> out;
    for (const auto& text : *lines)
        if (auto set = noted(text); set && which(*set) && std::ranges::find(out, set->folder) == out.end())
            out.push_back(std::move(set->folder));
    return out;
}

AppResult<bool> SetJournal::claim(const std::string& folder) {
    // Refused before anything is written: noted would not recognise such a line, so it could be
    // neither found again nor settled.
    if (!below_root(folder, root_, is_set_))
        return std::unexpected(rclone::sync_error(fmt::format("{} is not a set below the destination.", folder)));
    // The lock spans the search and the write. Released in between, two runs could both find the
    // folder free and both claim it.
    const util::FileLock lock(file_);
    auto lines = journal_lines(file_);
    if (!lines) return std::unexpected(lines.error());
    // A line of this same run counts too, so a second claim of one folder returns false until it
    // is settled.
    for (const auto& text : *lines)
        if (const auto set = noted(text); set && set->folder == folder) return false;
    lines->push_back(line(run_id_, folder));
    if (auto written = credentials::write_state_lines(file_, *lines); !written) return std::unexpected(written.error());
    return true;
}

void SetJournal::settle(const std::string& folder) {
    const util::FileLock lock(file_);
    auto lines = journal_lines(file_);
    if (lines) {
        // Removes every line for the folder, whatever its run id, and keeps the lines that noted
        // gives nothing for, which belong to other places or plans.
        std::erase_if(*lines, [&](const std::string& text) {
            const auto set = noted(text);
            return set && set->folder == folder;
        });
        // A failed write is put in the place of the lines, so that it and a failed read share the
        // one warning below. The folder then stays noted and still counts as unverified.
        if (auto written = credentials::write_state_lines(file_, *lines); !written) lines = std::unexpected(written.error());
    }
    if (!lines) logging::warn(log_target, "Could not update {}: {}", file_.string(), lines.error().display());
}

// Moves the sets first and removes the old journal last. A kill in between leaves both files, and
// the next call adds the same lines again, which does no harm: folders lists a set once and settle
// removes all its lines.
AppResult<void> SetJournal::fold_in(const std::filesystem::path& plan_journal, std::string_view destination_key) {
    std::error_code error;
    if (!std::filesystem::exists(plan_journal, error)) return {};
    auto text = credentials::read_state_file(plan_journal);
    if (!text) return std::unexpected(text.error());
    const auto folders = read_set_journal(*text, destination_key, root_, is_set_);
    // An old journal that names no set for this destination adds nothing, but is removed all the
    // same.
    if (!folders.empty()) {
        const util::FileLock lock(file_);
        auto lines = journal_lines(file_);
        if (!lines) return std::unexpected(lines.error());
        // No run id: no run in progress has it.
        for (const auto& folder : folders) lines->push_back(line("", folder));
        if (auto written = credentials::write_state_lines(file_, *lines); !written) return written;
    }
    return drop(plan_journal);
}

}  // namespace syncjobs::runner
