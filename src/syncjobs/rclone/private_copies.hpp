#pragma once

#include <filesystem>

#include "core/error.hpp"

// Dumps and disk images written to a local folder: a local destination is often a disk that every
// user of the computer can read, and these hold whole databases and machines.
namespace syncjobs::private_copies {

// Makes the folder (its missing parents as usual) and leaves it owner-only, before a copy fills it.
[[nodiscard]] AppResult<void> private_folder(const std::filesystem::path& folder);
// Makes the folder owner-only only where nothing has its name yet (its parent must exist): false when
// something has, so that what one copy fills is never another's.
[[nodiscard]] AppResult<bool> new_private_folder(const std::filesystem::path& folder);
// Leaves everything under the folder owner-only once a copy has filled it; only logs what fails.
void make_private(const std::filesystem::path& folder);

}  // namespace syncjobs::private_copies
