/*
 * Writes state files by way of a temporary file and a rename, reads them back with checks on what
 * kind of file is there, and clears temporaries that were left behind. The line helpers sit on
 * top: write_state_lines joins records and hands the text to write_private_file, and state_lines
 * splits such a text again. Both readers go through read_regular_file and differ in how they treat
 * a missing file and a large one. No state is kept between calls, but the writer and the clean-up
 * must agree on how a temporary file is named.
 */
#include "credentials/private_file.hpp"

#include <cerrno>
#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/random.hpp"

namespace credentials {

namespace {

// Shared by write_private_file, which makes the names, and is_private_temporary, which recognises
// them. The ".tmp" prefix is spelled out in both, so a change to either part of the name has to
// reach both functions.
constexpr std::size_t temporary_suffix_length = 6;
// Far beyond what the runs of one installation leave noted in a record file.
constexpr std::size_t record_limit = 4 * 1024 * 1024;

// Takes the error number as an argument, so the caller reads errno before building the message can
// change it.
AppError io_at(int error_number, const std::filesystem::path& path) {
    return AppError::io(system_message(std::error_code(error_number, std::system_category())) + " at path \"" +
                        path.string() + "\"");
}

}  // namespace

// The temporary file lies in the target's own folder because rename() replaces a file in one step
// only within one filesystem. A symbolic link at path is itself replaced, and the file it pointed
// to stays as it was.
AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto folder = path.parent_path();
    // A bare name such as "state.json" has no parent path and is refused, not written to the
    // working directory.
    if (folder.empty()) return std::unexpected(AppError::io("Missing storage directory"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(AppError::from_io(error));

    std::filesystem::path temporary;
    util::UniqueFd fd;
    // O_EXCL makes open() fail on a name already taken, so another writer's temporary is never
    // reused. Only that case draws a new name, up to 16 times; other errors end the write at once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = folder / (".tmp" + util::random_alnum(temporary_suffix_length));
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return std::unexpected(AppError::from_errno(errno));
    }
    if (!fd) return std::unexpected(AppError::from_errno(EEXIST));

    // The argument is built from errno before this body runs, so closing and unlinking cannot
    // overwrite the reported cause.
    auto fail = [&](AppError failure) -> AppResult<void> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failure));
    };

    // The mode given to open() is reduced by the umask; owner-only is what we want either way.
    if (::fchmod(fd.get(), 0600) != 0) return fail(AppError::from_errno(errno));
    // write() may take only part of the bytes, so the rest is offered again until nothing is left.
    // Empty input skips the loop and yields an empty file.
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto written = ::write(fd.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(io_at(errno, temporary));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The content must reach the disk before the rename; otherwise a power cut could leave the
    // final name on an incomplete file.
    if (::fsync(fd.get()) != 0) return fail(AppError::from_errno(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(AppError::from_errno(errno));
    fd.reset();
    // Make the rename itself durable.
    if (util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    // A failed folder sync is not reported, since the new content is already in place under its
    // final name.
    return {};
}

namespace {

// Reads a regular file whole, without blocking: a FIFO or a device put in a state file's place must not hold
// the program. Fails with errno; EISDIR for a folder, EINVAL for anything else that is no regular file, EFBIG
// past `limit` bytes.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat info {};
    // Checking the open descriptor, not the path, ensures that the file examined is the one read.
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    std::string text;
    // The size is only a hint for the allocation, capped by the limit; the loop below reads to the
    // real end even if the file grows or shrinks.
    if (info.st_size > 0) text.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return text;
        // Tested before appending, so a file of exactly the limit passes: with 4 MiB, 64 full
        // buffers are accepted and one more byte gives EFBIG.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// Sets no size limit, and a missing file is an error here, unlike in read_record_file.
AppResult<std::string> read_state_file(const std::filesystem::path& path) {
    auto text = read_regular_file(path, std::numeric_limits<std::size_t>::max());
    if (!text) return std::unexpected(io_at(text.error(), path));
    return std::move(*text);
}

AppResult<std::string> read_record_file(const std::filesystem::path& file, std::string_view name) {
    auto text = read_regular_file(file, record_limit);
    if (text) return std::move(*text);
    const auto refused = [&](std::string_view why) -> AppResult<std::string> {
        return std::unexpected(AppError::sync(fmt::format(
            "The {} {} {}. Move it away; the next run starts a new one.", name, file.string(), why)));
    };
    switch (text.error()) {
        // No file yet means no records yet.
        case ENOENT: return std::string();
        case EISDIR:
        case EINVAL: return refused("is not a regular file");
        case EFBIG: return refused(fmt::format("is larger than {} MiB", record_limit / (1024 * 1024)));
        default: return refused(fmt::format("cannot be read: {}", std::system_category().message(text.error())));
    }
}

std::vector<std::string> state_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a final newline, end is npos and substr takes the remainder, so "a\n\nb" gives
        // "a" and "b".
        if (const auto line = text.substr(0, end); !line.empty()) out.emplace_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

AppResult<void> write_state_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        // Removing a file that does not exist sets no error, so writing no lines twice succeeds
        // both times.
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) return std::unexpected(AppError::from_io(error));
        return {};
    }
    std::string text;
    // A record must be non-empty and hold no newline, or state_lines would drop it or split it in
    // two.
    for (const auto& line : lines) text += line + "\n";
    return write_private_file(path, text);
}

// The name must be exactly 10 characters: ".tmpAb3xY9" matches, while ".tmpfile" and ".tmp-12345"
// do not.
bool is_private_temporary(std::string_view name) {
    constexpr std::string_view prefix = ".tmp";
    if (name.size() != prefix.size() + temporary_suffix_length || !name.starts_with(prefix)) return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Cannot tell a leftover from a file still being written, so it must not run beside a
// write_private_file in the same folder: that write's rename would fail. It works as far as it
// can: a folder that cannot be opened counts as 0, and a file that cannot be unlinked is passed
// over.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return 0;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const auto& entry = *entries;
        if (!is_private_temporary(entry.path().filename().string())) continue;
        // Only plain files: a link or folder of that name is not ours.
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace credentials
