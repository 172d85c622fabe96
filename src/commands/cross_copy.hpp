#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "app/registry.hpp"
#include "util/json.hpp"

// Pasting objects and folders of one profile's bucket into a folder of the
// active profile: one copy job per object, all queued or none.
namespace commands::cross_copy {

struct CopyItem {
    std::string profile_id;
    std::string bucket;
    std::string region;
    std::string key;
    bool is_folder = false;

    [[nodiscard]] static json::Result<CopyItem> from_json(const json::Value& value);
};

// Where one source object lands below the destination prefix.
[[nodiscard]] AppResult<std::string> destination_key(const CopyItem& item, std::string_view source_key,
                                                     std::string_view prefix);

asio::awaitable<run::Outcome> copy_between_profiles(run::App& app, run::Args args);

}  // namespace commands::cross_copy

namespace json {
template <>
struct Decoder<commands::cross_copy::CopyItem> {
    static Result<commands::cross_copy::CopyItem> decode(const Value& v) {
        return commands::cross_copy::CopyItem::from_json(v);
    }
};
}  // namespace json
