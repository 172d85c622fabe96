#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "syncjobs/runs/wiring.hpp"

// The backup engine's front door: the plan service opened and wired to every way a run copies.
namespace syncjobs {

// Opens the service, registers it, announces it and starts the scheduler; set_tray_plans
// then gets the plan list after every change.
void setup(Wiring& wiring, const std::filesystem::path& data_dir,
           std::function<void(std::vector<std::pair<std::string, std::string>>)> set_tray_plans = nullptr);

}  // namespace syncjobs
