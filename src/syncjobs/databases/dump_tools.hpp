#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/cancel.hpp"
#include "syncjobs/databases/dumps.hpp"
#include "syncjobs/plans/places.hpp"
#include "core/process.hpp"

// The client tools of the database engines (pg_dump and psql, mysqldump,
// mongodump): finding one that starts, running it into a dump file, and
// handing it the connection and the password.
namespace syncjobs::dumps {

enum class ToolKind : std::uint8_t { dump, query };

// The tool of the engine: pg_dump (psql for the query tool), mysqldump or mongodump.
[[nodiscard]] AppResult<std::filesystem::path> find_tool(const std::optional<std::filesystem::path>& shipped,
                                                         model::DatabaseEngine engine, ToolKind kind = ToolKind::dump);
// KEL_DBTOOLS_DIR, then the shipped folder, then the installed tools; only a tool that starts counts.
[[nodiscard]] std::optional<std::filesystem::path> locate(const std::optional<std::filesystem::path>& shipped,
                                                          std::string_view family, std::string_view tool);
// The search path, then the engine's usual install folders (newest version first).
[[nodiscard]] std::optional<std::filesystem::path> locate_installed(std::string_view family, std::string_view tool,
                                                                    std::string_view except = {});

// The tool's child command: no inherited variable that steers a database client.
[[nodiscard]] process::Command command(const std::filesystem::path& tool);

// "{tool} {version}" from its "--version", or the tool's name alone.
[[nodiscard]] std::string tool_version(const std::filesystem::path& tool);
[[nodiscard]] std::string version_text(const std::filesystem::path& tool, std::string_view output);
[[nodiscard]] bool is_mariadb(const std::filesystem::path& mysqldump);

// Where a tool's standard output goes.
struct ToMemory {};
struct ToFile {
    std::filesystem::path path;
};
struct ToGzipFile {
    std::filesystem::path path;
};
using Sink = std::variant<ToMemory, ToFile, ToGzipFile>;

// Runs the tool under the limit and the cancel flag; a failing tool is an output, not an error.
[[nodiscard]] AppResult<ToolOutput> run(const process::Command& command, const Sink& sink,
                                        std::chrono::steady_clock::duration limit,
                                        const std::optional<rclone::Cancel>& cancel);

// What a tool is given to connect; the file lives until the value is dropped.
struct ToolCredentials {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<PrivateFile> file;
};
// The tool's command with the credentials' environment and arguments, then its own arguments.
[[nodiscard]] process::Command command(const std::filesystem::path& tool, const ToolCredentials& credentials,
                                       const std::vector<std::string>& args);
[[nodiscard]] AppResult<ToolCredentials> tool_credentials(const std::filesystem::path& work_dir,
                                                          const model::DatabaseSource& source,
                                                          const std::optional<std::string>& secret,
                                                          const std::filesystem::path& tool);

}  // namespace syncjobs::dumps
