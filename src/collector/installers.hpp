#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "util/json.hpp"

// Where collector programs come from: the release folder beside the update
// feed, its published checksum list, and the folders of local copies.
namespace syncjobs::collector {

// The configured update feed address.
[[nodiscard]] std::optional<std::string> update_feed();
// The feed base + "latest/", when the feed is an https address ending in "latest.json".
[[nodiscard]] std::optional<std::string> release_latest(std::string_view feed);
// {linux, windows}: the one-line installers, or none without a release folder.
[[nodiscard]] std::optional<json::Ordered> installers_from_feed(std::string_view feed);

// "x86_64" or "aarch64" for the machine name uname reports, else the refusal.
[[nodiscard]] AppResult<std::string> collector_arch(std::string_view machine);
[[nodiscard]] std::string program_name(std::string_view arch);
// The digest the checksum list gives for file_name, in lower case.
[[nodiscard]] std::optional<std::string> listed_sum(std::string_view list, std::string_view file_name);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The first regular file of that name in KEL_COLLECTOR_BINARIES, then in the resource folder.
[[nodiscard]] std::optional<std::filesystem::path> local_program(const std::optional<std::filesystem::path>& resource_folder,
                                                                 std::string_view arch);

}  // namespace syncjobs::collector
