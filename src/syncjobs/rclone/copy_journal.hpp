#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/rclone/guard.hpp"
#include "util/fd.hpp"

// rclone writes a file into a folder (local, SFTP, SMB, WebDAV, FTPS) under its real name as the bytes
// arrive, so a cancelled or killed copy leaves a cut file there. The journal of the copy, kept in the data
// folder as it goes, lets the run itself or the next one remove those before anything is compared or archived.
namespace syncjobs::runner {

class Runner;

// One copy's journal: the destination, its archive folder, every planned file, then each file rclone finished.
class CopyJournal {
public:
    // Writes the start of the journal, replacing an older one.
    [[nodiscard]] static AppResult<CopyJournal> begin(std::filesystem::path file, std::string_view destination_key,
                                                      std::optional<std::string> archive, const guard::Plan& plan,
                                                      const guard::Listing& destination);
    // A failed write only costs that file one more copy next run.
    void finished(std::string_view path);

private:
    CopyJournal(std::filesystem::path file, util::UniqueFd fd) : file_(std::move(file)), fd_(std::move(fd)) {}

    std::filesystem::path file_;
    util::UniqueFd fd_;
};

// What a journal says about its copy.
struct JournalContents {
    std::string destination_key;
    std::optional<std::string> archive;
    // Not at the destination before the copy: whatever has the name now came from the copy.
    std::vector<std::string> new_files;
    // At the destination before: cut only when the copy already moved the old version into the archive.
    std::vector<std::string> replaced_files;
};

// Nothing for a journal without its first line; a last line cut by a kill is skipped.
[[nodiscard]] std::optional<JournalContents> read_journal(std::string_view text);

// Removes the files that the journal's copy may have left cut under their real names, then the journal.
// A missing journal is nothing to do; one written for another destination is dropped.
[[nodiscard]] AppResult<void> repair_interrupted_copy(Runner& runner, const std::filesystem::path& file,
                                                      std::string_view destination, std::string_view destination_key,
                                                      std::optional<std::chrono::steady_clock::duration> limit);

// Whether "{machine folder}/{run folder}" below the destination is a set the plan's runs copy there.
using SetName = std::function<bool(std::string_view machine_folder, std::string_view run_folder)>;

// The folders a run copies as whole sets (image runs), each named from before its copy starts until it is
// verified or removed: a set cut by a cancel, a failure or a kill is never taken for a good one later.
class SetJournal {
public:
    // Reads what an earlier run left in the file; a journal of another destination names nothing.
    SetJournal(std::filesystem::path file, std::string destination_key, std::string root, const SetName& is_set);

    // The folders not yet verified or removed, an earlier run's among them.
    [[nodiscard]] const std::vector<std::string>& unverified() const { return folders_; }
    // A set that cannot be noted must not be copied: a kill would leave it unaccounted for.
    [[nodiscard]] AppResult<void> add(const std::string& folder);
    // Once the folder is verified whole, or gone.
    void settle(const std::string& folder);

private:
    [[nodiscard]] AppResult<void> save() const;

    std::filesystem::path file_;
    std::string key_;
    std::vector<std::string> folders_;
};

// The journal's text, and the sets below root that a text written for this destination names.
[[nodiscard]] std::string set_journal_text(std::string_view destination_key, const std::vector<std::string>& folders);
[[nodiscard]] std::vector<std::string> read_set_journal(std::string_view text, std::string_view destination_key,
                                                        std::string_view root, const SetName& is_set);

}  // namespace syncjobs::runner
