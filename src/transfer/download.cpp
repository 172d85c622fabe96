#include "transfer/download.hpp"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "logging.hpp"
#include "util/random.hpp"

namespace transfer::download {

namespace {

constexpr std::size_t buffer_limit = 256 * 1024;

AppError io(std::string text) { return AppError::io(std::move(text)); }
AppError last_error() { return AppError::from_errno(errno); }

// renameat2 with RENAME_NOREPLACE; file systems that refuse the flag get a
// link-and-unlink, which also fails when the target exists.
int rename_no_replace(int dir, const char* from, const char* to) {
    if (::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    if (::linkat(dir, from, dir, to, 0) != 0) return -1;
    ::unlinkat(dir, from, 0);
    return 0;
}

// Any entry counts, a link to nothing among them: the final rename would refuse it.
bool exists_at(const util::UniqueFd& folder, const std::string& name) {
    struct stat existing {};
    return ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

AppResult<util::UniqueFd> DownloadDestination::open_root(const std::filesystem::path& folder) {
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

AppResult<DownloadDestination> DownloadDestination::create(const util::UniqueFd& root,
                                                           const std::filesystem::path& relative, bool replace) {
    const std::string text = relative.string();
    if (text.find('\0') != std::string::npos)
        return std::unexpected(io("The download path must not contain a NUL character"));
    std::vector<std::string> components;
    bool valid = !text.empty() && text.front() != '/';
    for (std::size_t start = 0; valid && start <= text.size();) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto name = text.substr(start, end - start);
        if (name == "." || name == "..") valid = false;
        else if (!name.empty()) components.push_back(name);
        start = end + 1;
    }
    if (!valid || components.empty()) return std::unexpected(io("Invalid download destination"));
    util::UniqueFd copy(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(last_error());
    return DownloadDestination(std::move(copy), std::move(components), replace);
}

AppResult<DownloadDestination> DownloadDestination::from_path(const std::filesystem::path& file, bool replace) {
    // The system call would end the path at the NUL and write somewhere else.
    if (file.native().find('\0') != std::string::npos)
        return std::unexpected(io("The download path must not contain a NUL character"));
    const auto parent = file.parent_path();
    // A bare name, or a root ("/"), which is its own parent: no folder to download into.
    if (parent.empty() || !file.has_relative_path()) return std::unexpected(io("Choose a download directory"));
    const auto name = file.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(io("Choose a download filename"));
    auto root = open_root(parent);
    if (!root) return std::unexpected(root.error());
    return create(*root, name, replace);
}

AppResult<void> DownloadDestination::check() const {
    if (replace_) return {};
    // Walks the folders that exist without creating any; a missing one means a free target.
    util::UniqueFd folder(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return std::unexpected(last_error());
    for (std::size_t i = 0; i + 1 < components_.size(); ++i) {
        util::UniqueFd next(::openat(folder.get(), components_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next) return {};
        folder = std::move(next);
    }
    if (exists_at(folder, components_.back())) return std::unexpected(io("The download destination already exists"));
    return {};
}

AppResult<PendingDownload> DownloadDestination::begin() const {
    util::UniqueFd folder(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return std::unexpected(last_error());
    for (std::size_t i = 0; i + 1 < components_.size(); ++i) {
        if (::mkdirat(folder.get(), components_[i].c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(last_error());
        util::UniqueFd next(::openat(folder.get(), components_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next) return std::unexpected(last_error());
        folder = std::move(next);
    }
    const std::string& final_name = components_.back();
    if (!replace_ && exists_at(folder, final_name)) return std::unexpected(io("The download destination already exists"));

    std::string temporary = ".kel-data-" + util::uuid_v4() + ".part";
    util::UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(last_error());
    return PendingDownload(std::move(folder), std::move(file), std::move(temporary), final_name, replace_);
}

PendingDownload::PendingDownload(util::UniqueFd folder, util::UniqueFd file, std::string temporary_name,
                                 std::string final_name, bool replace)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      temporary_name_(std::move(temporary_name)),
      final_name_(std::move(final_name)),
      replace_(replace) {}

PendingDownload::~PendingDownload() {
    if (!folder_ || committed_) return;  // moved from, or in place
    file_.reset();
    remove_temporary();
}

void PendingDownload::remove_temporary() {
    if (::unlinkat(folder_.get(), temporary_name_.c_str(), 0) != 0 && errno != ENOENT)
        logging::warn("kel_data_lib::transfer::download", "Could not remove download temporary file: {}",
                      AppError::from_errno(errno).text());
}

AppResult<void> PendingDownload::flush_buffer() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        const auto written = ::write(file_.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    buffer_.clear();
    return {};
}

AppResult<void> PendingDownload::write(std::string_view chunk) {
    if (!file_) return std::unexpected(io("Download is closed"));
    buffer_.append(chunk);
    if (buffer_.size() >= buffer_limit) return flush_buffer();
    return {};
}

AppResult<void> PendingDownload::finish() {
    if (!file_) return std::unexpected(io("Download is closed"));
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
    if (::close(file_.release()) != 0) return std::unexpected(last_error());
    return {};
}

AppResult<void> PendingDownload::commit() && {
    if (file_) {
        file_.reset();
        remove_temporary();
        committed_ = true;
        return std::unexpected(io("Download has not finished writing"));
    }
    const int renamed = replace_ ? ::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), final_name_.c_str())
                                 : rename_no_replace(folder_.get(), temporary_name_.c_str(), final_name_.c_str());
    committed_ = true;
    if (renamed != 0) {
        auto failure = last_error();
        remove_temporary();
        return std::unexpected(std::move(failure));
    }
    return {};
}

}  // namespace transfer::download
