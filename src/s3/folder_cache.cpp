/*
 * Keeps sorted listings in a map, with a queue of their keys in storing order and a running item
 * total. set, erase, remove_bucket and clear keep all three in step, since eviction picks from the
 * queue and measures by the total.
 */
#include "s3/folder_cache.hpp"

#include <algorithm>

namespace s3::client {

// The pointer lasts until that listing is erased or replaced; a lookup does not change the
// eviction order.
const FolderContent* FolderListingCache::get(const FolderKey& key) const {
    const auto it = contents_.find(key);
    return it == contents_.end() ? nullptr : &it->second;
}

void FolderListingCache::erase(const FolderKey& key) {
    if (const auto it = contents_.find(key); it != contents_.end()) {
        items_ -= std::min(items_, it->second.size());
        contents_.erase(it);
    }
    std::erase(order_, key);
}

void FolderListingCache::set(const FolderKey& key, FolderContent content) {
    const auto n = content.size();
    // The earlier listing goes even when the new one is too large to keep.
    erase(key);
    if (n > max_items) return;
    // Evicts from the front until both limits hold: with 95,000 items kept and 10,000 arriving,
    // old listings go until at most 90,000 remain.
    while ((contents_.size() >= max_listings || items_ + n > max_items) && !order_.empty()) {
        const auto oldest = order_.front();
        order_.pop_front();
        if (const auto it = contents_.find(oldest); it != contents_.end()) {
            items_ -= std::min(items_, it->second.size());
            contents_.erase(it);
        }
    }
    items_ += n;
    order_.push_back(key);
    contents_.emplace(key, std::move(content));
}

void FolderListingCache::remove_bucket(std::string_view profile_id, std::string_view bucket) {
    const auto of_profile = [&](const FolderKey& key) {
        const std::string_view identity = key.cache_identity;
        // The colon test keeps profile "p1" from matching "p12" while still matching "p1:2".
        return key.bucket == bucket &&
               (identity == profile_id ||
                (identity.size() > profile_id.size() && identity.starts_with(profile_id) && identity[profile_id.size()] == ':'));
    };
    std::erase_if(contents_, [&](const auto& entry) { return of_profile(entry.first); });
    std::erase_if(order_, of_profile);
    items_ = 0;
    for (const auto& [key, content] : contents_) items_ += content.size();
}

void FolderListingCache::clear() {
    contents_.clear();
    order_.clear();
    items_ = 0;
}

}  // namespace s3::client
