#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "syncjobs/images/chunk_queue.hpp"
#include "syncjobs/plans/places.hpp"
#include "util/json.hpp"

// Server images: the rules every image packer shares (what virsh and lvs print,
// run folders on the server and at destinations, checksum lists, the local
// qcow2 packing task).
namespace syncjobs::images {

// One row of the machine list.
struct MachineInfo {
    std::string name;
    std::string detail;

    [[nodiscard]] json::Ordered to_json() const;
    friend bool operator==(const MachineInfo&, const MachineInfo&) = default;
};

// One disk of a libvirt machine as virsh lists it.
struct VmDisk {
    std::string kind;
    std::string target;
    std::string source;
    friend bool operator==(const VmDisk&, const VmDisk&) = default;
};

// The packed images of one machine, in a folder on the server or on this computer.
struct PackedSet {
    enum class Location : std::uint8_t { server, local };
    Location location = Location::server;
    std::string path;
    // The machine's folder at the destination.
    std::string folder;
    std::vector<std::string> notes;
    std::uint64_t bytes = 0;
};

[[nodiscard]] std::vector<MachineInfo> parse_vm_list(std::string_view output);
[[nodiscard]] std::vector<MachineInfo> parse_lvs(std::string_view output);
[[nodiscard]] std::vector<VmDisk> parse_disks(std::string_view output);
// The percentage of one progress line of `qemu-img convert -p`.
[[nodiscard]] std::optional<double> qemu_percent(std::string_view line);

// "%Y-%m-%dT%H%M%SZ" of a Unix time, in UTC.
[[nodiscard]] std::string stamp(std::int64_t seconds);
// The first count ASCII letters and digits of a run id.
[[nodiscard]] std::string short_id(std::string_view run_id, std::size_t count);
// The source's temporary folder without blanks around it and trailing "/".
[[nodiscard]] std::string temp_root(const model::ImageSource& source);
[[nodiscard]] std::string server_run_dir(const model::ImageSource& source, std::string_view run_id);
// A machine's folder at destinations: readable, and distinct for distinct machines.
[[nodiscard]] std::string folder_name(std::string_view machine);
// Why a machine entry cannot be placed in a server command; nothing when it can.
[[nodiscard]] std::optional<std::string> refuse_entry(std::string_view entry);

// Whether a folder name is the stamp of a run, as expiry reads them.
[[nodiscard]] bool is_run_stamp(std::string_view name);
// The run folders beyond the newest keep, oldest first.
[[nodiscard]] std::vector<std::string> expired_runs(const std::vector<std::string>& names, std::uint32_t keep);
// "SHA256SUMS" of every other file of the folder.
[[nodiscard]] AppResult<void> write_local_checksums(const std::filesystem::path& folder);

// Packs blocks pushed into its queue into a qcow2 file of the given disk size, on
// a thread of its own; its result is the file's length once the sender closes.
struct WriterTask {
    std::shared_ptr<ChunkQueue> queue;
    std::future<AppResult<std::uint64_t>> result;
};
[[nodiscard]] WriterTask spawn_writer(const std::filesystem::path& image, std::uint64_t size);

// OpenStack answers.
[[nodiscard]] std::string tokens_url(std::string_view identity);
[[nodiscard]] std::optional<std::string> catalog_endpoint(const json::Value& catalog, std::string_view type,
                                                          std::string_view region);
[[nodiscard]] AppError api_error(std::string_view context, long status, std::string_view body);
[[nodiscard]] bool looks_like_id(std::string_view entry);
[[nodiscard]] std::string regex_escape(std::string_view text);

}  // namespace syncjobs::images
