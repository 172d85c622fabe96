/*
 * Carries the folder permissions of a local source over to its copy. folders_of turns a file
 * listing into the folders above the files; match merges such paths into a tree and walks source
 * and destination in step, opening each folder relative to its parent's descriptor. A folder that
 * cannot be opened on both sides is skipped with all below it.
 */
#include "syncjobs/rclone/folder_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "core/logging.hpp"
#include "util/fd.hpp"

namespace syncjobs::folder_modes {

namespace {

constexpr std::string_view log_target = "kel_data_lib::syncjobs";

struct Node {
    std::map<std::string, Node> children;
};

struct Walk {
    uid_t me = ::geteuid();
    std::size_t failed = 0;
    std::string first_failure;
};

util::UniqueFd open_folder(int parent, const std::string& name, int access) {
    return util::UniqueFd(::openat(parent, name.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void walk(Walk& state, int source, int destination, const Node& node, const std::string& path) {
    for (const auto& [name, child] : node.children) {
        const std::string below = path.empty() ? name : path + "/" + name;
        // A link on either side is not followed: only the folder itself is ever changed.
        const util::UniqueFd from = open_folder(source, name, O_PATH);
        // fchmod does not work on an O_PATH descriptor, so the destination is opened for reading;
        // the source is only examined and passed through.
        const util::UniqueFd to = open_folder(destination, name, O_RDONLY);
        struct stat source_stat {};
        struct stat own {};
        if (!from || !to || ::fstat(from.get(), &source_stat) != 0 || ::fstat(to.get(), &own) != 0) continue;
        if (own.st_uid == state.me) {
            // With 02700 here and 0755 at the source this gives 02000 | 0055 | 0700 = 02755. The
            // source's owner and special bits are not taken over.
            const mode_t wanted = (own.st_mode & 07000) | (source_stat.st_mode & 0077) | 0700;
            if ((own.st_mode & 07777) != wanted && ::fchmod(to.get(), wanted) != 0 && state.failed++ == 0)
                state.first_failure = below + ": " + std::strerror(errno);
        }
        // Goes on below a folder of another user too, as folders inside it may belong to this one.
        walk(state, from.get(), to.get(), child, below);
    }
}

}  // namespace

std::vector<std::string> folders_of(const guard::Listing& listing) {
    std::set<std::string> folders;
    for (const auto& [path, size] : listing.files) {
        // "a/b/c.txt" yields "a/b", then "a". A folder already in the set had its parents added
        // with it, so the climb can stop there.
        for (auto end = path.rfind('/'); end != std::string::npos && end != 0; end = path.rfind('/', end - 1)) {
            if (!folders.insert(path.substr(0, end)).second) break;
        }
    }
    return {folders.begin(), folders.end()};
}

void match(const std::filesystem::path& source, const std::filesystem::path& destination,
           const std::vector<std::string>& folders) {
    Node root;
    for (const auto& folder : folders) {
        Node* node = &root;
        for (std::string_view rest = folder; !rest.empty();) {
            const std::string_view part = rest.substr(0, rest.find('/'));
            // Drops the part and its slash; the last part has no slash, hence the minimum. For
            // "a/b" this removes 2 characters, then 1.
            rest.remove_prefix(std::min(rest.size(), part.size() + 1));
            if (part.empty() || part == "." || part == "..") break;
            node = &node->children[std::string(part)];
        }
    }
    if (root.children.empty()) return;
    const util::UniqueFd from(::open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const util::UniqueFd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from || !to) {
        logging::warn(log_target, "Could not set the folder permissions in {}: {}", destination.string(),
                      std::strerror(errno));
        return;
    }
    Walk state;
    walk(state, from.get(), to.get(), root, "");
    if (state.failed != 0)
        logging::warn(log_target, "Could not set the permissions of {} folder(s) in {}, first {}", state.failed,
                      destination.string(), state.first_failure);
}

}  // namespace syncjobs::folder_modes
