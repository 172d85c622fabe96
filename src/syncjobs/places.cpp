/*
 * Converts folders and sources to and from JSON, and decides whether one place lies within
 * another. A union is written flat: its "kind" tag, then the fields of the alternative it holds,
 * picked by std::visit over the write overloads. Reading goes the other way: the tag selects a
 * reader, which gets the same JSON value, and its result is wrapped in the union. A Source can
 * hold the three folder kinds of a Place as well as databases and machine images, so place() may
 * return nothing while Source::of() always succeeds in converting.
 */
#include "syncjobs/places.hpp"

#include "syncjobs/text_rules.hpp"

namespace syncjobs::model {

namespace {

// On an exact match these two plain overloads win over the template below, which serves the types
// that bring their own write_fields.
void write(json::Ordered& out, const LocalFolder& folder) { out["path"] = folder.path; }
void write(json::Ordered& out, const ConnectionFolder& folder) {
    out["connection_id"] = folder.connection_id;
    out["path"] = folder.path;
}
// The constraint keeps a type without write_fields out of overload resolution, so a missing
// overload is reported at the call and not inside the body.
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
    // Without "path" the folder keeps its default path. An empty path counts as the top of the
    // connection in Place::contains.
    reader.required("connection_id", out.connection_id).or_default("path", out.path);
    return reader.finish(std::move(out));
}

// Both "/" and "\" separate folders.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Removes the whole run at the end: "a/b//" gives "a/b", and "/" gives an empty view. The result
// points into the caller's text, which must outlive it.
std::string_view without_trailing_separators(std::string_view text) {
    while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view without_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

// A folder contains itself. With outer "a/b", inner "a/b/c" has "/" at index 3 and is inside,
// while "a/bc" shares the prefix but has "c" there and is not.
bool folder_contains(std::string_view outer, std::string_view inner) {
    outer = without_trailing_separators(outer);
    inner = without_trailing_separators(inner);
    // An outer path that is empty once trimmed is the root, which holds every inner path, an empty
    // one included.
    if (outer == inner || outer.empty()) return true;
    // The length test also keeps the index in the next line within range: from there on, inner has
    // at least one character more than outer.
    if (inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
    return is_separator(inner[outer.size()]);
}

// A variant's reading result as the union that holds it.
template <class Union>
auto as = [](auto result) -> json::Result<Union> {
    // An error passes through unchanged, so as<Place>(read_local(value)) reports just what the
    // folder's reader reported.
    if (!result) return std::unexpected(result.error());
    return Union{std::move(*result)};
};

}  // namespace

// Adds to an object the caller has begun, which lets the same keys stand beside "kind" in a Place
// or Source and alone in to_json().
void KelPlace::write_fields(json::Ordered& out) const {
    out["profile_id"] = profile_id;
    out["bucket"] = bucket;
    out["prefix"] = prefix;
}

json::Ordered KelPlace::to_json() const {
    json::Ordered out = json::Ordered::object();
    write_fields(out);
    return out;
}

json::Result<KelPlace> KelPlace::from_json(const json::Value& value) {
    KelPlace out;
    wire::Reader reader(value, "struct KelPlace");
    reader.required("profile_id", out.profile_id).required("bucket", out.bucket).or_default("prefix", out.prefix);
    return reader.finish(std::move(out));
}

// The kinds are compared first because the std::get calls on inner throw when it holds another
// alternative.
bool Place::contains(const Place& inner) const {
    if (kind() != inner.kind()) return false;
    if (const auto* local = std::get_if<LocalFolder>(&where)) {
        const auto& other = std::get<LocalFolder>(inner.where);
        // Local paths ignore case, so "/Data" contains "/data/x". Connection paths and storage
        // prefixes are compared with their case.
        return folder_contains(text::lower(local->path), text::lower(other.path));
    }
    if (const auto* connection = std::get_if<ConnectionFolder>(&where)) {
        const auto& other = std::get<ConnectionFolder>(inner.where);
        if (connection->connection_id != other.connection_id) return false;
        // Leading slashes are dropped on both sides, so "/srv" and "srv" are the same folder of a
        // connection.
        return folder_contains(without_leading_slashes(connection->path), without_leading_slashes(other.path));
    }
    const auto& storage = std::get<KelPlace>(where);
    const auto& other = std::get<KelPlace>(inner.where);
    if (storage.profile_id != other.profile_id || storage.bucket != other.bucket) return false;
    // An empty prefix covers the whole bucket. A leading slash counts here, unlike in connection
    // paths.
    return folder_contains(storage.prefix, other.prefix);
}

json::Ordered Place::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = wire::name(kind());
    std::visit([&out](const auto& folder) { write(out, folder); }, where);
    return out;
}

json::Result<Place> Place::from_json(const json::Value& value) {
    auto kind = wire::read_tag<PlaceKind>(value, "kind", "internally tagged enum Place");
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case PlaceKind::local: return as<Place>(read_local(value));
        case PlaceKind::connection: return as<Place>(read_connection(value));
        // The last kind leaves the switch for the final return. Every path then returns without a
        // default label, and the compiler can still warn when an enumerator is not handled.
        case PlaceKind::storage: break;
    }
    return as<Place>(KelPlace::from_json(value));
}

// All ten keys are written even when they hold defaults, although from_json needs only three of
// them.
void DatabaseSource::write_fields(json::Ordered& out) const {
    out["engine"] = wire::name(engine);
    out["host"] = host;
    out["port"] = port;
    out["user"] = user;
    out["tls"] = wire::name(tls);
    out["databases"] = databases;
    out["windows_auth"] = windows_auth;
    out["server_folder"] = server_folder;
    out["local_folder"] = local_folder;
    out["auth_database"] = auth_database;
}

json::Ordered DatabaseSource::to_json() const {
    json::Ordered out = json::Ordered::object();
    write_fields(out);
    return out;
}

json::Result<DatabaseSource> DatabaseSource::from_json(const json::Value& value) {
    DatabaseSource out;
    wire::Reader reader(value, "struct DatabaseSource");
    // Engine, host and port must be present; the other members keep their defaults when their keys
    // are absent.
    reader.required("engine", out.engine)
        .required("host", out.host)
        .required("port", out.port)
        .or_default("user", out.user)
        .or_default("tls", out.tls)
        .or_default("databases", out.databases)
        .or_default("windows_auth", out.windows_auth)
        .or_default("server_folder", out.server_folder)
        .or_default("local_folder", out.local_folder)
        .or_default("auth_database", out.auth_database);
    return reader.finish(std::move(out));
}

void ImageSource::write_fields(json::Ordered& out) const {
    out["platform"] = wire::name(platform);
    out["connection_id"] = connection_id;
    out["machines"] = machines;
    out["temp_dir"] = temp_dir;
    out["sudo"] = sudo;
    out["snapshot_size"] = snapshot_size;
    out["auth_url"] = auth_url;
    out["credential_id"] = credential_id;
    out["region"] = region;
    out["tls_insecure"] = tls_insecure;
    out["collector_id"] = collector_id;
    out["exclude"] = exclude;
}

json::Ordered ImageSource::to_json() const {
    json::Ordered out = json::Ordered::object();
    write_fields(out);
    return out;
}

json::Result<ImageSource> ImageSource::from_json(const json::Value& value) {
    ImageSource out;
    wire::Reader reader(value, "struct ImageSource");
    // Only the platform is required. An image source may therefore have an empty connection_id, a
    // case connection_ids() has to allow for.
    reader.required("platform", out.platform)
        .or_default("connection_id", out.connection_id)
        .or_default("machines", out.machines)
        .or_default("temp_dir", out.temp_dir)
        .or_default("sudo", out.sudo)
        .or_default("snapshot_size", out.snapshot_size)
        .or_default("auth_url", out.auth_url)
        .or_default("credential_id", out.credential_id)
        .or_default("region", out.region)
        .or_default("tls_insecure", out.tls_insecure)
        .or_default("collector_id", out.collector_id)
        .or_default("exclude", out.exclude);
    return reader.finish(std::move(out));
}

std::optional<Place> Source::place() const {
    if (const auto* local = std::get_if<LocalFolder>(&what)) return Place{*local};
    if (const auto* connection = std::get_if<ConnectionFolder>(&what)) return Place{*connection};
    if (const auto* storage = std::get_if<KelPlace>(&what)) return Place{*storage};
    return std::nullopt;
}

// Gives at most one id. A storage source names a profile rather than a connection, so it yields
// none, as does a database.
std::vector<std::string> Source::connection_ids() const {
    if (const auto* connection = std::get_if<ConnectionFolder>(&what)) return {connection->connection_id};
    if (const auto* image = std::get_if<ImageSource>(&what); image && !image->connection_id.empty())
        return {image->connection_id};
    return {};
}

// Compiles because each alternative of Place is also one of Source; place() on the result gives
// back an equal folder.
Source Source::of(const Place& place) {
    return std::visit([](const auto& folder) { return Source{folder}; }, place.where);
}

json::Ordered Source::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = wire::name(kind());
    // The lambda is instantiated for every alternative, so a new one needs either a write overload
    // or a write_fields method.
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
        case SourceKind::image: break;
    }
    return as<Source>(ImageSource::from_json(value));
}

}  // namespace syncjobs::model
