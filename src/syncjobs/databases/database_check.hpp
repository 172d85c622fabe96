#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "syncjobs/databases/dumps.hpp"
#include "syncjobs/plans/places.hpp"
#include "syncjobs/databases/sqlserver.hpp"

namespace syncjobs::dumps {

// Proves that the server answers with the source's settings and lists its databases (blocking).
[[nodiscard]] AppResult<DatabaseInfo> check(const std::filesystem::path& work_dir, const model::DatabaseSource& source,
                                            const std::optional<std::filesystem::path>& shipped_tools,
                                            const std::optional<std::string>& secret,
                                            const sqlserver::Opener& open_sqlserver = sqlserver::library_opener());

// psql's answer: the version line, then one name per record, each record ended by a NUL.
[[nodiscard]] DatabaseInfo read_psql_answer(std::string_view output);

}  // namespace syncjobs::dumps
