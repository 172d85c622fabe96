#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/databases/dumps.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/runs/run_target.hpp"
#include "syncjobs/rclone/runner.hpp"
#include "syncjobs/runs/server_privacy.hpp"
#include "syncjobs/databases/sqlserver.hpp"

// A run of a database plan: every database into one dump file here, then
// the dumps to the destination under dated names, checked, the oldest gone.
namespace syncjobs {

namespace dumps {

inline constexpr auto dump_limit = std::chrono::hours(12);

// What one run's dump step is given.
struct DumpRequest {
    model::DatabaseSource source;
    std::optional<std::string> secret;
    std::filesystem::path staging;
    // Where the stems given to this destination's databases are kept, so each keeps its folder; empty: nowhere.
    std::filesystem::path stems_record;
    // "sync-run": the tools' private option files.
    std::filesystem::path tool_dir;
    std::optional<std::filesystem::path> shipped_tools;
    std::function<void(std::string)> phase;
    std::optional<rclone::Cancel> cancel;
    sqlserver::Opener open_sqlserver = sqlserver::library_opener();
};

// The databases of the source, trimmed, without blanks or repeats, in their order.
[[nodiscard]] std::vector<std::string> source_databases(const model::DatabaseSource& source);
// PostgreSQL's dbname keyword for a name: nothing in it can act as an option or another connection.
[[nodiscard]] std::string pg_dbname_arg(std::string_view database);

// Dumps every database (blocking). Its folder is the caller's to remove.
[[nodiscard]] AppResult<DumpSet> dump(const DumpRequest& request);

}  // namespace dumps

// The copy of one run's dumps to its destination, through the runner (blocking).
struct StoreRun {
    runner::Runner& runner;
    std::string destination;
    bool hashes = true;
    std::uint32_t keep = 1;
    std::uint32_t bandwidth_kib = 0;
    std::int64_t started_at = 0;
    std::string plan_id;
    std::string run_id;
    std::function<model::RunRecord(model::RunStatus, std::string)> record;
    std::function<void(const runner::Progress&)> on_progress;
    // Where a destination written in place notes the dumps a copy is sending, until they are verified;
    // empty where files arrive whole.
    std::filesystem::path journal;
    // A local folder, where the database folders and their dumps are owner-only.
    bool local = false;
    // A bucket, whose key may put objects without reading them back: the copy trusts each PUT's answer, and the
    // check reads what arrived.
    bool bucket = false;
    // An SFTP server's folders, made owner-only the same way over the application's own connection.
    std::optional<ServerPrivacy> server;
    // The record of the folders given to the databases at this destination; empty: none.
    std::filesystem::path stems_record;
    // The databases' server (dumps::source_key), which the folders' marks name with each database.
    std::string source;
};
// The journal's text: the destination, then one destination path a line.
[[nodiscard]] std::string dump_journal(std::string_view destination, const std::vector<std::string>& paths);
// The paths a journal for this destination names; none for another destination's.
[[nodiscard]] std::vector<std::string> journal_paths(std::string_view text, std::string_view destination);
[[nodiscard]] model::RunRecord store_dumps_with(const StoreRun& run, const dumps::DumpSet& set);
[[nodiscard]] asio::awaitable<model::RunRecord> store_dumps(RunContext& context, const dumps::DumpSet& set);

// The way of database sources: dump, store (or back up encrypted), summarise, clean up.
[[nodiscard]] asio::awaitable<model::RunRecord> back_up_databases(RunContext& context);

}  // namespace syncjobs
