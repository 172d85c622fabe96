#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/file_stem.hpp"
#include "syncjobs/plans/places.hpp"
#include "util/json.hpp"

// Database dumps: how they are named, dated and expired, the outcome of one
// tool run, and the local folders and private files of a run's dumps.
namespace syncjobs::dumps {

inline constexpr std::size_t max_kept_lines = 20;

// The outcome of one database tool run.
struct ToolOutput {
    std::string stdout_text;
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    bool ok = false;
    bool cancelled = false;

    // "{step} was cancelled.", "{step} failed: {last line}" or "{step} failed.".
    [[nodiscard]] std::string error(std::string_view step) const;
    // False once the run noted that the dump could not be written.
    [[nodiscard]] static bool errors_ok(const std::vector<std::string>& lines);
};

struct DumpFile {
    std::string database;
    std::filesystem::path path;
    // "dump", "sql.gz", "archive.gz" or "bak".
    std::string ext;
    std::uint64_t size = 0;
    // The database's folder and name stem at the destination: its file stem, made unique in its run.
    std::string stem;
};

struct DumpSet {
    std::filesystem::path dir;
    std::vector<DumpFile> files;
    std::string tool;
    std::optional<std::chrono::steady_clock::time_point> started;

    // "Dumped {n} database(s) ({size}, {tool}) in {duration}."
    [[nodiscard]] std::string summary() const;
};

// The answer of a connection check.
struct DatabaseInfo {
    std::string version;
    std::vector<std::string> databases;
    std::string tool;

    [[nodiscard]] json::Ordered to_json() const;
};

// The stems of a run's databases, in their order. A database keeps the stem it was given before (known),
// so its folder and stored dumps stay its own whatever the list becomes. Newcomers that share a stem
// take it in the order of their text; the later ones, and those whose stem is taken, get "_2", "_3"...
// (never a taken stem or another name's own).
[[nodiscard]] std::vector<std::string> unique_stems(const std::vector<std::string>& names,
                                                    const std::map<std::string, std::string>& known = {});
// Each database folder at a destination holds a mark naming its server and database, so that whose a folder is
// can be read there, whatever became of this computer's record.
inline constexpr std::string_view mark_prefix = ".kel-database-";
// The server as a destination knows it: engine, host and port, which a plan made again for it has too, and which
// tell two servers' databases of one name apart ("postgres://db.example.com:5432").
[[nodiscard]] std::string source_key(const model::DatabaseSource& source);
// mark_prefix and the SHA-256 in hexadecimal of the server, the name and the folder it is written into, so that a
// mark copied into another folder is nobody's.
[[nodiscard]] std::string folder_mark(std::string_view source, std::string_view database, std::string_view folder);
// The mark of the version before servers were told apart: the SHA-256 of the name alone.
[[nodiscard]] std::string name_mark(std::string_view database);

// The folders at the top of a destination and the marks each holds.
struct DestinationFolders {
    std::set<std::string> folders;
    std::map<std::string, std::set<std::string>> marks;

    // rclone's listing: "folder/" and "folder/{mark}" lines; anything else is left out.
    [[nodiscard]] static DestinationFolders parse(std::string_view listing);
};

// The folder of each database of the source at the destination, in the order of names. A folder marked for the
// database of this source (and of its stem) is its own; one marked for the name alone is its own only when the
// record gives it to it; a folder without any mark, made before marks, is its own only when the record gives it
// to it, or when it bears its stem and no other database can be told from it; every other database gets a new
// folder: its stem or the next free rank, never a folder that is there or that the record gives to another
// database.
[[nodiscard]] std::vector<std::string> destination_folders(const std::vector<std::string>& names,
                                                           std::string_view source, const DestinationFolders& at,
                                                           const std::map<std::string, std::string>& record);

// "%Y-%m-%dT%H%M%SZ" in UTC.
[[nodiscard]] std::string stamp(std::int64_t seconds);
// "{stem}-{stamp}.{ext}"
[[nodiscard]] std::string stored_name(std::string_view stem, std::string_view ext, std::int64_t seconds);
// The time of a stored dump of the stem; none for any other file.
[[nodiscard]] std::optional<std::int64_t> stored_time(std::string_view stem, std::string_view file_name);
// The stored dumps of the stem beyond the newest keep, oldest first.
[[nodiscard]] std::vector<std::string> expired(std::string_view stem, const std::vector<std::string>& names,
                                               std::uint32_t keep);

// The line of a tool's standard error worth keeping, without the tool's own prefix.
[[nodiscard]] std::optional<std::string> error_line(std::string_view line);
// A value of an option file line, in double quotes.
[[nodiscard]] std::string ini_value(std::string_view value);
inline std::string yaml_value(std::string_view value) { return ini_value(value); }

// "kel-data-{stem of the folder's last component}".
[[nodiscard]] std::string sqlserver_subfolder(const std::filesystem::path& folder);
// The server folder and a file name, joined with the folder's own separator.
[[nodiscard]] std::string sqlserver_join(std::string_view folder, std::string_view name);

// Empties the folder (made with its parents when missing). Private folders are owner-only,
// since dumps hold whole databases; a folder shared with a database server is not.
[[nodiscard]] AppResult<void> fresh_dir(const std::filesystem::path& folder, bool shared = false);
// Removes the set's folder; failures are only logged.
void clean_up(const DumpSet& set);

// An owner-only file holding a tool's password; removed when dropped.
class PrivateFile {
public:
    explicit PrivateFile(std::filesystem::path path) : path_(std::move(path)) {}
    PrivateFile(PrivateFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
// "{prefix}{6 random characters}" in folder, 0600, holding text.
[[nodiscard]] AppResult<PrivateFile> private_file(const std::filesystem::path& folder, std::string_view prefix,
                                                  std::string_view text);

}  // namespace syncjobs::dumps
