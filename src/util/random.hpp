#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// A random version 4 UUID in lower-case hyphenated form.
[[nodiscard]] std::string uuid_v4();
// Whether the text has the lower-case hyphenated form uuid_v4 gives.
[[nodiscard]] bool is_uuid(std::string_view text);

// n random ASCII letters and digits, for names of temporary files.
[[nodiscard]] std::string random_alnum(std::size_t n);

// Fills buffer with cryptographically strong random bytes.
void random_bytes(void* buffer, std::size_t size);

}  // namespace util
