#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

// Copies the data an earlier build left under its earlier identifier to the
// current one, once, before anything else starts. The old folder is never changed.
namespace legacy_data {

enum class Outcome { NothingDone, Copied, Failed };

struct Step {
    std::filesystem::path old_folder;
    std::filesystem::path new_folder;
    Outcome outcome = Outcome::NothingDone;
    std::error_code error;  // when Failed
};

struct Report {
    std::vector<Step> steps;
    // Logs every copied or failed step; steps that did nothing log nothing.
    void log() const;
};

struct MigrationResult {
    Outcome outcome;
    std::error_code error;
};

// Pairs of (old, new) folders for the current user, adjacent duplicates removed.
[[nodiscard]] std::vector<std::pair<std::filesystem::path, std::filesystem::path>> candidate_pairs();

[[nodiscard]] Report migrate();
[[nodiscard]] MigrationResult migrate_folder(const std::filesystem::path& old_folder,
                                             const std::filesystem::path& new_folder);
// Copies folders and regular files; skips "...Cache" folders, links and special files.
[[nodiscard]] std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace legacy_data
