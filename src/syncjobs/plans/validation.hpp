#pragma once

#include <string_view>

// Checks of the plan editor's values that other parts share.
namespace syncjobs::model {

// A volume group and a logical volume, as in vg0/root.
[[nodiscard]] bool valid_volume(std::string_view text);
// An OpenStack identity address that the application credential's secret may be sent to: https, or
// plain http to this computer's own loopback only.
[[nodiscard]] bool secure_identity_address(std::string_view address);
// A snapshot size handed to lvcreate: digits and G or M (either case), greater than 0 and at most 1,000,000.
[[nodiscard]] bool snapshot_size(std::string_view value);

}  // namespace syncjobs::model
