/*
 * Saves and loads the places and sources of plans as JSON, and decides whether one folder lies
 * inside another. A Place or Source becomes one flat object: a "kind" tag plus the fields of
 * whichever alternative it holds. Loading reads the tag first and hands the same object to the
 * reader for that kind, whose result is then wrapped back into the union. For the larger types one
 * field table serves both directions, so the written and the read names cannot drift apart.
 */
#include "syncjobs/plans/places.hpp"

#include "syncjobs/plans/text_rules.hpp"

namespace syncjobs::model {

namespace {

// These overloads let std::visit write any alternative of Place or Source; a new alternative needs
// an overload here or a write_fields member.
void write(json::Ordered& out, const LocalFolder& folder) { out["path"] = folder.path; }
void write(json::Ordered& out, const ConnectionFolder& folder) {
    out["connection_id"] = folder.connection_id;
    out["path"] = folder.path;
}
// The constraint limits this template to types with write_fields, so the two plain folder types
// keep using their own overloads.
template <class T>
    requires requires(const T& value, json::Ordered& out) { value.write_fields(out); }
void write(json::Ordered& out, const T& value) {
    value.write_fields(out);
}

json::Result<LocalFolder> read_local(const json::Value& value) {
    LocalFolder out;
    wire::Reader reader(value);
    reader.required("path", out.path);
    return reader.finish(std::move(out));
}

json::Result<ConnectionFolder> read_connection(const json::Value& value) {
    ConnectionFolder out;
    wire::Reader reader(value);
    // A missing path reads as empty, which folder_contains treats as the top folder of the
    // connection.
    reader.required("connection_id", out.connection_id).or_default("path", out.path);
    return reader.finish(std::move(out));
}

// Both "/" and "\" separate folders.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Makes "photos/" and "photos" equal. A path of separators alone, such as "/", becomes empty and
// so stands for the root.
std::string_view without_trailing_separators(std::string_view text) {
    while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
    return text;
}

// Only "/" is removed here; a leading backslash stays part of the path.
std::string_view without_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

// Compares whole folder names, not just leading characters. With outer "photos", inner
// "photos/2024" has a separator at index 6 and is inside, while "photos-old" has "-" there and is
// not.
bool folder_contains(std::string_view outer, std::string_view inner) {
    outer = without_trailing_separators(outer);
    inner = without_trailing_separators(inner);
    // Equal folders count as contained, and an empty outer path contains everything.
    if (outer == inner || outer.empty()) return true;
    // The length test also guarantees that the index used in the next statement lies within inner.
    if (inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
    return is_separator(inner[outer.size()]);
}

// A variant's reading result as the union that holds it.
template <class Union>
auto as = [](auto result) -> json::Result<Union> {
    // The error goes on unchanged, so the caller sees which field the variant's reader objected
    // to.
    if (!result) return std::unexpected(result.error());
    return Union{std::move(*result)};
};

// Holds the JSON names and the members they map to. Renaming a string here makes values saved
// under the old name unreadable or silently defaulted.
constexpr auto kel_place_fields = std::tuple{
    wire::required("profile_id", &KelPlace::profile_id),
    wire::required("bucket", &KelPlace::bucket),
    wire::or_default("prefix", &KelPlace::prefix)};

// Only the engine, host and port must be present; a field missing from the rest keeps the default
// declared in the struct.
constexpr auto database_source_fields = std::tuple{
    wire::required("engine", &DatabaseSource::engine),
    wire::required("host", &DatabaseSource::host),
    wire::required("port", &DatabaseSource::port),
    wire::or_default("user", &DatabaseSource::user),
    wire::or_default("tls", &DatabaseSource::tls),
    wire::or_default("databases", &DatabaseSource::databases),
    wire::or_default("windows_auth", &DatabaseSource::windows_auth),
    wire::or_default("server_folder", &DatabaseSource::server_folder),
    wire::or_default("local_folder", &DatabaseSource::local_folder),
    wire::or_default("auth_database", &DatabaseSource::auth_database)};

// Only the platform is required, because which other fields matter depends on it.
constexpr auto image_source_fields = std::tuple{
    wire::required("platform", &ImageSource::platform),
    wire::or_default("connection_id", &ImageSource::connection_id),
    wire::or_default("machines", &ImageSource::machines),
    wire::or_default("temp_dir", &ImageSource::temp_dir),
    wire::or_default("sudo", &ImageSource::sudo),
    wire::or_default("snapshot_size", &ImageSource::snapshot_size),
    wire::or_default("auth_url", &ImageSource::auth_url),
    wire::or_default("credential_id", &ImageSource::credential_id),
    wire::or_default("region", &ImageSource::region),
    wire::or_default("tls_insecure", &ImageSource::tls_insecure),
    wire::or_default("collector_id", &ImageSource::collector_id),
    wire::or_default("exclude", &ImageSource::exclude)};

}  // namespace

// Adds the fields to an object that already has content, such as the "kind" tag, whereas to_json
// returns an object of its own.
void KelPlace::write_fields(json::Ordered& out) const { wire::write_into(out, *this, kel_place_fields); }

json::Ordered KelPlace::to_json() const { return wire::write(*this, kel_place_fields); }

json::Result<KelPlace> KelPlace::from_json(const json::Value& value) {
    return wire::read<KelPlace>(value, "struct KelPlace", kel_place_fields);
}

bool Place::contains(const Place& inner) const {
    // Folders of different kinds are never compared. This check also makes the std::get calls
    // below valid, since both variants then hold the same alternative.
    if (kind() != inner.kind()) return false;
    if (const auto* local = std::get_if<LocalFolder>(&where)) {
        const auto& other = std::get<LocalFolder>(inner.where);
        // Letter case is ignored for folders on this computer, so "C:\Data" contains
        // "c:\data\mail". Connection paths and bucket prefixes below are compared with their case.
        return folder_contains(text::lower(local->path), text::lower(other.path));
    }
    if (const auto* connection = std::get_if<ConnectionFolder>(&where)) {
        const auto& other = std::get<ConnectionFolder>(inner.where);
        if (connection->connection_id != other.connection_id) return false;
        // "/data" and "data" count as the same folder on a connection.
        return folder_contains(without_leading_slashes(connection->path), without_leading_slashes(other.path));
    }
    const auto& storage = std::get<KelPlace>(where);
    const auto& other = std::get<KelPlace>(inner.where);
    // A prefix has meaning only within its own bucket and profile, so either difference rules out
    // containment.
    if (storage.profile_id != other.profile_id || storage.bucket != other.bucket) return false;
    // An empty prefix is the whole bucket and contains every other prefix in it.
    return folder_contains(storage.prefix, other.prefix);
}

json::Ordered Place::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = wire::name(kind());
    // The fields go into the same object as the tag, not into a nested one, which is what
    // from_json expects.
    std::visit([&out](const auto& folder) { write(out, folder); }, where);
    return out;
}

json::Result<Place> Place::from_json(const json::Value& value) {
    auto kind = wire::read_tag<PlaceKind>(value, "kind", "internally tagged enum Place");
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case PlaceKind::local: return as<Place>(read_local(value));
        case PlaceKind::connection: return as<Place>(read_connection(value));
        // Storage leaves the switch, so the function ends in a return on every path and the
        // compiler can still warn about an enumerator without a case.
        case PlaceKind::storage: break;
    }
    return as<Place>(KelPlace::from_json(value));
}

void DatabaseSource::write_fields(json::Ordered& out) const { wire::write_into(out, *this, database_source_fields); }

json::Ordered DatabaseSource::to_json() const { return wire::write(*this, database_source_fields); }

json::Result<DatabaseSource> DatabaseSource::from_json(const json::Value& value) {
    return wire::read<DatabaseSource>(value, "struct DatabaseSource", database_source_fields);
}

void ImageSource::write_fields(json::Ordered& out) const { wire::write_into(out, *this, image_source_fields); }

json::Ordered ImageSource::to_json() const { return wire::write(*this, image_source_fields); }

json::Result<ImageSource> ImageSource::from_json(const json::Value& value) {
    return wire::read<ImageSource>(value, "struct ImageSource", image_source_fields);
}

// Databases and machine images have no folder to compare, so callers must handle the empty result.
std::optional<Place> Source::place() const {
    if (const auto* local = std::get_if<LocalFolder>(&what)) return Place{*local};
    if (const auto* connection = std::get_if<ConnectionFolder>(&what)) return Place{*connection};
    if (const auto* storage = std::get_if<KelPlace>(&what)) return Place{*storage};
    return std::nullopt;
}

std::vector<std::string> Source::connection_ids() const {
    if (const auto* connection = std::get_if<ConnectionFolder>(&what)) return {connection->connection_id};
    // An image source may have no saved connection; its empty id is left out so that nobody looks
    // it up.
    if (const auto* image = std::get_if<ImageSource>(&what); image && !image->connection_id.empty())
        return {image->connection_id};
    return {};
}

Source Source::of(const Place& place) {
    // Works because each alternative of Place is also an alternative of Source.
    return std::visit([](const auto& folder) { return Source{folder}; }, place.where);
}

json::Ordered Source::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = wire::name(kind());
    std::visit([&out](const auto& value) { write(out, value); }, what);
    return out;
}

json::Result<Source> Source::from_json(const json::Value& value) {
    auto kind = wire::read_tag<SourceKind>(value, "kind", "internally tagged enum Source");
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case SourceKind::local: return as<Source>(read_local(value));
        case SourceKind::connection: return as<Source>(read_connection(value));
        case SourceKind::storage: return as<Source>(KelPlace::from_json(value));
        case SourceKind::database: return as<Source>(DatabaseSource::from_json(value));
        // Image leaves the switch and is read by the final return, as storage is in
        // Place::from_json.
        case SourceKind::image: break;
    }
    return as<Source>(ImageSource::from_json(value));
}

}  // namespace syncjobs::model
