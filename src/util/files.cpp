#include "util/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace util {

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    struct stat entry {};
    if (::fstatat(from_dir, from, &entry, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(entry.st_mode)) {
        if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
        ::unlinkat(from_dir, from, 0);
        return 0;
    }
    // Only an empty folder is replaced by a move, and only the one made here is empty and ours.
    if (::mkdirat(to_dir, to, 0700) != 0) return -1;
    if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
    const int failure = errno;
    ::unlinkat(to_dir, to, AT_REMOVEDIR);
    errno = failure;
    return -1;
}

}  // namespace util
