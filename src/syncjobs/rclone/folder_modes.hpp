#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "syncjobs/rclone/guard.hpp"

// Folder permissions of a copy between local folders: rclone gives the files their modes but makes every
// folder with the usual mask, so a folder that kept others out at the source would let them in at the copy.
namespace syncjobs::folder_modes {

// The mask of the copy itself: a folder it makes is the owner's alone until its mode is set.
inline constexpr mode_t copy_mask = 077;

// Every folder that holds a file of the listing, as a path below the root ("a", "a/b"); not the root itself.
[[nodiscard]] std::vector<std::string> folders_of(const guard::Listing& listing);

// Gives each of these folders below the destination the group and other bits of the source folder at the same
// path; the owner keeps every right, so the next run can write and delete there. Only real folders this user
// owns are changed, reached without following a link; failures are only logged.
void match(const std::filesystem::path& source, const std::filesystem::path& destination,
           const std::vector<std::string>& folders);

}  // namespace syncjobs::folder_modes
