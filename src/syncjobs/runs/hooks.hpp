#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/process.hpp"
#include "syncjobs/plans/runs.hpp"

// The plan's command to run first, before each run of each destination.
namespace syncjobs {
class RunContext;
}

namespace syncjobs::hooks {

inline constexpr std::chrono::seconds before_limit{21'600};

// /bin/sh -c command; the environment is the application's own.
[[nodiscard]] process::Command shell(std::string_view command);
// The last line of an output, as failure messages quote it.
[[nodiscard]] std::string tail(std::string_view bytes);
// Nothing when the run may go on, else the run's final record.
[[nodiscard]] asio::awaitable<std::optional<model::RunRecord>> run_before(
    const RunContext& context, std::string command, std::optional<std::filesystem::path> working_folder,
    std::chrono::steady_clock::duration limit = before_limit);

}  // namespace syncjobs::hooks
