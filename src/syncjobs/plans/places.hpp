/*
 * Defines the values that say where a plan reads and writes, and how their enums are spelled in
 * JSON. Place and Source each wrap a variant, and their kind is not stored but taken from the
 * position of the held alternative. The order of the variant, its enum and its name table
 * therefore has to agree, and a change to one needs the same change in the others. A place can be
 * turned into a source with Source::of, and back with place() when the source is a folder.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "syncjobs/plans/wire.hpp"

// Where plans read and write (a folder on this computer, on a saved
// connection, or in a bucket) and what a plan backs up.
namespace syncjobs::model {

// Place::contains ignores letter case in this path, while the defaulted equality does not.
struct LocalFolder {
    std::string path;
    friend bool operator==(const LocalFolder&, const LocalFolder&) = default;
};

struct ConnectionFolder {
    // Part of the identity: equal paths on two connections are different folders.
    std::string connection_id;
    std::string path;
    friend bool operator==(const ConnectionFolder&, const ConnectionFolder&) = default;
};

// A folder (key prefix) in a bucket of a storage profile.
struct KelPlace {
    std::string profile_id;
    std::string bucket;
    // Empty means the whole bucket. A trailing slash makes no difference to Place::contains, but
    // it does to operator==.
    std::string prefix;

    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<KelPlace> from_json(const json::Value& value);
    friend bool operator==(const KelPlace&, const KelPlace&) = default;
};

// Must list the kinds in the order of the variant in Place, because kind() casts the index: a
// KelPlace has index 2, which is storage.
enum class PlaceKind : std::uint8_t { local, connection, storage };

struct Place {
    // A default-made Place holds a LocalFolder with an empty path.
    std::variant<LocalFolder, ConnectionFolder, KelPlace> where;

    [[nodiscard]] PlaceKind kind() const { return static_cast<PlaceKind>(where.index()); }
    // Whether inner is this folder or lies inside it.
    [[nodiscard]] bool contains(const Place& inner) const;

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Place> from_json(const json::Value& value);
    friend bool operator==(const Place&, const Place&) = default;
};

// Saved by name and not by number, so the order may change as long as the matching Names table
// changes with it.
enum class DatabaseEngine : std::uint8_t { postgres, mysql, sqlserver, mongodb };
enum class TlsMode : std::uint8_t { off, prefer, require, verify };
enum class ImagePlatform : std::uint8_t { kvm, openstack, lvm, collector };

// The initial values double as the defaults for fields missing from the JSON; changing one changes
// how saved plans without that field are read.
struct DatabaseSource {
    DatabaseEngine engine = DatabaseEngine::postgres;
    std::string host;
    // Always replaced when loading, since the port is a required field.
    std::uint16_t port = 0;
    std::string user;
    TlsMode tls = TlsMode::prefer;
    std::vector<std::string> databases;
    bool windows_auth = false;
    std::string server_folder;
    std::string local_folder;
    std::string auth_database;

    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<DatabaseSource> from_json(const json::Value& value);
    friend bool operator==(const DatabaseSource&, const DatabaseSource&) = default;
};

// One type serves all platforms, so fields that a platform does not use simply stay empty or
// false.
struct ImageSource {
    ImagePlatform platform = ImagePlatform::kvm;
    // May be empty, in which case Source::connection_ids returns nothing.
    std::string connection_id;
    std::vector<std::string> machines;
    std::string temp_dir;
    bool sudo = false;
    std::string snapshot_size;
    std::string auth_url;
    std::string credential_id;
    std::string region;
    bool tls_insecure = false;
    std::string collector_id;
    std::vector<std::string> exclude;

    void write_fields(json::Ordered& out) const;
    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<ImageSource> from_json(const json::Value& value);
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

// Follows the order of the variant in Source. The first three match PlaceKind in order and in
// name, so a folder is tagged alike as a place and as a source.
enum class SourceKind : std::uint8_t { local, connection, storage, database, image };

struct Source {
    // Append new alternatives together with their enumerator and name; inserting one in the middle
    // shifts the kind of all that follow.
    std::variant<LocalFolder, ConnectionFolder, KelPlace, DatabaseSource, ImageSource> what;

    [[nodiscard]] SourceKind kind() const { return static_cast<SourceKind>(what.index()); }
    // The folder a local, connection or storage source reads; nothing for the others.
    [[nodiscard]] std::optional<Place> place() const;
    // The saved connections the source uses (at most one).
    [[nodiscard]] std::vector<std::string> connection_ids() const;
    // A source of the same kind as the place.
    [[nodiscard]] static Source of(const Place& place);

    [[nodiscard]] json::Ordered to_json() const;
    [[nodiscard]] static json::Result<Source> from_json(const json::Value& value);
    friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace syncjobs::model

namespace syncjobs::wire {
// These strings are what saved plans contain, so renaming one makes existing plans unreadable.
// Specializations must be declared before code that uses them, which is why they sit in the same
// header as the enums.
template <>
struct Names<model::PlaceKind> {
    static constexpr std::array<std::string_view, 3> names{"local", "connection", "storage"};
};
template <>
struct Names<model::SourceKind> {
    static constexpr std::array<std::string_view, 5> names{"local", "connection", "storage", "database", "image"};
};
template <>
struct Names<model::DatabaseEngine> {
    // One name per enumerator, in the order of DatabaseEngine; the array size does not check
    // itself against the enum.
    static constexpr std::array<std::string_view, 4> names{"postgres", "mysql", "sqlserver", "mongodb"};
};
template <>
struct Names<model::TlsMode> {
    static constexpr std::array<std::string_view, 4> names{"off", "prefer", "require", "verify"};
};
template <>
struct Names<model::ImagePlatform> {
    static constexpr std::array<std::string_view, 4> names{"kvm", "openstack", "lvm", "collector"};
};
}  // namespace syncjobs::wire
