#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/plans/connection.hpp"

// What this installation makes on image hosts (run folders, LVM snapshots, the overlays of live
// machines), written down in the data folder before it is made and struck once it is gone: after a
// kill, a later run removes exactly these and nothing that merely looks like them.
namespace syncjobs::images {

struct Made {
    enum class Kind { folder, snapshot, overlay };
    Kind kind = Kind::folder;
    std::string run_id;
    // A folder or overlay path; "group/name" for a snapshot.
    std::string path;
    // The machine (or "group/volume") it belongs to, and for an overlay the disk that runs on it
    // (none once it is merged back and only the file is left).
    std::string machine{};
    std::string disk{};

    friend bool operator==(const Made&, const Made&) = default;
};

class HostRecord {
public:
    // server names the host (by its pinned host key); entries of other servers are kept but never
    // answered. Entries noted under an earlier name of the same host (its "host:port") are answered too.
    HostRecord(std::filesystem::path file, std::string server, std::vector<std::string> earlier_names = {})
        : file_(std::move(file)), server_(std::move(server)), earlier_names_(std::move(earlier_names)) {}

    // Before the thing is made: what cannot be noted must not be made.
    [[nodiscard]] AppResult<void> note(const Made& made) const;
    // Once it is gone, or known never to have been made.
    void strike(const Made& made) const;
    // The same thing in a new state (an overlay that no disk runs on any more): noted before the old goes.
    [[nodiscard]] AppResult<void> replace(const Made& old, const Made& now) const;
    // What runs that are no longer in progress made on this server and did not strike.
    [[nodiscard]] std::vector<Made> left(const std::function<bool(std::string_view)>& in_progress) const;
    [[nodiscard]] const std::string& server() const { return server_; }

private:
    [[nodiscard]] std::vector<std::string> names() const;

    std::filesystem::path file_;
    std::string server_;
    std::vector<std::string> earlier_names_;
};

// The names the record knows the server of a connection by: its pinned host key, which new entries are noted
// under, then every other key the connection recorded (one saved with fewer keys noted under another), then its
// address as typed, which an earlier version noted under. Without a recorded key, the address alone.
[[nodiscard]] std::vector<std::string> server_names(const model::Connection& connection);
[[nodiscard]] HostRecord host_record(std::filesystem::path file, const model::Connection& connection);

// The record's lines, and the entries of one server, under any of its names, that a text holds
// (damaged lines skipped).
[[nodiscard]] std::string host_record_line(std::string_view server, const Made& made);
[[nodiscard]] std::vector<Made> read_host_record(std::string_view text, const std::vector<std::string>& servers);
// The record's text; a missing record is empty. A FIFO, folder or device in its place is refused, never
// waited on, and so is a record beyond any size this program writes.
[[nodiscard]] AppResult<std::string> read_host_record_file(const std::filesystem::path& file);

}  // namespace syncjobs::images
