#include "credentials/private_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/random.hpp"

namespace credentials {

namespace {

AppError io_at(int error_number, const std::filesystem::path& path) {
    return AppError::io(system_message(std::error_code(error_number, std::system_category())) + " at path \"" +
                        path.string() + "\"");
}

}  // namespace

AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto folder = path.parent_path();
    if (folder.empty()) return std::unexpected(AppError::io("Missing storage directory"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(AppError::from_io(error));

    std::filesystem::path temporary;
    util::UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = folder / (".tmp" + util::random_alnum(6));
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
    }
    if (!fd) return std::unexpected(AppError::from_errno(EEXIST));

    auto fail = [&](AppError failure) -> AppResult<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failure));
    };

    // The mode given to open() is reduced by the umask; owner-only is what we want either way.
    if (::fchmod(fd.get(), 0600) != 0) return fail(AppError::from_errno(errno));
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(io_at(errno, temporary));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd.get()) != 0) return fail(AppError::from_errno(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(AppError::from_errno(errno));
    fd.reset();
    // Make the rename itself durable.
    if (util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

AppResult<std::string> read_state_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(AppError::from_errno(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(AppError::from_errno(errno));
    return text.str();
}

}  // namespace credentials
