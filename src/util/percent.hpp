#pragma once

#include <string>
#include <string_view>

namespace util {

// Every byte except ASCII letters, digits and "-_.~" becomes "%XX" (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace util
