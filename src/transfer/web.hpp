#pragma once

#include <string_view>

#include "error.hpp"
#include "util/url.hpp"

namespace transfer::web {

// An absolute http or https address typed by a user, without embedded credentials.
[[nodiscard]] AppResult<util::url::Url> parse_url(std::string_view text);

}  // namespace transfer::web
