#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/fd.hpp"

// Where a download goes, and the hidden temporary file it is written to
// before it is moved into place. An existing file is never replaced unless
// the caller asked for it.
namespace transfer::download {

class PendingDownload;

class DownloadDestination {
public:
    // Opens a folder to download into; the system's error is returned unchanged.
    [[nodiscard]] static AppResult<util::UniqueFd> open_root(const std::filesystem::path& folder);
    // A relative path of plain names under root ("a/b.txt"; no "/", ".", "..").
    [[nodiscard]] static AppResult<DownloadDestination> create(const util::UniqueFd& root,
                                                               const std::filesystem::path& relative, bool replace);
    [[nodiscard]] static AppResult<DownloadDestination> from_path(const std::filesystem::path& file, bool replace);

    // Refuses an existing target (a dangling link too) unless replacing; changes nothing.
    [[nodiscard]] AppResult<void> check() const;
    // Creates missing folders, refuses an existing target unless replacing, and
    // opens ".kel-data-{uuid}.part" beside it.
    [[nodiscard]] AppResult<PendingDownload> begin() const;

    [[nodiscard]] const std::vector<std::string>& components() const { return components_; }

private:
    DownloadDestination(util::UniqueFd root, std::vector<std::string> components, bool replace)
        : root_(std::move(root)), components_(std::move(components)), replace_(replace) {}

    util::UniqueFd root_;
    std::vector<std::string> components_;
    bool replace_;
};

class PendingDownload {
public:
    PendingDownload(PendingDownload&&) noexcept = default;
    PendingDownload& operator=(PendingDownload&&) noexcept = default;
    ~PendingDownload();

    [[nodiscard]] AppResult<void> write(std::string_view chunk);
    // Flushes, syncs to disk and closes the file. Blocking: call on the blocking pool.
    [[nodiscard]] AppResult<void> finish();
    // Moves the finished file to its final name (never over an existing one
    // unless replacing). On failure the temporary file is removed.
    [[nodiscard]] AppResult<void> commit() &&;

    [[nodiscard]] const std::string& temporary_name() const { return temporary_name_; }
    [[nodiscard]] const std::string& final_name() const { return final_name_; }

private:
    friend class DownloadDestination;
    PendingDownload(util::UniqueFd folder, util::UniqueFd file, std::string temporary_name, std::string final_name,
                    bool replace);
    AppResult<void> flush_buffer();
    void remove_temporary();

    util::UniqueFd folder_;
    util::UniqueFd file_;
    std::string temporary_name_;
    std::string final_name_;
    bool replace_ = false;
    bool committed_ = false;
    std::string buffer_;
};

}  // namespace transfer::download
