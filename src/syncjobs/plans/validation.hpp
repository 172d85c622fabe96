#pragma once

#include <optional>
#include <string>
#include <string_view>

// Checks of the plan editor's values that other parts share.
namespace syncjobs::model {

// A volume group and a logical volume, as in vg0/root.
[[nodiscard]] bool valid_volume(std::string_view text);
// A snapshot size: a decimal number greater than 0 and at most 1,000,000, then G or M (either case).
[[nodiscard]] bool snapshot_size(std::string_view value);
// The same size as lvcreate is handed it: the number in plain digits and the unit; nothing for a text that is no size.
[[nodiscard]] std::optional<std::string> lvm_snapshot_size(std::string_view value);

}  // namespace syncjobs::model
