#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "util/fd.hpp"

namespace util {

// Holds "<file>.lock" exclusively while it lives, for a state file that several runs read, change and
// write whole. The lock has a file of its own because each write replaces the state file; it is opened
// without blocking, so a FIFO put in its place cannot hang the run.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file) {
        const auto lock = file.string() + ".lock";
        fd_ = UniqueFd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd_) ::flock(fd_.get(), LOCK_EX);
    }

private:
    UniqueFd fd_;
};

}  // namespace util
