/*
 * Converts storage profiles between their in-memory types and JSON, and formats the timestamps
 * they carry. Reading starts at read_profiles_file, which picks the shape of the document; each
 * profile then passes through Profile::from_json, which hands its credentials to
 * credential_type_from_json. Writing runs the same way down from ProfilesData::to_json. The two
 * directions are not symmetric: a secret access key is accepted when read but left out when
 * written, so a profile read back from its own output has an empty secret. Parse failures travel
 * up as json::Error values, and outer levels add the field name to some of them.
 */
#include "credentials/profile.hpp"

#include "util/time.hpp"

namespace credentials::manager {

// The offset is only text put at the end; the time itself is not shifted, so it should be a
// spelling of UTC such as "Z" or "+00:00".
std::string format_timestamp(Timestamp time, std::string_view offset) {
    // Fractions are written in groups of three digits, as many groups as needed.
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    // Never negative, even for times before 1970, because floor rounds towards the past.
    auto nanos = (time - whole).count();
    std::string out;
    out.reserve(40);
    util::append_date_time(out, whole);
    if (nanos != 0) {
        int width = 9;
        // Drops a group of three digits while it is all zeros. 500000000 shrinks to 500 with width
        // 3 and prints ".500"; 1500000 shrinks to 1500 with width 6 and prints ".001500".
        while (width > 3 && nanos % 1000 == 0) {
            nanos /= 1000;
            width -= 3;
        }
        char fraction[9];
        // Filled from the last digit backwards, so leading zeros come out by themselves once nanos
        // has run down to 0.
        for (int i = width - 1; i >= 0; --i, nanos /= 10) fraction[i] = static_cast<char>('0' + nanos % 10);
        out += '.';
        out.append(fraction, static_cast<std::size_t>(width));
    }
    out += offset;
    return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) { return util::parse_rfc3339_nanos(text); }

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

namespace {

// Keeps three outcomes apart: an error for a wrong type or unreadable text, an empty optional when
// there is no time, and the parsed time. A bad timestamp therefore fails the profile and is not
// taken as absent.
json::Result<std::optional<Timestamp>> timestamp_field(const json::Fields& fields, std::string_view key) {
    auto text = fields.optional<std::string>(key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Timestamp>{};
    auto parsed = parse_timestamp(**text);
    if (!parsed)
        return std::unexpected(json::Error{"input contains invalid characters for field `" + std::string(key) + "`"});
    return std::optional<Timestamp>(*parsed);
}

json::Ordered timestamp_json(const std::optional<Timestamp>& time) {
    return time ? json::Ordered(format_timestamp(*time)) : json::Ordered(nullptr);
}

}  // namespace

// Points into the variant it was given, so a caller can fill in or clear the secret in place. The
// pointer is good only until the variant is destroyed or given another kind.
std::string* secret_of(CredentialType& type) {
    if (auto* manual = std::get_if<Manual>(&type)) return &manual->secret_access_key;
    if (auto* custom = std::get_if<CustomEndpoint>(&type)) return &custom->secret_access_key;
    return nullptr;
}

// The cast only lets both overloads share one lookup; nothing is modified, and the result is const
// again.
const std::string* secret_of(const CredentialType& type) { return secret_of(const_cast<CredentialType&>(type)); }

// Null for Environment and SharedConfig, which hold no key of their own.
const std::string* access_key_of(const CredentialType& type) {
    if (const auto* manual = std::get_if<Manual>(&type)) return &manual->access_key_id;
    if (const auto* custom = std::get_if<CustomEndpoint>(&type)) return &custom->access_key_id;
    return nullptr;
}

// The "type" string selects the kind, and only that kind's fields are then read. Its spelling must
// match credential_type_to_json exactly, including case.
json::Result<CredentialType> credential_type_from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "internally tagged enum CredentialType");
    if (!fields) return std::unexpected(fields.error());
    auto kind = fields->required<std::string>("type");
    if (!kind) return std::unexpected(kind.error());

    auto text = [&](std::string_view key) { return fields->required<std::string>(key); };
    // Optional because credential_type_to_json leaves it out; requiring it would reject this
    // program's own files. The access key id and the endpoint stay required.
    auto secret = [&] { return fields->or_default<std::string>("secret_access_key", ""); };
    if (*kind == "Environment") return Environment{};
    if (*kind == "SharedConfig") {
        auto name = fields->optional<std::string>("profile_name");
        if (!name) return std::unexpected(name.error());
        return SharedConfig{std::move(*name)};
    }
    if (*kind == "Manual") {
        auto access_key = text("access_key_id");
        if (!access_key) return std::unexpected(access_key.error());
        auto secret_key = secret();
        if (!secret_key) return std::unexpected(secret_key.error());
        return Manual{std::move(*access_key), std::move(*secret_key)};
    }
    if (*kind == "CustomEndpoint") {
        auto endpoint = text("endpoint_url");
        if (!endpoint) return std::unexpected(endpoint.error());
        auto access_key = text("access_key_id");
        if (!access_key) return std::unexpected(access_key.error());
        auto secret_key = secret();
        if (!secret_key) return std::unexpected(secret_key.error());
        return CustomEndpoint{std::move(*endpoint), std::move(*access_key), std::move(*secret_key)};
    }
    return std::unexpected(json::Error{"unknown variant `" + *kind +
                                       "`, expected one of `Environment`, `SharedConfig`, `Manual`, `CustomEndpoint`"});
}

json::Ordered credential_type_to_json(const CredentialType& type) {
    json::Ordered out;
    // The final else stands for CustomEndpoint. A kind added to the variant needs its own branch
    // here, or it would be written under that name if it had the same fields, and otherwise not
    // compile. Manual and CustomEndpoint deliberately write no secret_access_key.
    std::visit(
        [&out]<class Kind>(const Kind& kind) {
            if constexpr (std::is_same_v<Kind, Environment>) {
                out["type"] = "Environment";
            } else if constexpr (std::is_same_v<Kind, SharedConfig>) {
                out["type"] = "SharedConfig";
                out["profile_name"] = kind.profile_name ? json::Ordered(*kind.profile_name) : json::Ordered(nullptr);
            } else if constexpr (std::is_same_v<Kind, Manual>) {
                out["type"] = "Manual";
                out["access_key_id"] = kind.access_key_id;
            } else {
                out["type"] = "CustomEndpoint";
                out["endpoint_url"] = kind.endpoint_url;
                out["access_key_id"] = kind.access_key_id;
            }
        },
        type);
    return out;
}

// Changes only when id or updated_at does, so an edit that leaves updated_at alone keeps the old
// identity. Profile "p1" gives "p1:2024-05-01T10:20:30.500+00:00", or just "p1:" when it has no
// update time.
std::string Profile::cache_identity() const {
    return id + ":" + (updated_at ? format_timestamp(*updated_at, "+00:00") : std::string());
}

json::Ordered Profile::to_json() const {
    json::Ordered out;
    out["public_urls"] = public_urls.to_json();
    out["id"] = id;
    out["secret_ref"] = secret_ref ? json::Ordered(*secret_ref) : json::Ordered(nullptr);
    out["name"] = name;
    out["credential_type"] = credential_type_to_json(credential_type);
    out["region"] = region ? json::Ordered(*region) : json::Ordered(nullptr);
    // Left out when unset, whereas secret_ref, region and the timestamps are written as null.
    if (path_style) out["path_style"] = *path_style;
    out["is_default"] = is_default;
    out["created_at"] = timestamp_json(created_at);
    out["updated_at"] = timestamp_json(updated_at);
    return out;
}

// Fields are read one after the other and the first failure is returned, so no half-filled profile
// gets out. name, credential_type and is_default must be present; the others may be missing.
json::Result<Profile> Profile::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct Profile");
    if (!fields) return std::unexpected(fields.error());
    Profile out;

    if (fields->has("public_urls")) {
        auto urls = transfer::public_url::PublicUrls::from_json(fields->raw().at("public_urls"));
        // The nested parser does not know which field it was called for, so the name is added
        // here, as it is for credential_type below.
        if (!urls) return std::unexpected(json::Error{urls.error().message + " for field `public_urls`"});
        out.public_urls = std::move(*urls);
    }
    // A missing id becomes an empty string here and is not an error;
    // ProfileManager::from_profiles_data fills ids in later.
    auto id = fields->or_default<std::string>("id", "");
    if (!id) return std::unexpected(id.error());
    out.id = std::move(*id);
    auto secret_ref = fields->optional<std::string>("secret_ref");
    if (!secret_ref) return std::unexpected(secret_ref.error());
    out.secret_ref = std::move(*secret_ref);
    auto name = fields->required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    if (!fields->has("credential_type")) return std::unexpected(json::Error{"missing field `credential_type`"});
    auto type = credential_type_from_json(fields->raw().at("credential_type"));
    if (!type) return std::unexpected(json::Error{type.error().message + " for field `credential_type`"});
    out.credential_type = std::move(*type);
    auto region = fields->optional<std::string>("region");
    if (!region) return std::unexpected(region.error());
    out.region = std::move(*region);
    auto path_style = fields->optional<bool>("path_style");
    if (!path_style) return std::unexpected(path_style.error());
    out.path_style = *path_style;
    auto is_default = fields->required<bool>("is_default");
    if (!is_default) return std::unexpected(is_default.error());
    out.is_default = *is_default;
    auto created = timestamp_field(*fields, "created_at");
    if (!created) return std::unexpected(created.error());
    out.created_at = *created;
    auto updated = timestamp_field(*fields, "updated_at");
    if (!updated) return std::unexpected(updated.error());
    out.updated_at = *updated;
    return out;
}

json::Ordered ProfilesData::to_json() const {
    json::Ordered out;
    // Set up front so that a store without profiles still writes an empty object.
    out["profiles"] = json::Ordered::object();
    for (const auto& [id, profile] : profiles) out["profiles"][id] = profile.to_json();
    out["active_profile_id"] = active_profile_id ? json::Ordered(*active_profile_id) : json::Ordered(nullptr);
    out["pending_secret_deletions"] = pending_secret_deletions;
    return out;
}

// Each of the three parts may be missing, which gives no profiles, no active profile or no pending
// deletions. Whether active_profile_id names an existing profile is not checked here.
json::Result<ProfilesData> ProfilesData::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct ProfilesData");
    if (!fields) return std::unexpected(fields.error());
    ProfilesData out;
    auto profiles = fields->or_default<std::map<std::string, Profile>>("profiles", {});
    if (!profiles) return std::unexpected(profiles.error());
    out.profiles = std::move(*profiles);
    auto active = fields->optional<std::string>("active_profile_id");
    if (!active) return std::unexpected(active.error());
    out.active_profile_id = std::move(*active);
    auto pending = fields->or_default<std::vector<std::string>>("pending_secret_deletions", {});
    if (!pending) return std::unexpected(pending.error());
    out.pending_secret_deletions = std::move(*pending);
    return out;
}

json::Result<ProfilesData> read_profiles_file(const json::Value& value) {
    if (value.is_object() && (value.contains("profiles") || value.contains("active_profile_id"))) {
        // A failure is not returned, because in a plain map from id to profile one of the ids may
        // itself be "profiles". The value is tried as such a map below, and the error reported is
        // then the one from that attempt.
        if (auto data = ProfilesData::from_json(value)) return data;
    }
    if (value.is_array()) {
        auto list = json::decode<std::vector<Profile>>(value);
        if (!list) return std::unexpected(list.error());
        ProfilesData data;
        // When two list entries share an id, the later one replaces the earlier.
        for (auto& profile : *list) data.profiles.insert_or_assign(profile.id, std::move(profile));
        return data;
    }
    // An empty object also ends up here and gives an empty store.
    auto map = json::decode<std::map<std::string, Profile>>(value);
    if (!map) return std::unexpected(map.error());
    ProfilesData data;
    data.profiles = std::move(*map);
    return data;
}

}  // namespace credentials::manager
