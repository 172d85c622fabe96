#pragma once

#include <optional>
#include <string>

#include "syncjobs/plans/connection.hpp"
#include "syncjobs/plans/places.hpp"
#include "util/json.hpp"

namespace syncjobs {

// The connection editor's values, for saving and for testing.
struct ConnectionInput {
    std::optional<std::string> id;
    std::string name;
    model::ConnectionKind kind;
    std::optional<std::string> secret;
    std::optional<std::string> sign_in_id;

    [[nodiscard]] static json::Result<ConnectionInput> from_json(const json::Value& value);
};

// A bucket folder to copy back, optionally as it was at a moment.
struct RestoreRequest {
    std::string profile_id;
    std::string bucket;
    std::string prefix;
    std::optional<std::string> at;
    model::Place target;

    [[nodiscard]] static json::Result<RestoreRequest> from_json(const json::Value& value);
};

// "YYYY-MM-DDTHH:MM:SSZ" of an RFC 3339 date-time with an offset, or nothing.
[[nodiscard]] std::optional<std::string> restore_moment(std::string_view text);

// The editor's connection name rule: 1 to 120 characters after trimming, no control character.
[[nodiscard]] bool connection_name_ok(std::string_view name);

}  // namespace syncjobs
