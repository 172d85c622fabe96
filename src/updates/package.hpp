#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Installing a package on Linux: the self-contained install is one folder
// holding the executable, its helpers and a marker file; a package is that
// folder's content as a .tar.gz, unpacked beside it and swapped in by rename.
namespace updates::package {

// The file that marks a folder as a self-contained install the updater may replace.
inline constexpr std::string_view marker_name = "kel-data.install";

struct Limits {
    std::uint64_t max_bytes = 2ull * 1024 * 1024 * 1024;
    std::size_t max_entries = 20'000;
};

// Unpacks a .tar.gz into `into` (an empty folder): only folders, regular
// files and links that stay inside it; no absolute paths, no "..", nothing
// written through a link. The error is one sentence.
[[nodiscard]] std::expected<void, std::string> unpack(std::string_view archive, const std::filesystem::path& into,
                                                      const Limits& limits = {});

// Replaces the install folder with the package's content: unpacked beside
// it, checked to hold the executable and the marker, then swapped in by one
// rename; the old copy is removed afterwards.
[[nodiscard]] std::expected<void, std::string> replace_folder(std::string_view archive,
                                                              const std::filesystem::path& folder,
                                                              std::string_view executable_name);

// A restart asked for by the installer, carried out once the event loop has ended.
struct Restart {
    std::filesystem::path executable;
    std::vector<std::string> args;
};
void request_restart(Restart restart);
[[nodiscard]] std::optional<Restart> take_restart();
// Replaces this process with the restart's executable; returns only on failure, with its text.
[[nodiscard]] std::string exec(const Restart& restart);
// This process's own arguments, the program first.
[[nodiscard]] std::vector<std::string> own_arguments();

}  // namespace updates::package
