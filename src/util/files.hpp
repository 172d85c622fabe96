#pragma once

namespace util {

// Moves the entry from (in the folder from_dir) to to (in to_dir) only where nothing is there yet, a link to
// nothing included: 0, or -1 with errno (EEXIST when the name is taken). File systems that refuse the kernel's
// flag get a way that is as safe: a new link for a file, a new empty folder that the move replaces for a folder.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace util
