#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace syncjobs {

// Whether the copy engine and the encrypted-backup engine can be used.
struct EngineStatus {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> error;
    bool encrypted_available = false;
    std::optional<std::string> encrypted_version;
    bool own_onedrive_app = false;
    bool own_google_app = false;
    // The owner-only file that keeps the plans' secrets when no system keychain does.
    std::optional<std::filesystem::path> secrets_file;

    [[nodiscard]] json::Ordered to_json() const;
};

struct ProbeLimits {
    std::chrono::steady_clock::duration copy_engine = std::chrono::seconds(30);
    std::chrono::steady_clock::duration encrypted_engine = std::chrono::seconds(20);
};

// Asks both engines for their version, one after the other (blocking).
[[nodiscard]] EngineStatus engine_status(const std::filesystem::path& data_dir, const ProbeLimits& limits = {});

}  // namespace syncjobs
