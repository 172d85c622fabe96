/*
 * Shapes listed objects and buckets into rows and writes those rows as JSON. row_of() reduces a
 * full object to the shown fields, and the to_json() overloads write unset optional fields as
 * null, so the set of members stays the same from row to row. format_size() is a separate helper
 * for readable sizes.
 */
#include "s3/rows.hpp"

#include <array>

#include <fmt/format.h>

namespace s3::client {

S3Object row_of(Object object) {
    S3Object row;
    // An absent key becomes "" and an absent size 0, so a row no longer tells missing from empty.
    row.key = std::move(object.key).value_or("");
    row.last_modified = object.last_modified;
    row.size = object.size.value_or(0);
    row.storage_class = std::move(object.storage_class);
    return row;
}

void to_json(json::Ordered& out, const BucketInfo& bucket) {
    out = json::Ordered::object();
    out["name"] = bucket.name;
    out["region"] = json::or_null(bucket.region);
    out["creation_date"] = json::or_null(bucket.creation_date);
    out["object_count"] = json::or_null(bucket.object_count);
    out["total_size"] = json::or_null(bucket.total_size);
    out["total_size_formatted"] = json::or_null(bucket.total_size_formatted);
}

void to_json(json::Ordered& out, const S3Object& object) {
    out = json::Ordered::object();
    out.get_ref<json::Ordered::object_t&>().reserve(4);  // a page makes 1,000 of these: no regrowth
    out["key"] = object.key;
    // Formatted only here: a folder of 100,000 rows sends a page of them at a time.
    if (object.last_modified) out["last_modified"] = util::to_rfc3339(*object.last_modified, "Z");
    else out["last_modified"] = nullptr;
    out["size"] = object.size;
    out["storage_class"] = json::or_null(object.storage_class);
}

std::string format_size(std::uint64_t bytes) {
    constexpr std::array<std::pair<double, const char*>, 4> units{{
        {1'099'511'627'776.0, "TB"}, {1'073'741'824.0, "GB"}, {1'048'576.0, "MB"}, {1'024.0, "KB"}}};
    if (bytes < 1'024) return fmt::format("{} B", bytes);
    // Units run from largest to smallest and the first that fits wins: 1,536 bytes fails TB, GB
    // and MB, then gives 1,536 / 1,024 = "1.50 KB".
    for (const auto& [unit, name] : units)
        if (static_cast<double>(bytes) >= unit) return fmt::format("{:.2f} {}", static_cast<double>(bytes) / unit, name);
    return fmt::format("{} B", bytes);
}

}  // namespace s3::client
