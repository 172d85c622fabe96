#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "app/registry.hpp"
#include "s3/folder_cache.hpp"
#include "s3/model.hpp"
#include "s3/rows.hpp"

// Listing, search, text view and edit, and presigned links.
namespace commands::objects {

struct ListObjectsResult {
    std::vector<s3::client::S3Object> objects;
    std::vector<std::string> common_prefixes;
    std::optional<std::string> next_continuation_token;
    bool is_truncated = false;
    std::string prefix;
    std::optional<std::string> bucket_region;
};
void to_json(json::Ordered& out, const ListObjectsResult& result);

struct SearchObjectsResult {
    std::vector<s3::client::S3Object> objects;
    std::uint64_t scanned_objects = 0;
    bool is_truncated = false;
};
void to_json(json::Ordered& out, const SearchObjectsResult& result);

struct ObjectText {
    std::string content;
    std::optional<std::string> e_tag;
    std::string profile_id;
};
void to_json(json::Ordered& out, const ObjectText& text);

// "name", "size", "date" or "class" exactly; anything else means the plain listing.
[[nodiscard]] std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field);
// "desc" exactly, else "asc".
[[nodiscard]] std::string normalize_sort_direction(const std::optional<std::string>& direction);

// Stable sort by the field with the key as tie-break; "desc" inverts the whole comparison.
void sort_folder_content(s3::client::FolderContent& content, std::string_view field, std::string_view direction);

// One page of a sorted listing; tokens are "{listing id}:{offset}".
[[nodiscard]] AppResult<ListObjectsResult> paginate_folder_content(const s3::client::FolderContent& content,
                                                                   std::string_view prefix,
                                                                   const std::optional<std::string>& region,
                                                                   const std::optional<std::string>& token,
                                                                   std::optional<std::int32_t> page_size);

[[nodiscard]] AppError text_preview_size_error(std::optional<std::uint64_t> size, std::uint64_t limit);
// True for bytes that are not worth showing as text (a NUL, or over 5 % control bytes).
[[nodiscard]] bool is_likely_binary_text_mismatch(std::string_view bytes);

// The filter of a search over the flat listing, page by page, with its
// safety limits: 100 pages, 100,000 objects examined, 10,000 matches.
class SearchWalk {
public:
    explicit SearchWalk(std::string_view query);
    // Examines one page; true when the next page should be read.
    [[nodiscard]] bool add_page(const s3::ListObjectsV2Output& page);
    [[nodiscard]] std::size_t pages() const { return pages_; }
    [[nodiscard]] bool stopped() const { return result_.is_truncated; }
    [[nodiscard]] SearchObjectsResult& result() { return result_; }

private:
    std::string needle_;
    std::size_t pages_ = 0;
    SearchObjectsResult result_;
};

// Lower case by the full Unicode mapping, as search compares keys.
[[nodiscard]] std::string unicode_lower(std::string_view text);

asio::awaitable<run::Outcome> list_objects(run::App& app, run::Args args);
asio::awaitable<run::Outcome> search_objects(run::App& app, run::Args args);
asio::awaitable<run::Outcome> get_presigned_url(run::App& app, run::Args args);

}  // namespace commands::objects
