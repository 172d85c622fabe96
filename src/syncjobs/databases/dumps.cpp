/*
 * Gives database dumps their folders and file names, picks the stored dumps that have expired, and
 * handles the local folders and password files a run needs. Names are cut to stems by file_stem,
 * and unique_stems or destination_folders then turns them into distinct folders, both tracking
 * what is handed out in a Giving. destination_folders recognises a folder by comparing the marks
 * DestinationFolders::parse read from a listing with those folder_mark and name_mark compute.
 * stored_name and stored_time must agree on one layout, because expired dates dumps by their names
 * alone. fresh_dir deletes what the folder held, so it has to come before the dumps are written,
 * and clean_up comes last.
 */
#include "syncjobs/databases/dumps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "s3/rows.hpp"
#include "util/digest.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace syncjobs::dumps {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs::dumps";

// Creates every missing folder of path with mode (before the mask).
AppResult<void> make_folders(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path built;
    for (const auto& part : path) {
        built /= part;
        // A component that exists already answers EEXIST and keeps the mode it has; mode applies
        // only to the folders made here.
        if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
    }
    return {};
}

}  // namespace

std::string ToolOutput::error(std::string_view step) const {
    // Cancelling wins over any kept lines, so a tool that complained while being stopped is not
    // reported as failed.
    if (cancelled) return fmt::format("{} was cancelled.", step);
    if (!lines.empty()) return fmt::format("{} failed: {}", step, lines.back());
    return fmt::format("{} failed.", step);
}

bool ToolOutput::errors_ok(const std::vector<std::string>& lines) {
    return std::ranges::none_of(lines, [](const std::string& line) {
        return line.size() >= 24 && line.starts_with("could not write the dump");
    });
}

std::string DumpSet::summary() const {
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    std::int64_t seconds = 0;
    if (started)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started).count();
    // Whole minutes are rounded down: 119 seconds reads "119 s", 120 reads "2 min" and 179 still
    // reads "2 min". A set without a start time reads "0 s".
    const std::string took = seconds < 120 ? fmt::format("{} s", seconds) : fmt::format("{} min", seconds / 60);
    return fmt::format("Dumped {} database(s) ({}, {}) in {}.", files.size(), s3::client::format_size(total), tool,
                       took);
}

json::Ordered DatabaseInfo::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["version"] = version;
    out["databases"] = databases;
    out["tool"] = tool;
    return out;
}

namespace {

// The name's own stem, or it with a rank: a damaged record never points a database at another's folder.
bool stem_of(std::string_view name, std::string_view stem) {
    const std::string own = file_stem(name);
    if (stem == own) return true;
    // For a name whose stem is "app", "app_2" and "app_13" pass, while "app_", "app_02", "app_x"
    // and "apples" do not.
    if (!stem.starts_with(own + "_")) return false;
    const std::string_view rank = stem.substr(own.size() + 1);
    return !rank.empty() && rank.front() != '0' && std::ranges::all_of(rank, [](char c) { return c >= '0' && c <= '9'; });
}

// The folders given so far to the databases of one run, which are given in name order.
struct Giving {
    // Every database's own stem, which no other takes as a ranked folder.
    std::set<std::string> own;
    std::vector<std::string> order;
    std::map<std::string, std::string> given;
    std::set<std::string> taken;

    // Sorting a copy makes the outcome independent of the order the caller lists the databases in;
    // in_order restores that order at the end.
    explicit Giving(const std::vector<std::string>& names) : order(names) {
        for (const auto& name : names) own.insert(file_stem(name));
        std::ranges::sort(order);
    }
    // given and taken must change together: the callers test taken to keep two databases out of
    // one folder, and given to skip a name that is already served.
    void give(const std::string& name, const std::string& folder) {
        given[name] = folder;
        taken.insert(folder);
    }
    [[nodiscard]] std::vector<std::string> in_order(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        out.reserve(names.size());
        // at() throws for a name without a folder, so every name must have been through give
        // first. A name listed twice gets the same folder twice.
        for (const auto& name : names) out.push_back(given.at(name));
        return out;
    }
};

}  // namespace

std::vector<std::string> unique_stems(const std::vector<std::string>& names,
                                      const std::map<std::string, std::string>& known) {
    Giving folders(names);
    // Known names that are absent from this run are given their stems too, which keeps newcomers
    // out of their folders. If two known names claim one stem, the first in text order gets it and
    // the other is treated as a newcomer.
    for (const auto& [name, stem] : known)
        if (stem_of(name, stem) && !folders.taken.contains(stem)) folders.give(name, stem);
    for (const auto& name : folders.order) {
        if (folders.given.contains(name)) continue;
        const std::string stem = file_stem(name);
        std::string chosen = stem;
        for (int rank = 2; folders.taken.contains(chosen); ++rank) {
            chosen = fmt::format("{}_{}", stem, rank);
            // Going back to the stem, which is taken whenever this loop runs, forces another
            // round. With "app" taken and a listed database whose own stem is "app_2", rank 2 is
            // refused this way and rank 3 gives "app_3".
            if (folders.own.contains(chosen)) chosen = stem;
        }
        folders.give(name, chosen);
    }
    return folders.in_order(names);
}

std::string source_key(const model::DatabaseSource& source) {
    std::string host = util::to_ascii_lower(util::trim(source.host));
    // "[::1]" and "::1" are one IPv6 host and must give one key. The key goes into folder_mark, so
    // a different spelling here would make a database's existing folder look foreign.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    const auto engine = wire::Names<model::DatabaseEngine>::names.at(static_cast<std::size_t>(source.engine));
    return fmt::format("{}://{}:{}", engine, host, source.port);
}

namespace {

// Marks are compared as whole strings with those found at the destination, so a change to the
// prefix, the digest or the hashed text stops existing folders from being recognised.
std::string mark_of(std::string_view text) {
    auto digest = util::Digest::sha256();
    digest.update(text.data(), text.size());
    return std::string(mark_prefix) + digest.hex();
}

}  // namespace

std::string folder_mark(std::string_view source, std::string_view database, std::string_view folder) {
    // A JSON list keeps the three apart whatever characters they hold.
    return mark_of(json::Ordered::array({std::string(source), std::string(database), std::string(folder)}).dump());
}

std::string name_mark(std::string_view database) { return mark_of(database); }

DestinationFolders DestinationFolders::parse(std::string_view listing) {
    DestinationFolders out;
    for (std::string_view rest = listing; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // The last line may lack a newline; min keeps the step within the text, and the extra one
        // guarantees progress on empty lines.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto slash = line.find('/');
        // A line without a slash is a file at the top of the destination, not a folder.
        if (slash == std::string_view::npos || slash == 0) continue;
        const std::string folder(line.substr(0, slash));
        const std::string_view file = line.substr(slash + 1);
        // "app/" records the folder app, and "app/.kel-database-12ab" records a mark for it.
        // Ordinary files such as "app/x.dump" and anything nested deeper are dropped.
        if (file.empty()) out.folders.insert(folder);
        else if (file.starts_with(mark_prefix) && !file.contains('/')) out.marks[folder].emplace(file);
    }
    // A folder known only through its mark line must count as present too, since
    // destination_folders looks in folders to see what is there.
    for (const auto& [folder, marks] : out.marks) out.folders.insert(folder);
    return out;
}

std::vector<std::string> destination_folders(const std::vector<std::string>& names, std::string_view source,
                                             const DestinationFolders& at,
                                             const std::map<std::string, std::string>& record) {
    Giving folders(names);
    // These are references, so the lambdas and passes below see each folder as soon as it is
    // given. The passes run from the strongest evidence to the weakest, and a later one serves
    // only names still without a folder.
    const auto& given = folders.given;
    const auto& taken = folders.taken;
    const auto unmarked = [&](const std::string& folder) {
        return at.folders.contains(folder) && !at.marks.contains(folder) && !taken.contains(folder);
    };
    // Marked for the database of this source alone; the name's own mark of before may stay beside it.
    for (const auto& name : folders.order) {
        for (const auto& [folder, marks] : at.marks) {
            if (given.contains(name) || taken.contains(folder) || !stem_of(name, folder)) continue;
            // Once the name's own mark is set aside, exactly the one mark for this source, name
            // and folder must remain. A further mark means another database claims the folder as
            // well, so it is passed over.
            auto others = marks;
            others.erase(name_mark(name));
            if (others == std::set{folder_mark(source, name, folder)}) folders.give(name, folder);
        }
    }
    // Entries for databases outside this run are kept, because recorded_for_another must still
    // protect their folders.
    std::map<std::string, std::string> recorded;
    for (const auto& [name, folder] : record)
        if (stem_of(name, folder)) recorded[name] = folder;
    // Marked for the name alone, which two servers' databases of that name shared: the plan that recorded the
    // folder keeps it, and its run marks it for its source.
    for (const auto& name : folders.order) {
        const auto kept = recorded.find(name);
        if (given.contains(name) || kept == recorded.end() || taken.contains(kept->second)) continue;
        const auto marks = at.marks.find(kept->second);
        if (marks != at.marks.end() && marks->second == std::set{name_mark(name)}) folders.give(name, kept->second);
    }
    // Made before marks: what the record says, where the destination says nothing.
    const auto recorded_for_another = [&](const std::string& name, const std::string& folder) {
        return std::ranges::any_of(recorded, [&](const auto& entry) { return entry.first != name && entry.second == folder; });
    };
    for (const auto& name : folders.order) {
        // A recorded folder that is no longer at the destination fails unmarked, so the name goes
        // on to the later passes instead of getting its old rank back by right.
        const auto kept = recorded.find(name);
        if (!given.contains(name) && kept != recorded.end() && unmarked(kept->second)) folders.give(name, kept->second);
    }
    // Without a record, a folder is a database's own only when nothing else could share it: no other database
    // here with its stem, no other unmarked folder of its stem that an earlier collision's rank would have made.
    const auto alone = [&](const std::string& name, const std::string& stem) {
        // Two databases without folders that share the stem block each other, so neither takes
        // over the unmarked folder and both get new ones.
        for (const auto& other : folders.order)
            if (other != name && !given.contains(other) && file_stem(other) == stem) return false;
        // With "app" and "app_2" both unmarked and no listed database whose own stem is "app_2",
        // the two may stem from a collision, so "app" is not claimed. The last pass then finds
        // both present and gives "app_3".
        for (const auto& folder : at.folders)
            if (folder != stem && stem_of(stem, folder) && !at.marks.contains(folder) && !folders.own.contains(folder))
                return false;
        return !recorded_for_another(name, stem);
    };
    for (const auto& name : folders.order) {
        const std::string stem = file_stem(name);
        if (!given.contains(name) && unmarked(stem) && alone(name, stem)) folders.give(name, stem);
    }
    // New folders: the stem or the first free rank, never a folder that is there or another's in the record.
    const auto free = [&](const std::string& name, const std::string& folder) {
        return !taken.contains(folder) && !at.folders.contains(folder) && !recorded_for_another(name, folder);
    };
    for (const auto& name : folders.order) {
        if (given.contains(name)) continue;
        const std::string stem = file_stem(name);
        std::string chosen = stem;
        // A rank that is some listed database's own stem is skipped even when free, so that
        // database is not pushed out of its natural folder. The plain stem is exempt, being this
        // name's own.
        for (int rank = 2; !free(name, chosen) || (chosen != stem && folders.own.contains(chosen)); ++rank)
            chosen = fmt::format("{}_{}", stem, rank);
        folders.give(name, chosen);
    }
    return folders.in_order(names);
}

std::string stamp(std::int64_t seconds) { return util::compact_stamp(seconds, 'T') + "Z"; }

std::string stored_name(std::string_view stem, std::string_view ext, std::int64_t seconds) {
    return fmt::format("{}-{}.{}", stem, stamp(seconds), ext);
}

std::optional<std::int64_t> stored_time(std::string_view stem, std::string_view file_name) {
    // The dash must follow the stem directly, so dumps of "app_2" are not counted as dumps of
    // "app".
    if (!file_name.starts_with(stem) || file_name.substr(stem.size()).substr(0, 1) != "-") return std::nullopt;
    const std::string_view rest = file_name.substr(stem.size() + 1);
    // The stamp is 18 characters, as in "2024-01-31T235959Z", so the dot before the extension sits
    // at index 18. For stem "app", a file of stem "app-old" has other text there and is refused.
    if (rest.size() < 19 || rest[18] != '.') return std::nullopt;
    std::string_view text = rest.substr(0, 18);
    if (!text.ends_with('Z')) return std::nullopt;
    while (text.ends_with('Z')) text.remove_suffix(1);
    return util::parse_compact_stamp(text, 'T');
}

std::vector<std::string> expired(std::string_view stem, const std::vector<std::string>& names, std::uint32_t keep) {
    std::vector<std::pair<std::int64_t, std::string>> dated;
    // Files that stored_time cannot date are left out, so they neither count towards keep nor get
    // listed as expired.
    for (const auto& name : names)
        if (auto time = stored_time(stem, name)) dated.emplace_back(*time, name);
    // This check also keeps the unsigned subtraction below from wrapping around when there are
    // fewer dumps than keep.
    if (dated.size() <= keep) return {};
    // Pairs sort by time and then by name, so the oldest come first. With five dated dumps and
    // keep at 3, the first two are returned; keep at 0 returns all five.
    std::ranges::stable_sort(dated);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < dated.size() - keep; ++i) out.push_back(std::move(dated[i].second));
    return out;
}

std::optional<std::string> error_line(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.empty()) return std::nullopt;
    const std::string lower = util::to_ascii_lower(trimmed);
    // Progress and routine notices are dropped because ToolOutput::error quotes the last kept
    // line, which should be the reason for a failure. The patterns are lower case since they are
    // matched against lower; the text returned keeps its own case.
    if (lower.starts_with("mysqldump: [warning] using a password") || lower.contains("deprecated") ||
        (lower.contains("writing") && lower.contains("documents")) ||
        (lower.size() > 15 && (lower.starts_with("pg_dump: reading") || lower.starts_with("pg_dump: dumping"))) ||
        lower.contains("done dumping") || lower.contains("percent processed") || lower.starts_with("processed ") ||
        lower.contains("% complete"))
        return std::nullopt;
    std::string_view out = trimmed;
    // The inner loop removes a prefix that is repeated, so "mysqldump: mysqldump: Got error"
    // becomes "Got error".
    for (const std::string_view prefix : {"pg_dump: error: ", "psql: error: ", "mysqldump: ", "mysql: "})
        while (out.starts_with(prefix)) out.remove_prefix(prefix.size());
    return std::string(util::trim(out));
}

std::string ini_value(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        // Backslash and quote are escaped so that neither can end the value or alter what follows:
        // a\b"c becomes "a\\b\"c". Other characters are copied as they are.
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string sqlserver_subfolder(const std::filesystem::path& folder) {
    std::filesystem::path trimmed = folder;
    // A path with a trailing slash, such as "/srv/dumps/", has an empty last component; its parent
    // path is "/srv/dumps", which yields "dumps".
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
    const std::string last = trimmed.filename().string();
    return "kel-data-" + file_stem(last);
}

std::string sqlserver_join(std::string_view folder, std::string_view name) {
    while (folder.ends_with('/') || folder.ends_with('\\')) folder.remove_suffix(1);
    // The folder is a path on the database server, whose system may differ from this one, so its
    // first character decides: "/var/dumps/" gives "/var/dumps/a.bak" and "D:\dumps\" gives
    // "D:\dumps\a.bak".
    const char separator = folder.starts_with('/') ? '/' : '\\';
    return fmt::format("{}{}{}", folder, separator, name);
}

AppResult<void> fresh_dir(const std::filesystem::path& folder, bool shared) {
    std::error_code error;
    // A folder that does not exist is no error for remove_all, so a first run passes here.
    std::filesystem::remove_all(folder, error);
    if (error) return std::unexpected(AppError::from_io(error));
    const mode_t mode = shared ? 0777 : 0700;
    if (auto made = make_folders(folder, mode); !made) return made;
    // An existing parent may be wider; the run's own folder is never.
    if (!shared && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(AppError::from_errno(errno));
    return {};
}

void clean_up(const DumpSet& set) {
    // A set that was never given a folder has nothing to remove.
    if (set.dir.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(set.dir, error);
    if (error && error != std::errc::no_such_file_or_directory)
        logging::warn(log_target, "Could not remove the dumps in {}: {}", set.dir.string(), error.message());
}

PrivateFile::~PrivateFile() {
    // An empty path marks a value that was moved from; its file now belongs to another PrivateFile
    // and must stay.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
        // old takes over the file held until now and removes it at the end of this block. Without
        // the self-assignment check, the value would delete its own file.
        PrivateFile old(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

AppResult<PrivateFile> private_file(const std::filesystem::path& folder, std::string_view prefix,
                                    std::string_view text) {
    if (auto made = make_folders(folder, 0777); !made) return std::unexpected(made.error());
    for (int attempt = 0;; ++attempt) {
        const auto path = folder / (std::string(prefix) + util::random_alnum(6));
        // O_EXCL makes open fail on any existing name, links included, so the password is not
        // written into a file someone else made.
        util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        // A taken name is retried with new random characters, up to nine tries in all; any other
        // error ends at once.
        if (!fd) {
            // A name taken by another file is never ours to remove.
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(AppError::from_errno(errno));
        }
        // From here on the file is owned, so each early return below also removes it, half written
        // or not.
        PrivateFile file(path);
        // The mode given to open is reduced by the process mask; this sets exactly 0600, before
        // any of the text is written.
        if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(AppError::from_errno(errno));
        std::string_view left = text;
        while (!left.empty()) {
            // write may accept only part of the text, so the loop goes on with the remainder, and
            // a call interrupted by a signal is repeated.
            const ssize_t n = ::write(fd.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(AppError::from_errno(errno));
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        return file;
    }
}

}  // namespace syncjobs::dumps
