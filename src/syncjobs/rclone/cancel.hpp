#pragma once

#include "core/cancel.hpp"

namespace syncjobs::rclone {

// The cancel flag of one run: every engine of the run and its child processes watch the same one.
using Cancel = runtime::Cancel;

}  // namespace syncjobs::rclone
