#pragma once

#include <string>
#include <string_view>

// The folder names of a plan's staging and of its databases' dumps: the plan store and the dump runs both
// name folders this way, so the rule stands beside the plans rather than with the dumps.
namespace syncjobs::dumps {

// Letters and digits of any script, "-", "_" and "." kept, everything else "_"; no dot at either end; never empty.
[[nodiscard]] std::string file_stem(std::string_view name);

}  // namespace syncjobs::dumps
