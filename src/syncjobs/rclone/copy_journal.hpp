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

// The folders that the image runs of this installation copy as whole sets, each named from before its copy
// starts until it is verified or removed, in one journal for every plan: a set that another plan's run is
// copying, or that a cancel, a failure or a kill cut, is never taken for a good one, and a folder is
// copied into by one run only.
class SetJournal {
public:
    // destination names the place however a plan spells it; root is the place as this run reaches it;
    // is_set tells the sets of this plan's machines, the only ones it acts on (every other line is kept).
    // Lines noted under an earlier name of the place are this place's too.
    SetJournal(std::filesystem::path file, std::string destination, std::string root, std::string run_id,
               SetName is_set, std::vector<std::string> earlier_names = {});

    // The sets not yet verified or removed, of every run into the destination.
    [[nodiscard]] AppResult<std::vector<std::string>> unverified() const;
    // Those of runs no longer in progress: cut by a cancel, a failure or a kill.
    [[nodiscard]] std::vector<std::string> left(const std::function<bool(std::string_view)>& in_progress) const;
    // Notes the folder as this run's; false when a run has noted it already. A set that cannot be
    // noted must not be copied: a kill would leave it unaccounted for.
    [[nodiscard]] AppResult<bool> claim(const std::string& folder);
    // Once the folder is verified whole, or gone, whichever run noted it.
    void settle(const std::string& folder);
    // The sets that the journal of one plan, as an earlier version kept it, names, as sets of a run that
    // has ended; that journal then goes.
    [[nodiscard]] AppResult<void> fold_in(const std::filesystem::path& plan_journal, std::string_view destination_key);

private:
    struct Noted {
        std::string run_id;
        std::string folder;
    };
    // What a line notes at this destination.
    [[nodiscard]] std::optional<Noted> noted(std::string_view line) const;
    [[nodiscard]] AppResult<std::vector<std::string>> folders(const std::function<bool(const Noted&)>& which) const;
    [[nodiscard]] std::string line(std::string_view run_id, const std::string& folder) const;

    std::filesystem::path file_;
    std::string destination_;
    std::string root_;
    std::string run_id_;
    SetName is_set_;
    std::vector<std::string> earlier_names_;
};

// The text of one plan's journal as an earlier version kept it, and the folders below root that a text
// written for this destination names.
[[nodiscard]] std::string set_journal_text(std::string_view destination_key, const std::vector<std::string>& folders);
[[nodiscard]] std::vector<std::string> read_set_journal(std::string_view text, std::string_view destination_key,
                                                        std::string_view root, const SetName& is_set);

}  // namespace syncjobs::runner
