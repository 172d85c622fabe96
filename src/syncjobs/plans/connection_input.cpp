/*
 * Reads the connection editor's and the restore request's JSON into structs, and holds two text
 * rules for them: a normalised restore time and the allowed connection name.
 */
#include "syncjobs/plans/connection_input.hpp"

#include "syncjobs/plans/text_rules.hpp"
#include "syncjobs/plans/wire.hpp"
#include "util/time.hpp"

namespace syncjobs {

json::Result<ConnectionInput> ConnectionInput::from_json(const json::Value& value) {
    ConnectionInput out;
    wire::Reader reader(value);
    // Only name and kind must be present. The kind is read but not validated here.
    reader.optional("id", out.id)
        .required("name", out.name)
        .required("kind", out.kind)
        .optional("secret", out.secret)
        .optional("sign_in_id", out.sign_in_id);
    return reader.finish(std::move(out));
}

json::Result<RestoreRequest> RestoreRequest::from_json(const json::Value& value) {
    RestoreRequest out;
    wire::Reader reader(value);
    reader.required("profile_id", out.profile_id)
        .required("bucket", out.bucket)
        .or_default("prefix", out.prefix)
        .optional("at", out.at)
        .required("target", out.target);
    return reader.finish(std::move(out));
}

std::optional<std::string> restore_moment(std::string_view text) {
    const auto time = util::parse_rfc3339(text);
    if (!time) return std::nullopt;
    std::string out;
    // Rounds down to the whole second and drops the offset: 10:30:15.9+02:00 becomes 08:30:15Z.
    // Floor also rounds towards the earlier second before 1970.
    util::append_date_time(out, std::chrono::floor<std::chrono::seconds>(*time));
    return out + "Z";
}

bool connection_name_ok(std::string_view name) { return text::bounded(name, 120, true); }

}  // namespace syncjobs
