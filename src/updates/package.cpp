/*
 * Unpacks a .tar.gz held in memory and puts the result in place of an installed folder.
 * replace_folder lets unpack fill a new folder beside the install, checks what arrived, and only
 * then swaps the two. Inside unpack, each entry's path is split into parts, its parent is opened
 * as a descriptor, and the entry is created relative to that descriptor rather than by its full
 * path. Separately, a restart request waits in one mutex-guarded slot until take_restart empties
 * it, and exec replaces the process image.
 */
#include "updates/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include <archive.h>
#include <archive_entry.h>

#include "core/error.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace updates::package {

namespace {

// libarchive handles must be released with archive_read_free, so unpack's early returns rely on
// this deleter.
struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

// Reads errno at the moment of the call, so replace_folder takes the text before its cleanup can
// overwrite the value.
std::string errno_text() { return system_message(std::error_code(errno, std::system_category())); }

// Entry paths come from the archive and may hold invalid UTF-8 or control characters, so they are
// converted before they enter a message.
std::string shown(std::string_view path) { return "\"" + util::escape_control(util::utf8_lossy(path)) + "\""; }

// The path's parts below the folder; nothing for an absolute path or one with "..".
std::optional<std::vector<std::string>> parts_of(std::string_view path) {
    // An embedded NUL is refused because the system calls would see the name end there.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        // Empty and "." parts are dropped, so "./bin//tool/" gives "bin" and "tool", while "./"
        // gives an empty list, which unpack takes as the folder itself.
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link may climb only at its start and only as far as the folder's top; the
// rest names entries, so following it never leaves the folder.
bool link_stays_inside(std::string_view target, std::size_t depth) {
    // `depth` is the number of folders above the link. For a link at "lib/a/link" it is 2, so
    // "../../bin/x" passes with two climbs and "../../../x" fails with three. "b/../c" fails
    // because it climbs after a name, and ".." alone fails because it names nothing.
    if (target.empty() || target.front() == '/') return false;
    std::size_t climbs = 0;
    bool named = false;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto part = target.substr(0, slash);
        if (part.empty() || part == ".") return false;
        if (part == "..") {
            if (named) return false;
            ++climbs;
        } else {
            named = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return named && climbs <= depth;
}

// Opens (creating when missing) the folder of an entry, one real folder at a time.
std::expected<util::UniqueFd, std::string> open_parent(int root, const std::vector<std::string>& parts,
                                                       std::string_view path) {
    // Works on a duplicate, since each step down closes the descriptor it leaves and the caller's
    // root must stay open for the next entry.
    util::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    // Stops before the last part, which is the entry's own name: "a/b/c" opens "a", then "b", and
    // returns "b".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        // O_NOFOLLOW makes a link from an earlier entry fail here, so later entries cannot be
        // written through it.
        int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && ::mkdirat(current.get(), name, 0755) == 0)
            fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected("The package's entry " + shown(path) + " is not inside a folder of the package.");
        current.reset(fd);
    }
    return current;
}

std::expected<void, std::string> write_file(archive* reader, int folder, const std::string& name, mode_t mode,
                                            std::string_view path, std::uint64_t& written, const Limits& limits) {
    // O_EXCL demands a new name, so a repeated entry, or one whose name is already taken by a
    // link, fails instead of overwriting.
    util::UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out && errno == EEXIST) return std::unexpected("The package's entry " + shown(path) + " is given twice.");
    if (!out) return std::unexpected("Could not write the package's entry " + shown(path) + ": " + errno_text() + ".");
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
        if (got < 0) return std::unexpected("The package is damaged: " + std::string(archive_error_string(reader)) + ".");
        if (got == 0) break;
        // `written` runs on across all files of the archive. It is checked before the chunk goes
        // out, so no more than max_bytes reach the disk, however small the compressed package was.
        written += static_cast<std::uint64_t>(got);
        if (written > limits.max_bytes) return std::unexpected(std::string("The package unpacks to more than an update may hold."));
        // write may take only part of the chunk, so the loop continues from where it stopped and
        // repeats a call that a signal interrupted.
        for (la_ssize_t done = 0; done < got;) {
            const auto put = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return std::unexpected("Could not write the package's entry " + shown(path) + ": " + errno_text() + ".");
            done += put;
        }
    }
    // Flushes the contents now, before replace_folder can move the new folder into place, and
    // reports write errors that surface only at this point.
    if (::fsync(out.get()) != 0) return std::unexpected("Could not write the package's entry " + shown(path) + ": " + errno_text() + ".");
    return {};
}

// Guards pending_restart; both functions that touch the slot take it.
std::mutex restart_mutex;
std::optional<Restart> pending_restart;

}  // namespace

// Stops at the first refused entry and leaves what is already written in `into`; replace_folder
// removes it.
std::expected<void, std::string> unpack(std::string_view bytes, const std::filesystem::path& into, const Limits& limits) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return std::unexpected(std::string("Could not open the package."));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // libarchive reads straight from this memory, so `bytes` must stay valid until the reader is
    // freed.
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(std::string("The package is not a .tar.gz archive."));
    util::UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected("Could not open the folder to unpack into: " + errno_text() + ".");

    std::uint64_t written = 0;
    std::size_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning still yields a usable header, so only worse results end the unpacking.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return std::unexpected("The package is damaged: " + std::string(archive_error_string(reader.get())) + ".");
        if (++entries > limits.max_entries) return std::unexpected(std::string("The package holds too many entries."));

        const char* raw_path = archive_entry_pathname(entry);
        // A missing name becomes an empty path, which parts_of refuses.
        const std::string path = raw_path != nullptr ? raw_path : "";
        const auto parts = parts_of(path);
        if (!parts || path.size() > 4096)
            return std::unexpected("The package's entry " + shown(path) + " points outside its folder.");
        if (parts->empty()) continue;  // the folder itself
        if (archive_entry_hardlink(entry) != nullptr)
            return std::unexpected("The package's entry " + shown(path) + " is a hard link, which an update may not hold.");

        auto folder = open_parent(root.get(), *parts, path);
        if (!folder) return std::unexpected(folder.error());
        const std::string& name = parts->back();
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            // An existing folder is fine: "bin/tool" may come before "bin/", and open_parent has
            // then already created it. The reopening below tells a real folder from a file or link
            // of that name.
            if (::mkdirat(folder->get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected("Could not write the package's entry " + shown(path) + ": " + errno_text() + ".");
            if (util::UniqueFd check(::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                !check)
                return std::unexpected("The package's entry " + shown(path) + " is given twice.");
            break;
        case AE_IFREG: {
            // Only the owner's execute bit is kept from the archive: 0775 becomes 0755 and 0600
            // becomes 0644, and setuid bits are dropped. The process umask can still narrow the
            // result.
            const mode_t mode = (archive_entry_perm(entry) & 0100) != 0 ? 0755 : 0644;
            if (auto done = write_file(reader.get(), folder->get(), name, mode, path, written, limits); !done) return done;
            break;
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            // The subtraction cannot wrap, because entries without parts were skipped above.
            if (target == nullptr || !link_stays_inside(target, parts->size() - 1))
                return std::unexpected("The package's link " + shown(path) + " points outside its folder.");
            if (::symlinkat(target, folder->get(), name.c_str()) != 0)
                return std::unexpected("Could not write the package's entry " + shown(path) + ": " + errno_text() + ".");
            break;
        }
        default:
            return std::unexpected("The package's entry " + shown(path) + " is neither a file, a folder nor a link.");
        }
    }
    return {};
}

std::expected<void, std::string> replace_folder(std::string_view archive, const std::filesystem::path& folder,
                                                std::string_view executable_name) {
    const auto parent = folder.parent_path();
    const std::string name = folder.filename().string();
    // Staging sits beside the install because a rename cannot cross file systems.
    const auto staging = parent / ("." + name + ".update-" + util::random_alnum(6));
    std::error_code error;
    if (!std::filesystem::create_directory(staging, error) || error)
        return std::unexpected("Could not prepare the new version beside " + shown(folder.string()) + ": " +
                               system_message(error) + ".");
    auto cleanup = [&] { std::filesystem::remove_all(staging, error); };

    if (auto unpacked = unpack(archive, staging); !unpacked) {
        cleanup();
        return unpacked;
    }
    // symlink_status does not follow links, so a link under either name fails the check. A missing
    // file gives a status that is not a regular file either.
    const auto executable = std::filesystem::symlink_status(staging / executable_name, error);
    const auto marker = std::filesystem::symlink_status(staging / marker_name, error);
    if (!std::filesystem::is_regular_file(executable) || !std::filesystem::is_regular_file(marker) ||
        (executable.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) {
        cleanup();
        return std::unexpected("The package is not a self-contained install: it lacks " + std::string(executable_name) +
                               " or " + std::string(marker_name) + ".");
    }

    // One exchange of the two folders, so the install is never missing or half written.
    std::filesystem::path old = staging;
    // After a successful exchange the staging path holds the previous version, which is why `old`
    // starts out as that path.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        // EINVAL and ENOSYS mean that the file system or kernel lacks the exchange; any other
        // error is final.
        if (errno != EINVAL && errno != ENOSYS) {
            const auto text = errno_text();
            cleanup();
            return std::unexpected("Could not put the new version in place: " + text + ".");
        }
        // A file system without the exchange: two renames, undone when the second fails.
        old = parent / ("." + name + ".old-" + util::random_alnum(6));
        if (::rename(folder.c_str(), old.c_str()) != 0) {
            const auto text = errno_text();
            cleanup();
            return std::unexpected("Could not put the new version in place: " + text + ".");
        }
        if (::rename(staging.c_str(), folder.c_str()) != 0) {
            // Taken before the rename back, which could replace errno with its own.
            const auto text = errno_text();
            (void)::rename(old.c_str(), folder.c_str());
            cleanup();
            return std::unexpected("Could not put the new version in place: " + text + ".");
        }
    }
    // Flushes the parent's entries, so the swap is asked to reach the disk before the old version
    // is deleted. Neither this nor the removal affects the result, since the new version is
    // already in place.
    if (util::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    std::filesystem::remove_all(old, error);
    return {};
}

// A later request replaces one that has not been taken yet.
void request_restart(Restart restart) {
    std::lock_guard lock(restart_mutex);
    pending_restart = std::move(restart);
}

std::optional<Restart> take_restart() {
    std::lock_guard lock(restart_mutex);
    // Moves the request out and clears the slot under one lock, so each request is handed out
    // once.
    return std::exchange(pending_restart, std::nullopt);
}

// Returns only when execv fails, and then gives the reason. The pointers in argv refer to
// `program` and the local copy `args`, so both must live until the call.
std::string exec(const Restart& restart) {
    std::vector<char*> argv;
    std::string program = restart.executable.string();
    argv.push_back(program.data());
    auto args = restart.args;
    // Starts at 1 because the executable's path takes the place of the old first argument: {"kel",
    // "-v"} runs as the path followed by "-v".
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return errno_text();
}

// The kernel ends each argument with a NUL, so "kel\0-v\0" gives "kel" and "-v", and the last NUL
// adds no empty entry. Empty arguments in between are kept. An unreadable file gives an empty
// list, which exec accepts.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace updates::package
