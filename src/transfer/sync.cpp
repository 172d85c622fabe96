/*
 * Lists and hashes the files of a local folder, later copies one of them while checking that it is
 * unchanged, and collects the settings of the object it will replace. A scan walks the directories
 * by descriptor and passes each file through open_relative and hash_file; snapshot uses the same
 * two functions, so both apply the same path rules and the same hash. The recorded size, SHA-256
 * and ETag link the steps: a mismatch ends the later step with an error. Local work and remote
 * calls run under deadlines.
 */
#include "transfer/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "s3/listing.hpp"
#include "s3/object_acl.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace transfer::sync {

namespace {

// Going over this count fails the whole scan; the list is not cut short.
constexpr std::size_t max_files = 10'000;
constexpr std::size_t block_bytes = 1'048'576;
// Covers all files of a scan together, while snapshot grants the same time to its single file.
constexpr auto scan_limit = std::chrono::seconds(300);

// Reads errno, so call it directly after the failed system call. In a return statement it runs
// before the local descriptors are closed, so their closing cannot change the error.
AppError last_error() { return io_error(std::error_code(errno, std::system_category())); }

struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

// State shared by the recursion. The root descriptor and the prefix are borrowed, so both must
// outlive the walk.
struct Walk {
    int root;
    std::string_view prefix;
    Deadline deadline;
    std::vector<LocalFile> files;
    std::filesystem::path root_path;
};

// Builds the key from the path's components and runs the cheap checks before opening and hashing
// the file. The prefix is joined as it stands: "photos/" and a/b.jpg give "photos/a/b.jpg", and no
// slash is added after the prefix.
AppResult<void> visit_file(Walk& walk, const std::filesystem::path& relative) {
    // Checked before the file is added, so file 10,000 is accepted and the next one fails.
    if (walk.files.size() >= max_files) return std::unexpected(io_error("Sync is limited to 10,000 files. Choose a smaller folder."));
    std::string key(walk.prefix);
    bool first = true;
    for (const auto& part : relative) {
        if (!util::is_valid_utf8(part.native())) return std::unexpected(io_error("Sync filenames must be valid Unicode"));
        if (!first) key += '/';
        key += part.native();
        first = false;
    }
    // The size counts UTF-8 bytes, not characters, so an é in composed form uses two.
    if (key.size() > s3::listing::max_key_bytes) return std::unexpected(io_error("A destination key exceeds S3's 1,024-byte limit"));
    // Opened from the root by its full relative path, not from the current directory's handle, so
    // the checks match those snapshot will make.
    auto file = open_relative(walk.root, relative);
    if (!file) return std::unexpected(file.error());
    auto hashes = hash_file(std::move(*file), std::nullopt, walk.deadline);
    if (!hashes) return std::unexpected(hashes.error());
    // Profile and ETag stay empty because the scan knows neither the profile nor the destination
    // object.
    walk.files.push_back(LocalFile{.profile_identity = "",
                                   .root = walk.root_path,
                                   .relative = relative,
                                   .sha256 = std::move(hashes->sha256),
                                   .expected_etag = std::nullopt,
                                   .size = hashes->size,
                                   .previewed = true,
                                   .key = std::move(key),
                                   .md5 = std::move(hashes->md5)});
    return {};
}

// Depth-first below one directory handle, looking at each entry without following it.
AppResult<void> walk_directory(Walk& walk, util::UniqueFd directory, const std::filesystem::path& relative) {
    std::unique_ptr<DIR, CloseDir> dir(fdopendir(directory.get()));
    if (!dir) return std::unexpected(last_error());
    // On success the stream owns the descriptor, so the wrapper must let go or it would be closed
    // twice. If fdopendir fails, the wrapper still closes it. The raw number stays valid while the
    // stream lives.
    const int dir_fd = directory.release();
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each round because calls in the loop body may have set it.
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            return {};
        }
        const std::string_view name = entry->d_name;
        // Following these entries would recurse into the same directory or climb out of it.
        if (name == "." || name == "..") continue;
        if (std::chrono::steady_clock::now() >= walk.deadline) return std::unexpected(io_error("Local scan timed out"));
        struct stat info {};
        if (fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
        const auto path = relative / name;
        if (S_ISLNK(info.st_mode))
            return std::unexpected(io_error("The folder contains a symbolic link. Select a folder without links."));
        if (S_ISDIR(info.st_mode)) {
            // The entry may have been replaced since fstatat looked at it; O_NOFOLLOW and
            // O_DIRECTORY make the open fail if it is now a link or a file. Each level of nesting
            // keeps one descriptor open.
            util::UniqueFd child(openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return std::unexpected(last_error());
            if (auto done = walk_directory(walk, std::move(child), path); !done) return done;
            continue;
        }
        // Pipes, sockets and devices have no fixed content to hash, and opening a pipe for reading
        // could block.
        if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("The folder contains a non-regular file"));
        if (auto done = visit_file(walk, path); !done) return done;
    }
}

}  // namespace

AppError io_error(std::string_view text) { return AppError::io(std::string(text)); }
AppError io_error(const std::error_code& code) { return AppError::from_io(code); }

// Returns either the complete list or an error: one unreadable entry, link or invalid name ends
// the scan. An empty folder gives an empty list.
AppResult<std::vector<LocalFile>> scan(std::string_view folder, std::string_view prefix) {
    if (folder.empty() || folder.front() != '/')
        return std::unexpected(io_error("Choose an absolute folder path, not a symbolic link"));
    const std::string folder_text(folder);
    struct stat info {};
    // This must come before canonical, which resolves links and would hide that the chosen folder
    // is one. Links higher up in the path are resolved and accepted.
    if (lstat(folder_text.c_str(), &info) != 0) return std::unexpected(last_error());
    if (S_ISLNK(info.st_mode)) return std::unexpected(io_error("Choose an absolute folder path, not a symbolic link"));
    std::error_code failed;
    auto canonical = std::filesystem::canonical(folder_text, failed);
    if (failed) return std::unexpected(io_error(failed));
    util::UniqueFd root(open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected(last_error());
    // The walk closes the handle it lists from, while the root must stay open for open_relative,
    // so the listing gets a duplicate.
    util::UniqueFd listing(fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return std::unexpected(last_error());

    Walk walk{.root = root.get(),
              .prefix = prefix,
              .deadline = std::chrono::steady_clock::now() + scan_limit,
              .files = {},
              .root_path = canonical};
    if (auto done = walk_directory(walk, std::move(listing), {}); !done) return std::unexpected(done.error());
    // readdir promises no order. Sorting compares whole keys byte by byte, so "a-b" comes before
    // "a/b".
    std::ranges::stable_sort(walk.files, {}, &LocalFile::key);
    // A member of a local is not moved implicitly, so without the move the whole list would be
    // copied.
    return std::move(walk.files);
}

// Checks the path text first, then the entry's type, then opens it under the kernel's limits.
// "a/b" passes; "/a", "../a" and "a/" are refused, the last because its final component is empty.
AppResult<util::UniqueFd> open_relative(int root, const std::filesystem::path& relative) {
    // A NUL would cut the path short in the system call and name another file.
    if (relative.empty() || relative.native().find('\0') != std::string::npos)
        return std::unexpected(io_error("Invalid relative sync path"));
    for (const auto& part : relative)
        if (part.empty() || part == "." || part == ".." || part == "/" || part.native().find('/') != std::string::npos)
            return std::unexpected(io_error("Invalid relative sync path"));
    if (relative.is_absolute()) return std::unexpected(io_error("Invalid relative sync path"));

    struct stat info {};
    // Turns away pipes and devices before the open, which could block on them or have side
    // effects.
    if (fstatat(root, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("Sync accepts regular files only"));

    // The kernel walks the path: no absolute jump, ".." or link may take it out of the root.
    open_how how{};
    // O_NOFOLLOW covers only the last name of the path; the resolve flags apply to each step on
    // the way. Fields left at zero matter, because openat2 rejects a mode when no file is created.
    how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    util::UniqueFd file(static_cast<int>(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
    if (!file) return std::unexpected(last_error());
    // Checks the opened descriptor again, since the name could have come to mean another file
    // after the first look.
    if (fstat(file.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("Sync source is not a regular file"));
    return file;
}

// Takes over the source descriptor and closes it on return, but only borrows copy_target. The size
// is the number of bytes read, so it describes the same content as both hashes even if the file
// changes meanwhile. The deadline is checked between blocks and does not interrupt a read in
// progress.
AppResult<FileHashes> hash_file(util::UniqueFd file, std::optional<int> copy_target, Deadline deadline) {
    const auto timed_out = [] { return std::unexpected(io_error("Local sync scan timed out. Choose a smaller folder.")); };
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    auto sha256 = util::Digest::sha256();
    auto md5 = util::Digest::md5();
    std::vector<char> buffer(block_bytes);
    std::uint64_t size = 0;
    while (true) {
        const ssize_t count = read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (count == 0) break;
        sha256.update(buffer.data(), static_cast<std::size_t>(count));
        md5.update(buffer.data(), static_cast<std::size_t>(count));
        if (copy_target) {
            // write may accept less than it was offered: if it takes 1,000,000 of 1,048,576 bytes,
            // the next round writes the remaining 48,576.
            for (ssize_t written = 0; written < count;) {
                const ssize_t step = write(*copy_target, buffer.data() + written, static_cast<std::size_t>(count - written));
                if (step < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(last_error());
                }
                written += step;
            }
        }
        size += static_cast<std::uint64_t>(count);
        if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    }
    return FileHashes{sha256.hex(), size, md5.hex()};
}

namespace {

constexpr auto attributes_limit = std::chrono::seconds(60);

// Treats an absent value and an empty one alike.
bool blank(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// A moved-from or default Snapshot has an empty path and removes nothing, so each copy has one
// owner. A failed removal is ignored because a destructor cannot report it.
Snapshot::~Snapshot() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

AppResult<Snapshot> snapshot(const SyncSource& source) {
    util::UniqueFd root(open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(last_error());
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-data-sync-XXXXXX").string();
    // mkostemp creates the file under a unique name and writes that name back into pattern, which
    // is why the string must be mutable.
    util::UniqueFd copy(mkostemp(pattern.data(), O_CLOEXEC));
    if (!copy) return std::unexpected(last_error());
    // Takes charge of the file at once, so each error return below also deletes it.
    Snapshot out(pattern);
    auto file = open_relative(root.get(), source.relative);
    if (!file) return std::unexpected(file.error());
    // Hashing during the copy ties the result to the bytes that were copied; later edits to the
    // source do not affect them.
    auto hashes = hash_file(std::move(*file), copy.get(), std::chrono::steady_clock::now() + scan_limit);
    if (!hashes) return std::unexpected(hashes.error());
    if (hashes->size != source.size || hashes->sha256 != source.sha256)
        return std::unexpected(io_error("Local file changed since preview. Preview the folder again before syncing."));
    return out;
}

// Has three outcomes: an error, no value when there is nothing to carry over, or the grants to
// send. The default case needs exactly one full-control grant with neither owner nor grantee
// identified; such a grant has no id to name in a header. Other lists go through copy_acl_headers,
// and its failure is passed on.
AppResult<std::optional<s3::Grants>> permission_headers(const s3::AccessControlPolicy& acl) {
    const bool anonymous_owner = !acl.owner || (blank(acl.owner->id) && blank(acl.owner->display_name));
    if (anonymous_owner && acl.grants.size() == 1) {
        const auto& grant = acl.grants.front();
        const bool owner_default = grant.permission == "FULL_CONTROL" && grant.grantee &&
                                   grant.grantee->type == "CanonicalUser" && blank(grant.grantee->id) &&
                                   blank(grant.grantee->display_name) && !grant.grantee->email_address &&
                                   !grant.grantee->uri;
        if (owner_default) return std::optional<s3::Grants>{};
    }
    auto headers = s3::copy_acl_headers(acl);
    if (!headers) return std::unexpected(headers.error());
    return std::optional<s3::Grants>(s3::to_grants(*headers));
}

// Asks for the head, then the ACL, then the tags. The head comes first because it proves the ETag
// and supplies the version for the other two calls.
AppResult<s3::ObjectSettings> attributes(const s3::Client& client, const std::string& bucket, const std::string& key,
                                         const std::string& expected_etag) {
    const auto deadline = std::chrono::steady_clock::now() + attributes_limit;
    // Each call gets what remains of the shared time: if the head took 20 s, the ACL request may
    // take 40 s. The lower bound keeps the timeout positive once the deadline has passed.
    const auto left = [&] {
        return s3::CallOptions{std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                           deadline - std::chrono::steady_clock::now()))};
    };
    const auto timed_out = [](const s3::Error& error) { return error.kind() == s3::Error::Kind::Timeout; };
    const AppError expired = io_error("Checking destination attributes timed out");

    auto head = client.head_object(s3::HeadObjectInput{.bucket = bucket, .key = key}, left());
    if (!head) {
        if (timed_out(head.error())) return std::unexpected(expired);
        return std::unexpected(AppError::s3(s3::s3_error_message(head.error())));
    }
    // A missing ETag counts as a change, since nothing then proves it is the same object.
    if (!head->etag || *head->etag != expected_etag)
        return std::unexpected(io_error("Destination changed since preview. Preview again."));
    // S3 does not keep customer-provided keys, so the replacement could not be encrypted with the
    // same one.
    if (head->sse_customer_algorithm)
        return std::unexpected(io_error("Cannot safely sync an object encrypted with a customer-provided key"));

    // An S3 upload replaces an object's metadata as a whole, so settings that are not sent again
    // would be lost.
    s3::ObjectSettings settings;
    settings.content_type = head->content_type;
    settings.cache_control = head->cache_control;
    settings.content_disposition = head->content_disposition;
    settings.content_encoding = head->content_encoding;
    settings.content_language = head->content_language;
    settings.metadata = head->metadata;
    settings.website_redirect_location = head->website_redirect_location;
    settings.storage_class = head->storage_class;
    settings.server_side_encryption = head->server_side_encryption;
    settings.sse_kms_key_id = head->sse_kms_key_id;
    settings.bucket_key_enabled = head->bucket_key_enabled;
    settings.object_lock_mode = head->object_lock_mode;
    settings.object_lock_retain_until_date = head->object_lock_retain_until_date;
    settings.object_lock_legal_hold_status = head->object_lock_legal_hold_status;
    settings.expires = head->expires;

    // Separates a service that does not offer the feature from a real failure. The first leaves
    // the setting unset and goes on; the second stops, because the upload could otherwise drop
    // permissions or tags unnoticed.
    const auto unsupported = [](const s3::Error& error) {
        const auto kind = s3::classify_acl_error(s3::s3_error_message(error));
        return kind && kind->first == "unsupported";
    };
    // Passing the head's version keeps the ACL and tags on the object just checked, even if a
    // newer version is written in between.
    auto acl = client.get_object_acl(bucket, key, head->version_id, left());
    if (!acl) {
        if (timed_out(acl.error())) return std::unexpected(expired);
        if (!unsupported(acl.error()))
            return std::unexpected(io_error("Cannot preserve destination permissions: " +
                                            s3::s3_error_message(acl.error())));
    } else {
        auto grants = permission_headers(*acl);
        if (!grants) return std::unexpected(grants.error());
        // The outer value is the result and the inner one the optional grants; when that is empty,
        // settings.grants stays unset.
        if (*grants) settings.grants = **grants;
    }
    auto tags = client.get_object_tagging(bucket, key, head->version_id, left());
    if (!tags) {
        if (timed_out(tags.error())) return std::unexpected(expired);
        if (!unsupported(tags.error()))
            return std::unexpected(io_error("Cannot preserve destination tags: " +
                                            s3::s3_error_message(tags.error())));
    } else {
        settings.tagging = s3::encode_object_tags(tags->tags);
    }
    return settings;
}

}  // namespace transfer::sync
