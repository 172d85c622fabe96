/*
 * Copies each old data folder to its new name through a temporary sibling and keeps the outcomes
 * for later. migrate walks the pairs from candidate_pairs and calls migrate_folder on each; that
 * checks whether there is anything to do, lets copy_tree fill the temporary folder and renames it
 * into place. Errors come back as codes in the Report, because migrate runs before logging is set
 * up; open_state calls Report::log once it is.
 */
#include "app/legacy_data.hpp"

#include "core/error.hpp"

#include "core/app_config.hpp"
#include "credentials/data_dir.hpp"
#include "core/logging.hpp"
#include "shell/paths.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace legacy_data {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "kel_data_lib::legacy_data";

// Matches the end of the name, case included: Cache and GPUCache count, cache and CacheStorage do
// not. A name that is not valid UTF-8 is treated as ordinary data and copied.
bool is_cache_folder(const fs::path& name) {
    const std::string text = name.string();
    return text.size() >= 5 && util::is_valid_utf8(text) && text.ends_with("Cache");
}

}  // namespace

std::vector<std::pair<fs::path, fs::path>> candidate_pairs() {
    std::vector<fs::path> roots;
    // Compares with the last root only, so A, A, B gives A, B, while A, B, A keeps all three. A
    // root seen again after a successful copy does nothing, as the new folder then exists.
    for (const auto& root : {shell::paths::data_home(), shell::paths::config_home(), shell::paths::website_data_root()})
        if (root && (roots.empty() || roots.back() != *root)) roots.push_back(*root);
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto& root : roots)
        pairs.emplace_back(root / app_config::earlier_identifier, root / app_config::identifier);
    return pairs;
}

Report migrate() {
    Report report;
    // A portable setup gives an empty report, so nothing is logged either.
    if (credentials::is_portable()) return report;
    for (auto& [old_folder, new_folder] : candidate_pairs()) {
        const auto result = migrate_folder(old_folder, new_folder);
        report.steps.push_back(Step{old_folder, new_folder, result.outcome, result.error});
    }
    return report;
}

MigrationResult migrate_folder(const fs::path& old_folder, const fs::path& new_folder) {
    std::error_code error;
    if (!fs::is_directory(old_folder, error)) return {Outcome::NothingDone, {}};
    // symlink_status does not follow links, so even a dangling link at the new path counts as
    // taken and is left alone.
    if (fs::symlink_status(new_folder, error).type() != fs::file_type::not_found) return {Outcome::NothingDone, {}};
    const auto parent = new_folder.parent_path();
    if (parent.empty()) return {Outcome::Failed, std::make_error_code(std::errc::no_such_file_or_directory)};
    fs::create_directories(parent, error);
    if (error) return {Outcome::Failed, error};

    // Placed in the same parent so that the rename below stays on one file system and the new name
    // appears in one step.
    const auto temporary = parent / (".migrating-" + util::random_alnum(6));
    if (auto copy_error = copy_tree(old_folder, temporary)) {
        fs::remove_all(temporary, error);
        return {Outcome::Failed, copy_error};
    }
    fs::rename(temporary, new_folder, error);
    if (error) {
        // A second code, so that cleaning up does not overwrite the rename error returned below.
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        return {Outcome::Failed, error};
    }
    return {Outcome::Copied, {}};
}

std::error_code copy_tree(const fs::path& source, const fs::path& target_folder) {
    std::error_code error;
    fs::create_directories(target_folder, error);
    if (error) return error;
    // Error-code forms only: a failed copy is reported, it never stops the start.
    fs::directory_iterator entries(source, error);
    if (error) return error;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return error;
        const fs::directory_entry& entry = *entries;
        const auto name = entry.path().filename();
        const auto type = entry.symlink_status(error).type();
        if (error) return error;
        if (type == fs::file_type::directory) {
            if (is_cache_folder(name)) continue;
            if (auto nested = copy_tree(entry.path(), target_folder / name)) return nested;
        } else if (type == fs::file_type::regular) {
            fs::copy_file(entry.path(), target_folder / name, fs::copy_options::overwrite_existing, error);
            if (error) return error;
            const auto status = fs::status(entry.path(), error);
            if (error) return error;
            fs::permissions(target_folder / name, status.permissions(), error);
            if (error) return error;
        }
    }
    return {};
}

void Report::log() const {
    for (const auto& step : steps) {
        if (step.outcome == Outcome::Failed)
            logging::warn(target, "Could not copy data from {} to {}: {}", step.old_folder.string(),
                          step.new_folder.string(), system_message(step.error));
        else if (step.outcome == Outcome::Copied)
            logging::info(target, "Copied data from {} to {}", step.old_folder.string(), step.new_folder.string());
    }
}

}  // namespace legacy_data
