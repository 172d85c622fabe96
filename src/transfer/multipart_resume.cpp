/*
 * Converts the upload records to and from ordered JSON objects under fixed keys. Writing puts out
 * each key of a record, while reading takes the fields one after another and returns the first
 * error instead of a half-filled record. The Decoder specialisations in the header lead back to
 * the from_json functions here.
 */
#include "transfer/multipart_resume.hpp"

namespace transfer {

json::Ordered UploadedPart::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["number"] = number;
    out["etag"] = etag;
    return out;
}

json::Result<UploadedPart> UploadedPart::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct UploadedPart");
    if (!fields) return std::unexpected(fields.error());
    auto number = fields->required<std::int32_t>("number");
    if (!number) return std::unexpected(number.error());
    auto etag = fields->required<std::string>("etag");
    if (!etag) return std::unexpected(etag.error());
    return UploadedPart{*number, std::move(*etag)};
}

json::Ordered MultipartResume::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["upload_id"] = upload_id;
    out["part_size"] = part_size;
    out["file_size"] = file_size;
    // The key is written even when the file time is unknown, and from_json takes it as optional,
    // so a state without a time can still be read.
    out["modified_ms"] = json::or_null(modified_ms);
    json::Ordered parts = json::Ordered::array();
    for (const auto& part : completed) parts.push_back(part.to_json());
    out["completed"] = std::move(parts);
    return out;
}

json::Result<MultipartResume> MultipartResume::from_json(const json::Value& value) {
    auto fields = json::Fields::of(value, "struct MultipartResume");
    if (!fields) return std::unexpected(fields.error());
    auto upload_id = fields->required<std::string>("upload_id");
    if (!upload_id) return std::unexpected(upload_id.error());
    auto part_size = fields->required<std::uint64_t>("part_size");
    if (!part_size) return std::unexpected(part_size.error());
    auto file_size = fields->required<std::uint64_t>("file_size");
    if (!file_size) return std::unexpected(file_size.error());
    auto modified = fields->optional<std::int64_t>("modified_ms");
    if (!modified) return std::unexpected(modified.error());
    // Only a missing list becomes an empty one. An error while decoding it rejects the whole
    // state, so a damaged list is not taken for an upload without parts.
    auto completed = fields->or_default<std::vector<UploadedPart>>("completed", {});
    if (!completed) return std::unexpected(completed.error());
    return MultipartResume{std::move(*upload_id), *part_size, *file_size, *modified, std::move(*completed)};
}

}  // namespace transfer
