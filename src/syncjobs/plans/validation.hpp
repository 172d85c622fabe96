#pragma once

#include <string_view>

// Checks of the plan editor's values that other parts share.
namespace syncjobs::model {

// A volume group and a logical volume, as in vg0/root.
[[nodiscard]] bool valid_volume(std::string_view text);

}  // namespace syncjobs::model
