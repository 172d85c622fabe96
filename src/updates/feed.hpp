#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updates/minisign.hpp"

namespace s3::http {
class Transport;
}

// The signed update feed: one JSON manifest over HTTPS naming, per feed
// target, a package and its minisign signature.
namespace updates::feed {

// Where the feed lives and the key its packages are signed with.
struct Config {
    std::string endpoint;
    std::string public_key;
};

// The application configuration's feed and key; KEL_UPDATE_ENDPOINT and
// KEL_UPDATE_PUBKEY, when set, take the place of the built-in values.
[[nodiscard]] Config configured();

// The newer version a feed offers for one feed target.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

struct CheckFailure {
    // The manifest lists platforms, but none for this feed target.
    bool no_target = false;
    std::string text;
};

// Semantic-version precedence: negative, zero or positive; nothing when either is not a version.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a manifest: nothing when its version is not newer than `current`.
[[nodiscard]] std::expected<std::optional<Release>, CheckFailure> parse_manifest(std::string_view body,
                                                                                 std::string_view target,
                                                                                 std::string_view current);

// The file a package address names: the last segment of its path.
[[nodiscard]] std::string package_file(std::string_view url);

// A signature's trusted comment binds it to one package: its fields, apart by
// tabs or spaces, must include "file:" with this file and "version:" with this
// version ("timestamp:1700000000\tfile:kel-data-9.0.0.tar.gz\tversion:9.0.0").
[[nodiscard]] std::expected<void, std::string> check_signed_for(std::string_view comment, std::string_view file,
                                                                std::string_view version);

using Cancel = std::shared_ptr<const std::atomic<bool>>;
// Bytes in this chunk, and the whole length when the server sent one.
using OnChunk = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// The updater for one feed target.
class Updater {
public:
    // Fails with a sentence when the feed address is not HTTPS or the key is unreadable.
    [[nodiscard]] static std::expected<Updater, std::string> build(Config config, std::string target,
                                                                   std::string current_version);

    [[nodiscard]] std::expected<std::optional<Release>, CheckFailure> check(const Cancel& cancel) const;
    // The whole package, only once its signature verified against the configured key.
    [[nodiscard]] std::expected<std::shared_ptr<const std::string>, std::string> download(const Release& release,
                                                                                          const OnChunk& on_chunk,
                                                                                          const Cancel& cancel) const;

private:
    Updater(Config config, std::string target, std::string current_version, minisign::PublicKey key);

    Config config_;
    std::string target_;
    std::string current_version_;
    minisign::PublicKey key_;
    std::shared_ptr<s3::http::Transport> transport_;
};

}  // namespace updates::feed
