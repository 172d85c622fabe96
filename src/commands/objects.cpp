#include "commands/objects.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace commands::objects {

namespace {

// Negative, zero or positive; absent sorts before present.
int compare_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
    return a ? a->compare(*b) : 0;
}

}  // namespace

void to_json(json::Ordered& out, const ListObjectsResult& result) {
    out = json::Ordered::object();
    out["objects"] = result.objects;
    out["common_prefixes"] = result.common_prefixes;
    out["next_continuation_token"] = json::or_null(result.next_continuation_token);
    out["is_truncated"] = result.is_truncated;
    out["prefix"] = result.prefix;
    out["bucket_region"] = json::or_null(result.bucket_region);
}

void to_json(json::Ordered& out, const SearchObjectsResult& result) {
    out = json::Ordered::object();
    out["objects"] = result.objects;
    out["scanned_objects"] = result.scanned_objects;
    out["is_truncated"] = result.is_truncated;
}

void to_json(json::Ordered& out, const ObjectText& text) {
    out = json::Ordered::object();
    out["content"] = text.content;
    out["e_tag"] = json::or_null(text.e_tag);
    out["profile_id"] = text.profile_id;
}

std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field) {
    if (field && (*field == "name" || *field == "size" || *field == "date" || *field == "class")) return field;
    return std::nullopt;
}

std::string normalize_sort_direction(const std::optional<std::string>& direction) {
    return direction && *direction == "desc" ? "desc" : "asc";
}

void sort_folder_content(s3::client::FolderContent& content, std::string_view field, std::string_view direction) {
    const bool descending = direction == "desc";
    std::stable_sort(content.common_prefixes.begin(), content.common_prefixes.end());
    if (descending) std::reverse(content.common_prefixes.begin(), content.common_prefixes.end());

    const auto compare = [&](const s3::client::S3Object& a, const s3::client::S3Object& b) {
        int order = 0;
        if (field == "class") order = compare_optional(a.storage_class, b.storage_class);
        else if (field == "size") order = a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
        else if (field == "date") order = compare_optional(a.last_modified, b.last_modified);
        if (order == 0) order = a.key.compare(b.key);
        return descending ? order > 0 : order < 0;
    };
    std::stable_sort(content.objects.begin(), content.objects.end(), compare);
}

AppResult<ListObjectsResult> paginate_folder_content(const s3::client::FolderContent& content, std::string_view prefix,
                                                     const std::optional<std::string>& region,
                                                     const std::optional<std::string>& token,
                                                     std::optional<std::int32_t> page_size) {
    const auto changed = [] { return AppError::config("This listing has changed. Refresh the folder to continue."); };
    std::size_t offset = 0;
    if (token) {
        const auto colon = token->find(':');
        if (colon == std::string::npos || token->substr(0, colon) != content.listing_id) return std::unexpected(changed());
        std::string_view number = std::string_view(*token).substr(colon + 1);
        if (number.starts_with('+')) number.remove_prefix(1);
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), offset);
        if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
            offset > content.objects.size())
            return std::unexpected(changed());
    }
    const std::size_t size = page_size ? static_cast<std::size_t>(std::max<std::int32_t>(*page_size, 1)) : 1000;
    const std::size_t end = offset + size;
    const std::size_t last = std::min(end, content.objects.size());

    ListObjectsResult page;
    page.objects.assign(content.objects.begin() + static_cast<std::ptrdiff_t>(offset),
                        content.objects.begin() + static_cast<std::ptrdiff_t>(last));
    if (offset == 0) page.common_prefixes = content.common_prefixes;
    if (end < content.objects.size()) page.next_continuation_token = content.listing_id + ":" + std::to_string(end);
    page.is_truncated = page.next_continuation_token.has_value();
    page.prefix = std::string(prefix);
    page.bucket_region = region;
    return page;
}

AppError text_preview_size_error(std::optional<std::uint64_t> size, std::uint64_t limit) {
    constexpr double mib = 1'048'576.0;
    const double limit_mb = static_cast<double>(limit) / mib;
    if (size)
        return AppError::invalid_content(fmt::format(
            "Object is too large to preview as text ({:.2f} MB; configured limit {:.0f} MB). Increase the text "
            "preview limit in Settings or download it.",
            static_cast<double>(*size) / mib, limit_mb));
    return AppError::invalid_content(fmt::format(
        "Object exceeds the configured text preview limit of {:.0f} MB. Increase the limit in Settings or download it.",
        limit_mb));
}

bool is_likely_binary_text_mismatch(std::string_view bytes) {
    if (bytes.empty()) return false;
    std::size_t control = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) return true;
        if (byte < 0x20 && byte != 9 && byte != 10 && byte != 12 && byte != 13) ++control;
    }
    return 100 * control > 5 * bytes.size();
}

}  // namespace commands::objects
