#pragma once

#include <string>
#include <vector>

#include "syncjobs/images/host_record.hpp"
#include "syncjobs/images/image_hosts.hpp"

// What interrupted runs of this installation made outside the plan's temporary folder (the folder was edited
// since, or the entry is of another plan, maybe deleted since): no run of this plan acts on it, so the run says
// it is left on the server and what clears it.
namespace syncjobs::images {

// Whether the entry names what its run would have made in the temporary folder it lies in.
[[nodiscard]] bool made_elsewhere(const Made& made, const model::ImageSource& source, const std::vector<VmDisk>& below);
// The run's sentence for such an entry: that it is left on the server, and what clears it.
[[nodiscard]] std::string left_elsewhere(const Made& made);
// For an entry the run leaves alone: named in the run's message where it is made elsewhere, is still there and no
// plan of this server clears it (noted: the record's entries of its kind); struck once it is gone.
void name_if_left_elsewhere(HostRun& run, const Made& made, const std::vector<Made>& noted,
                            const std::vector<VmDisk>& below);

}  // namespace syncjobs::images
