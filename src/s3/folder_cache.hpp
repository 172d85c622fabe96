#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "s3/rows.hpp"

namespace s3::client {

// One complete, already sorted folder listing; pages of a sorted listing are
// cut from it. Never sent as a whole. The rows are a deque: growing it to
// 100,000 rows never holds a second copy of them, as a vector's regrowth would.
struct FolderContent {
    std::string listing_id;
    std::deque<S3Object> objects;
    std::vector<std::string> common_prefixes;

    [[nodiscard]] std::size_t size() const { return objects.size() + common_prefixes.size(); }
};

// (cache identity, bucket, prefix, sort field, sort direction)
struct FolderKey {
    std::string cache_identity;
    std::string bucket;
    std::string prefix;
    std::string sort_field;
    std::string sort_direction;
    auto operator<=>(const FolderKey&) const = default;
};

// Sorted folder listings kept for paging, bounded by count and rows; the
// oldest stored listing goes first. No lock: its owner's lock guards it.
class FolderListingCache {
public:
    static constexpr std::size_t max_listings = 32;
    static constexpr std::size_t max_items = 100'000;

    [[nodiscard]] const FolderContent* get(const FolderKey& key) const;
    void set(const FolderKey& key, FolderContent content);
    // Forgets the bucket's listings of every version of the profile.
    void remove_bucket(std::string_view profile_id, std::string_view bucket);
    void clear();

    [[nodiscard]] std::size_t listings() const { return contents_.size(); }
    [[nodiscard]] std::size_t items() const { return items_; }

private:
    void erase(const FolderKey& key);

    std::map<FolderKey, FolderContent> contents_;
    std::deque<FolderKey> order_;  // oldest stored first
    std::size_t items_ = 0;
};

}  // namespace s3::client
