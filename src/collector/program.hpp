#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "s3/http.hpp"

// The collector program handed to a server: a local copy as it is, else the
// release folder's copy, checked against its published checksum list and cached.
namespace syncjobs::collector {

inline constexpr std::uint64_t max_program_bytes = 512ull << 20;

// The whole body of one https GET, or the reason it failed (one text).
[[nodiscard]] std::expected<std::string, std::string> download(s3::http::Transport& transport, const std::string& address,
                                                               std::uint64_t cap = max_program_bytes);

// An https-only client with the download's limits; SSL_CERT_FILE names another trust store.
[[nodiscard]] std::shared_ptr<s3::http::Transport> download_transport();

struct ProgramPlaces {
    std::filesystem::path cache;                       // the data folder's "collector"
    std::optional<std::filesystem::path> resources;     // the resource folder's "collector"
    std::optional<std::string> release;                 // the release folder, ending in "/"
};

[[nodiscard]] AppResult<std::string> program_bytes(const ProgramPlaces& places, std::string_view arch,
                                                   s3::http::Transport& transport);

}  // namespace syncjobs::collector
