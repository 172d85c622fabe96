/*
 * Keeps copies on a local disk closed to other users through POSIX modes: 0700 for folders, 0600
 * for files. A folder is closed before a copy fills it. The walk over its contents comes
 * afterwards, because the copy may have made entries with wider modes.
 */
#include "syncjobs/rclone/private_copies.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/logging.hpp"

namespace syncjobs::private_copies {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs";

}  // namespace

AppResult<void> private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(AppError::from_io(error));
    // An existing folder is accepted here, and the chmod below then narrows its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
    // A folder an older version made is as open as its files were.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(AppError::from_errno(errno));
    return {};
}

AppResult<bool> new_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(AppError::from_errno(errno));
}

void make_private(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // chmod follows symbolic links, so without this skip it would change a target that may lie
        // outside the folder.
        if (it->is_symlink(error)) continue;
        const mode_t mode = it->is_directory(error) ? 0700 : 0600;
        if (::chmod(it->path().c_str(), mode) != 0)
            logging::warn(log_target, "Could not make {} private: {}", it->path().string(), std::strerror(errno));
    }
    if (error) logging::warn(log_target, "Could not make {} private: {}", folder.string(), error.message());
}

}  // namespace syncjobs::private_copies
