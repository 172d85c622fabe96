#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "util/fd.hpp"

// Packs a raw disk stream of known length into a compressed qcow2 (version 3)
// file in one forward pass: zero clusters are left out, the others deflated
// where that pays, and every table is written after the data.
namespace syncjobs::qcow2 {

inline constexpr std::uint64_t cluster_size = 65536;
// Readers refuse an L1 table above 32 MiB (4 Mi entries), and that many entries map 2 PiB.
inline constexpr std::uint64_t max_disk_size = std::uint64_t{1} << 51;

class Writer {
public:
    // Creates (or truncates) the file, owner-only; a size above max_disk_size is refused.
    [[nodiscard]] static AppResult<Writer> create(const std::filesystem::path& path, std::uint64_t size);

    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;

    // Appends the next bytes of the disk.
    [[nodiscard]] AppResult<void> write(std::string_view bytes);
    // Appends count zero bytes; whole zero clusters cost nothing.
    [[nodiscard]] AppResult<void> zeros(std::uint64_t count);
    // Writes the tables and the header; fails unless exactly the disk's size arrived.
    // Answers the file's length.
    [[nodiscard]] AppResult<std::uint64_t> finish() &&;

private:
    Writer(util::UniqueFd file, std::uint64_t size);

    AppResult<void> push_cluster();
    AppResult<void> flush_batch();
    AppResult<void> write_at(std::uint64_t offset, std::string_view bytes);
    void add_refcounts(std::uint64_t offset, std::uint64_t length);
    void map_cluster(std::uint64_t index, std::uint64_t entry);

    util::UniqueFd file_;
    std::uint64_t size_ = 0;
    std::uint64_t received_ = 0;
    std::string buffer_;
    std::vector<std::pair<std::uint64_t, std::string>> batch_;
    // L2 tables by L1 index, each 8,192 entries.
    std::map<std::uint64_t, std::vector<std::uint64_t>> l2_;
    std::vector<std::uint16_t> refcounts_;
    std::uint64_t next_offset_ = cluster_size;
    std::uint64_t next_index_ = 0;
};

// One cluster deflated (raw, 4 KiB window), or nothing when that saves too little to pay.
[[nodiscard]] std::optional<std::string> compress_cluster(std::string_view cluster);

}  // namespace syncjobs::qcow2
