/*
 * Answers the folder listing, key search and link commands of a bucket browser, and shapes their
 * results as JSON. A listing takes one of two paths: the service's own order is fetched page by
 * page, while another order loads the whole folder, sorts it, stores it in the shared state and
 * cuts pages from it. The continuation token of a sorted page therefore points into the stored
 * listing and not to the service, so the same folder key must find that listing again. Blocking
 * requests run through `app.runtime.blocking` or the frame helpers, and a failure may lead to one
 * more attempt in a discovered region. Search walks the service's pages in turn and stops at fixed
 * limits, reporting what it found so far as truncated.
 */
#include "commands/objects.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "commands/frame.hpp"
#include "s3/client.hpp"
#include "s3/xml.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace commands::objects {

void to_json(json::Ordered& out, const ListObjectsResult& result) {
    // The value has to be an object before `get_ref` can hand out its container.
    out = json::Ordered::object();
    // Room for every key first: growing, the object's vector copies what it holds, the rows too.
    out.get_ref<json::Ordered::object_t&>().reserve(6);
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

// An unknown field gives no value, which `list_objects` takes as a request for the service's own
// order instead of an error.
std::optional<std::string> normalize_sort_field(const std::optional<std::string>& field) {
    if (field && (*field == "name" || *field == "size" || *field == "date" || *field == "class")) return field;
    return std::nullopt;
}

// The comparison is exact, so "DESC" or a missing value means ascending.
std::string normalize_sort_direction(const std::optional<std::string>& direction) {
    return direction && *direction == "desc" ? "desc" : "asc";
}

namespace {

// Moves each row once so that position i holds the row that was at order[i].at.
template <class Entry>
void apply_order(std::deque<s3::client::S3Object>& rows, std::vector<Entry>& order) {
    // Follows each cycle of the permutation with one row held aside. With rows A B C and positions
    // 2, 0, 1, A is held, C moves to 0, B moves to 2, and A fills the hole at 1: C A B. A settled
    // position gets its own index, so the outer loop skips it later.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start].at == start) continue;
        s3::client::S3Object held = std::move(rows[start]);
        std::size_t hole = start;
        // The cycle ends where it began: the row wanted there is the held one, as its old place
        // has already been overwritten.
        for (std::size_t from = order[hole].at; from != start; from = order[hole].at) {
            rows[hole] = std::move(rows[from]);
            order[hole].at = static_cast<std::uint32_t>(hole);
            hole = from;
        }
        rows[hole] = std::move(held);
        order[hole].at = static_cast<std::uint32_t>(hole);
    }
}

// Rows in the order of one field, then by key. Keys are unique in a listing, so
// the order is total. Positions are sorted, not rows: a swap moves a number
// instead of a row and its strings. Each position carries its row's value of the
// field, so that most comparisons read one small array instead of two rows.
template <class Value>
void sort_rows(std::deque<s3::client::S3Object>& rows, bool descending, Value value_of) {
    struct Entry {
        // `decltype` does not evaluate its operand, so `rows.front()` is harmless here when there
        // are no rows.
        decltype(value_of(rows.front())) value;
        std::uint32_t at;  // a sorted folder holds at most 100,000 rows
    };
    std::vector<Entry> order;
    order.reserve(rows.size());
    // The size before the push is the index of the row being added.
    for (const auto& row : rows) order.push_back({value_of(row), static_cast<std::uint32_t>(order.size())});
    // Services list keys in ascending order: then a row's position orders it by key,
    // and rows of the same value (objects written in the same millisecond) never
    // compare their keys.
    const bool listed_by_key =
        std::adjacent_find(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key >= b.key; }) ==
        rows.end();
    // The tie-break on keys also turns around when descending, so the descending order is the
    // exact reverse of the ascending one.
    std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
        if (a.value != b.value) return descending ? b.value < a.value : a.value < b.value;
        // Both positions stay far below the range of int, so the subtraction cannot overflow.
        const int by = listed_by_key ? static_cast<int>(a.at) - static_cast<int>(b.at)
                                       : rows[a.at].key.compare(rows[b.at].key);
        return descending ? by > 0 : by < 0;
    });
    // Values may be views into the rows' strings, which moving the rows can invalidate. By now the
    // sort is done, and `apply_order` reads just `at`.
    apply_order(rows, order);
}

}  // namespace

// An unknown or empty field falls through to the last branch, where each row has the same value
// and the key alone decides. That is also how "name" is sorted.
void sort_folder_content(s3::client::FolderContent& content, std::string_view field, std::string_view direction) {
    using s3::client::S3Object;
    const bool descending = direction == "desc";
    // Folders are ordered by name whatever the field is, as a prefix has no size, date or class;
    // just the direction applies to them.
    std::sort(content.common_prefixes.begin(), content.common_prefixes.end());
    if (descending) std::reverse(content.common_prefixes.begin(), content.common_prefixes.end());

    // A missing value sorts before every present one.
    if (field == "class")
        // A view into the row itself: a view of a copy would be gone before the sort compares it.
        sort_rows(content.objects, descending, [](const S3Object& row) {
            // The flag comes first in the pair, so a row without a class sorts before a row whose
            // class is present, even an empty one.
            return row.storage_class ? std::pair(true, std::string_view(*row.storage_class))
                                     : std::pair(false, std::string_view());
        });
    else if (field == "size")
        sort_rows(content.objects, descending, [](const S3Object& row) { return row.size; });
    else if (field == "date")
        // Listed times (years 0 to 9999) never come near the smallest number, which stands for none.
        sort_rows(content.objects, descending, [](const S3Object& row) {
            return row.last_modified ? row.last_modified->time_since_epoch().count()
                                     : std::numeric_limits<std::int64_t>::min();
        });
    else
        sort_rows(content.objects, descending, [](const S3Object&) { return 0; });
}

// Cuts one page out of a sorted listing. The token is the listing's id, a colon and the offset of
// the next row. With 2500 rows and the default size, the first page ends with offset 1000, the
// second with 2000, and the third holds 500 rows and no token.
AppResult<ListObjectsResult> paginate_folder_content(const s3::client::FolderContent& content, std::string_view prefix,
                                                     const std::optional<std::string>& region,
                                                     const std::optional<std::string>& token,
                                                     std::optional<std::int32_t> page_size) {
    const auto changed = [] { return AppError::config("This listing has changed. Refresh the folder to continue."); };
    std::size_t offset = 0;
    if (token) {
        const auto colon = token->find(':');
        // A folder loaded again has a new id, so a token of the former listing is refused instead
        // of continuing at an offset that may now mean another row.
        if (colon == std::string::npos || token->substr(0, colon) != content.listing_id) return std::unexpected(changed());
        std::string_view number = std::string_view(*token).substr(colon + 1);
        // `from_chars` takes no plus sign, so one is dropped beforehand. A minus sign, trailing
        // characters or an overflowing number fail the check below.
        if (number.starts_with('+')) number.remove_prefix(1);
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), offset);
        // An offset equal to the row count passes and gives an empty last page; a larger one would
        // put the iterators below past the end.
        if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
            offset > content.objects.size())
            return std::unexpected(changed());
    }
    // Zero and negative sizes become 1, so a page always moves the offset forward while rows
    // remain.
    const std::size_t size = page_size ? static_cast<std::size_t>(std::max<std::int32_t>(*page_size, 1)) : 1000;
    const std::size_t end = offset + size;
    const std::size_t last = std::min(end, content.objects.size());

    ListObjectsResult page;
    // The rows are copied, since the listing itself stays in use for later pages.
    page.objects.assign(content.objects.begin() + static_cast<std::ptrdiff_t>(offset),
                        content.objects.begin() + static_cast<std::ptrdiff_t>(last));
    // Folders come whole with the first page and do not count towards the page size.
    if (offset == 0) page.common_prefixes = content.common_prefixes;
    if (end < content.objects.size()) page.next_continuation_token = content.listing_id + ":" + std::to_string(end);
    page.is_truncated = page.next_continuation_token.has_value();
    page.prefix = std::string(prefix);
    page.bucket_region = region;
    return page;
}

namespace {

// Bytes over 2^20 always end within 20 decimals: print them exactly, without trailing zeros ("0.5", "2").
std::string exact_megabytes(std::uint64_t bytes) {
    // Dividing by a power of two adds no rounding. 1,572,864 bytes print as 1.5 followed by zeros
    // and end as "1.5"; for 2 MB the zeros go first, then the bare point. The point also keeps the
    // zeros of "10" from being stripped.
    std::string text = fmt::format("{:.20f}", static_cast<double>(bytes) / 1'048'576.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    return text;
}

}  // namespace

// The size is missing when it was not known beforehand; the message then names just the limit.
AppError text_preview_size_error(std::optional<std::uint64_t> size, std::uint64_t limit) {
    constexpr double mib = 1'048'576.0;
    const std::string limit_mb = exact_megabytes(limit);
    if (size)
        return AppError::invalid_content(fmt::format(
            "Object is too large to preview as text ({:.2f} MB; configured limit {} MB). Increase the text "
            "preview limit in Settings or download it.",
            static_cast<double>(*size) / mib, limit_mb));
    return AppError::invalid_content(fmt::format(
        "Object exceeds the configured text preview limit of {} MB. Increase the limit in Settings or download it.",
        limit_mb));
}

// Decides from the bytes alone: a zero byte settles it at once, otherwise the share of control
// characters does. Bytes from 0x80 up are not counted, so UTF-8 text in any script passes.
bool is_likely_binary_text_mismatch(std::string_view bytes) {
    if (bytes.empty()) return false;
    std::size_t control = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) return true;
        // Tab, line feed, form feed and carriage return are ordinary in text and do not count.
        if (byte < 0x20 && byte != 9 && byte != 10 && byte != 12 && byte != 13) ++control;
    }
    // Multiplying both sides keeps the 5% test in whole numbers. Of 100 bytes, 5 control
    // characters still pass as text and 6 do not.
    return 100 * control > 5 * bytes.size();
}

}  // namespace commands::objects

namespace commands::objects {

namespace {

using frame::objects_target;
using s3::client::FolderContent;
using s3::client::S3Object;

// Together with the 1000 keys asked for per request, this allows about as many rows as the item
// limit; services that return shorter pages reach the request limit first.
constexpr std::size_t sorted_request_limit = 100;
constexpr std::size_t sorted_item_limit = 100'000;
constexpr std::size_t search_page_limit = 100;
// Counts objects looked at, matching or not, while `search_result_limit` counts just the matches.
constexpr std::uint64_t search_scan_limit = 100'000;
constexpr std::size_t search_result_limit = 10'000;
constexpr std::uint64_t longest_link = 604'800;

// The size matters as well as the slash: an object with content whose key ends in "/" stays
// visible as a row.
bool is_folder_marker(std::string_view key, std::int64_t size) { return !key.empty() && key.ends_with('/') && size == 0; }

bool is_folder_marker(const s3::Object& object) {
    // A missing size counts as zero, so such a key ending in "/" is taken for a marker; an object
    // without a key is not.
    return object.key && is_folder_marker(*object.key, object.size.value_or(0));
}

// Drops the folder markers among the rows from `first` on: a marker stands for its
// folder, which its parent lists as a prefix, unless everything is listed flat.
template <class Rows>
void drop_folder_markers(Rows& rows, std::size_t first, bool with_delimiter) {
    if (!with_delimiter) return;
    const auto from = rows.begin() + static_cast<std::ptrdiff_t>(first);
    // Starting at `first` spares the rows of earlier pages, which have been filtered already, a
    // second look.
    rows.erase(std::remove_if(from, rows.end(), [](const S3Object& row) { return is_folder_marker(row.key, row.size); }),
               rows.end());
}

// The config kind matters: `sorted_listing` answers it directly instead of trying another region,
// where the folder would be just as large.
AppError sorted_limit_error(std::string_view what) {
    return AppError::config(std::string(what) + " Use name ascending or narrow the prefix.");
}

// Fetches the next page of a listing while the current one is read, on one thread
// for the whole listing: a thread started for each page cost more CPU than reading
// the page. With no thread to be had, a page is fetched when it is waited for.
// A fetch under way is waited for before this goes.
class PageAhead {
public:
    using Fetch = std::function<s3::Result<void>(const s3::ListObjectsV2Input&, std::string&)>;

    // `fetch` is called from the worker thread or from the caller of `wait`, so what it captures
    // must outlive this object. Calls go in pairs: one `ask`, then one `wait` before the next
    // `ask`, as there is room for a single request and a single answer.
    explicit PageAhead(Fetch fetch) : fetch_(std::move(fetch)) {}
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    // Starts fetching into `text`, which stays untouched until wait() returns.
    void ask(s3::ListObjectsV2Input input, std::string& text) {
        {
            std::lock_guard lock(mutex_);
            // Just the address of the text is kept, so the caller's string must stay in place
            // until the answer has been taken.
            asked_.emplace(Asked{std::move(input), &text});
        }
        // This flag and `without_thread_` are touched by the calling thread alone, so they need no
        // lock.
        pending_ = true;
        // The thread starts with the first request, so a listing of one page never pays for it.
        if (!worker_.joinable() && !without_thread_) {
            try {
                worker_ = std::jthread([this](std::stop_token stop) { serve(stop); });
            } catch (const std::system_error&) {
                // The request stays in `asked_`, where `wait` finds it and fetches it itself. No
                // further attempt to start a thread is made.
                without_thread_ = true;
            }
        }
        // No wake-up can be lost if the worker is not waiting yet: it tests `asked_` under the
        // lock before it sleeps.
        wake_.notify_one();
    }

    [[nodiscard]] bool pending() const { return pending_; }

    // Must follow an `ask`; without one there is no request to run and no answer that would end
    // the waiting.
    [[nodiscard]] s3::Result<void> wait() {
        pending_ = false;
        std::unique_lock lock(mutex_);
        if (without_thread_) {
            const Asked asked = std::move(*asked_);
            asked_.reset();
            lock.unlock();
            return fetch_(asked.input, *asked.text);
        }
        // The worker stores its answer under this mutex after filling the text, so once the answer
        // is seen, the text is complete and may be read.
        done_.wait(lock, [&] { return answer_.has_value(); });
        s3::Result<void> answer = std::move(*answer_);
        // Emptied so that the next `wait` does not take this answer for its own.
        answer_.reset();
        return answer;
    }

private:
    struct Asked {
        s3::ListObjectsV2Input input;
        std::string* text;
    };

    void serve(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // The wait ends with false once a stop is requested and nothing is asked. A request
        // already stored is still served first, which means that destruction may last as long as
        // that fetch.
        while (wake_.wait(lock, stop, [&] { return asked_.has_value(); })) {
            const Asked asked = std::move(*asked_);
            asked_.reset();
            // The lock is released during the fetch, so that the caller can enter `wait` or
            // request the stop meanwhile.
            lock.unlock();
            s3::Result<void> answer = fetch_(asked.input, *asked.text);
            lock.lock();
            answer_.emplace(std::move(answer));
            done_.notify_one();
        }
    }

    Fetch fetch_;
    bool pending_ = false;
    bool without_thread_ = false;
    std::mutex mutex_;
    // The `_any` variant is needed because its wait accepts a stop token.
    std::condition_variable_any wake_;
    std::condition_variable done_;
    std::optional<Asked> asked_;
    std::optional<s3::Result<void>> answer_;
    std::jthread worker_;  // last, so that it is stopped and joined before the rest goes
};

// The whole folder for an order the service cannot give; blocking. Each page is
// read while the next one is on its way, asked for with the token its text ends
// with; the reading has the last word, and a page asked for with a wrong token
// is asked for again.
AppResult<FolderContent> load_sorted_folder(const s3::Client& client, const std::string& bucket,
                                            const std::string& prefix, const std::string& delimiter) {
    const auto input_for = [&](std::optional<std::string> token) {
        s3::ListObjectsV2Input input{bucket, prefix};
        if (!delimiter.empty()) input.delimiter = delimiter;
        input.continuation_token = std::move(token);
        input.max_keys = 1000;
        return input;
    };
    // The client is shared with the worker thread, but fetches never overlap here: the loop waits
    // for the pending one before it starts another itself.
    const auto fetch = [&client](const s3::ListObjectsV2Input& input, std::string& text) {
        return client.list_objects_v2_text(input, text);
    };
    const auto failed = [](const s3::Error& error) { return std::unexpected(AppError::s3(error.service_text())); };

    FolderContent content;
    // A prefix may be repeated on a later page; the set lets it into the listing once.
    std::set<std::string> seen;
    std::array<std::string, 2> texts;  // the page being read and the next one on its way
    PageAhead ahead(fetch);            // after the texts: it goes first, waiting for its fetch
    auto fetched = fetch(input_for(std::nullopt), texts[0]);
    // `at` flips between 0 and 1, so the text just fetched is read while the other one is filled.
    for (std::size_t requests = 1, at = 0;; ++requests, at ^= 1) {
        if (!fetched) return failed(fetched.error());
        std::string& next = texts[at ^ 1];
        const std::optional<std::string> guess = s3::xml::peek_next_token(texts[at]);
        // On the last permitted request nothing is fetched ahead, which keeps the number of pages
        // within the limit.
        if (guess && requests < sorted_request_limit) ahead.ask(input_for(guess), next);
        const std::size_t first = content.objects.size();
        // The rows are appended to those of the earlier pages, which is why `first` is noted
        // beforehand.
        auto page = s3::xml::parse_list_object_rows(texts[at], content.objects);
        if (!page) return failed(page.error());
        drop_folder_markers(content.objects, first, !delimiter.empty());
        for (const auto& common : page->common_prefixes)
            if (seen.insert(common).second) content.common_prefixes.push_back(common);
        // Checked after markers and repeated prefixes are gone, so they do not use up the limit,
        // and before the end-of-listing test, so the last page counts too.
        if (content.size() > sorted_item_limit)
            return std::unexpected(
                sorted_limit_error("This folder exceeds the 100000-item safety limit for complete-result sorting."));
        // If a page was asked for all the same, the destructor of `ahead` waits for it before the
        // texts go.
        if (!page->is_truncated.value_or(false)) break;
        if (!page->next_continuation_token)
            return std::unexpected(AppError::s3("S3 returned a truncated sorted listing without a continuation token"));
        // Reaching 100 requests is fine if the listing ends there; it is refused just when more
        // pages remain.
        if (requests == sorted_request_limit)
            return std::unexpected(sorted_limit_error(
                "This folder requires more than 100 S3 LIST requests for complete-result sorting."));
        if (ahead.pending()) {
            // Waited for even if the guess proves wrong, because `next` belongs to the worker
            // until then. Its result is then replaced by the fetch below.
            fetched = ahead.wait();
            if (guess == page->next_continuation_token) continue;
        }
        fetched = fetch(input_for(page->next_continuation_token), next);
    }
    // Made once per load; `paginate_folder_content` compares it with the id in each token.
    content.listing_id = util::uuid_v4();
    return content;
}

run::Outcome refused(AppError error) { return run::answer(AppResult<void>(std::unexpected(std::move(error)))); }

// An empty delimiter asks for a flat listing, in which folder markers are kept as rows.
struct ListRequest {
    std::string prefix;
    std::string delimiter;
    std::optional<std::string> token;
    std::optional<std::int32_t> max_keys;
};

// Passes one page of the service through in its own order, token included. Dropped markers can
// leave fewer rows than were asked for, even when more pages follow.
asio::awaitable<run::Outcome> plain_page(run::App& app, frame::ObjectFrame& opened, const std::string& bucket,
                                         const ListRequest& request) {
    s3::ListObjectsV2Input input{bucket, request.prefix};
    if (!request.delimiter.empty()) input.delimiter = request.delimiter;
    input.continuation_token = request.token;
    input.max_keys = request.max_keys;
    std::vector<S3Object> rows;
    auto page = co_await frame::send_with_region_retry(
        app, opened, bucket, objects_target, "Initial list_objects failed: ", "Retry failed: ",
        [&](const s3::Client& client) {
            // The callback may run again for the retry, and rows from a failed first attempt must
            // not remain.
            rows.clear();
            return client.list_object_rows(input, rows);
        },
        frame::NoRefusal{}, frame::ServiceText{});
    if (!page) co_return refused(page.error());

    ListObjectsResult result;
    result.objects = std::move(rows);
    drop_folder_markers(result.objects, 0, !request.delimiter.empty());
    result.common_prefixes = page->common_prefixes;
    result.next_continuation_token = page->next_continuation_token;
    result.is_truncated = page->is_truncated.value_or(false);
    result.prefix = request.prefix;
    result.bucket_region = opened.region;

    // A prefix that names an object lists nothing on some services: show the object itself.
    if (result.objects.empty() && result.common_prefixes.empty() && !request.prefix.empty() &&
        !request.prefix.ends_with('/')) {
        auto client = co_await frame::client_for(app, opened.profile, opened.region);
        if (!client) co_return refused(client.error());
        const s3::HeadObjectInput head_input{bucket, request.prefix};
        // A failed HeadObject is not reported: the listing itself succeeded, and its empty result
        // stands.
        auto head = co_await app.runtime.blocking([&] { return client->head_object(head_input); });
        if (head) {
            S3Object row;
            row.key = request.prefix;
            row.last_modified = head->last_modified;
            row.size = head->content_length.value_or(0);
            row.storage_class = head->storage_class;
            result.objects.push_back(std::move(row));
        }
    }
    co_return json::Ordered(result);
}

// Loads, sorts and stores the whole folder, then answers its first page. Continuation pages do not
// come here, as `list_objects` serves them from the stored listing or refuses them.
asio::awaitable<run::Outcome> sorted_listing(run::App& app, frame::ObjectFrame& opened, const std::string& bucket,
                                             const ListRequest& request, const s3::client::FolderKey& key) {
    auto content = co_await app.runtime.blocking(
        [&] { return load_sorted_folder(opened.client, bucket, request.prefix, request.delimiter); });
    // A limit refusal would be the same in each region, so it is answered without a discovery and
    // a second full load.
    if (!content && content.error().kind() == AppError::Kind::ConfigError) co_return refused(content.error());
    if (!content) {
        logging::warn(objects_target, "Sorted list_objects failed, attempting region discovery: {}",
                      content.error().display());
        auto found = co_await frame::discover_region(app, opened.profile, bucket);
        if (!found) co_return refused(found.error());
        // Without a region to try, the error of the first load tells more than the failed search
        // for one.
        if (!*found) co_return refused(content.error());
        const std::optional<std::string> region = **found;  // named: no temporaries in a co_await (g++ 12)
        auto client = co_await frame::client_for(app, opened.profile, region);
        if (!client) co_return refused(client.error());
        // `opened` is updated as a whole, so that the second load uses the new client and the page
        // below reports the new region.
        opened.client = std::move(*client);
        opened.region = **found;
        content = co_await app.runtime.blocking(
            [&] { return load_sorted_folder(opened.client, bucket, request.prefix, request.delimiter); });
        if (!content) co_return refused(content.error());
    }
    // Sorted before it is stored, so that later pages are plain slices.
    sort_folder_content(*content, key.sort_field, key.sort_direction);
    // The page has to be cut before `content` is moved into the shared state below.
    auto page = paginate_folder_content(*content, request.prefix, opened.region, std::nullopt, request.max_keys);
    {
        // The block frees the write lock before the answer is built.
        auto guard = co_await app.s3_state->write();
        guard->set_sorted_folder_content(key, std::move(*content));
    }
    co_return run::answer(std::move(page));
}

struct PresignRequest {
    std::string bucket;
    std::string key;
    std::uint64_t expires_in = 0;
};

AppResult<std::string> presign(const s3::Client& client, const PresignRequest& request, bool retried) {
    // Exactly one week is allowed. The test runs on the unsigned number, before it becomes signed
    // seconds, where a huge value could turn negative.
    if (request.expires_in > longest_link)
        return std::unexpected(AppError::s3("`expires_in` must be no longer than one week"));
    s3::PresignGetObjectInput input{request.bucket, request.key};
    // These response settings become part of the link: the browser shows the object instead of
    // saving it, and a key ending in ".pdf" in any letter case is served as a PDF whatever type is
    // stored.
    input.response_content_disposition = "inline";
    if (util::to_ascii_lower(request.key).ends_with(".pdf")) input.response_content_type = "application/pdf";
    input.expires_in = std::chrono::seconds(request.expires_in);
    auto link = client.presign_get_object(input);
    if (!link)
        return std::unexpected(AppError::s3((retried ? "Retry presign failed: " : "") + std::string(link.error().summary())));
    return std::move(*link);
}

}  // namespace

// The query is lowered once here, and each key in the same way in `add_page`, so the match ignores
// case.
SearchWalk::SearchWalk(std::string_view query) : needle_(unicode_lower(query)) {}

// Takes in one page and tells whether to read another. False means either the end of the listing
// or a limit; `is_truncated` in the result tells them apart.
bool SearchWalk::add_page(const s3::ListObjectsV2Output& page) {
    ++pages_;
    bool& stopped = result_.is_truncated;
    for (const auto& object : page.contents) {
        // Tested before counting, so a bucket of exactly 100,000 objects is complete and one more
        // makes the result truncated.
        if (result_.scanned_objects >= search_scan_limit) {
            stopped = true;
            break;
        }
        // Markers count as scanned although they are never results, since the limit bounds the
        // work and not the findings.
        ++result_.scanned_objects;
        if (is_folder_marker(object)) continue;
        // The whole key is searched, folder names included, and an empty needle is found in every
        // key.
        if (unicode_lower(object.key.value_or("")).find(needle_) == std::string::npos) continue;
        result_.objects.push_back(s3::client::row_of(object));
        // The walk stops as soon as the last permitted match is stored, without looking whether
        // others follow.
        if (result_.objects.size() == search_result_limit) {
            stopped = true;
            break;
        }
    }
    if (!page.is_truncated.value_or(false)) return false;
    // Reached just when the service has more to give, so a listing that ends on its hundredth page
    // is not called truncated.
    if (pages_ == search_page_limit) stopped = true;
    return !stopped;
}

// `g_utf8_strdown` requires valid UTF-8, so other bytes are replaced first. The lowered text can
// differ in byte length, so positions in it do not apply to the original.
std::string unicode_lower(std::string_view text) {
    const std::string valid = util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
    gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out(lowered);
    // The lowered string was allocated by GLib and goes back to it once copied.
    g_free(lowered);
    return out;
}

asio::awaitable<run::Outcome> list_objects(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto prefix = args.optional<std::string>("prefix");
    if (!prefix) co_return std::unexpected(prefix.error());
    auto delimiter = args.optional<std::string>("delimiter");
    if (!delimiter) co_return std::unexpected(delimiter.error());
    auto token = args.optional<std::string>("continuationToken");
    if (!token) co_return std::unexpected(token.error());
    auto max_keys = args.optional<std::int32_t>("maxKeys");
    if (!max_keys) co_return std::unexpected(max_keys.error());
    auto bypass = args.optional<bool>("bypassCache");
    if (!bypass) co_return std::unexpected(bypass.error());
    auto sort_field = args.optional<std::string>("sortField");
    if (!sort_field) co_return std::unexpected(sort_field.error());
    auto sort_direction = args.optional<std::string>("sortDirection");
    if (!sort_direction) co_return std::unexpected(sort_direction.error());

    // A missing delimiter means "/", while an explicitly empty one asks for a flat listing.
    const ListRequest request{prefix->value_or(""), delimiter->value_or("/"), *token, *max_keys};
    const auto field = normalize_sort_field(*sort_field);
    const std::string direction = normalize_sort_direction(*sort_direction);
    // Services already list by ascending name, so that order needs no full load. Flat listings are
    // never sorted here, whatever field is given.
    const bool sorted = field && !(*field == "name" && direction == "asc") && !request.delimiter.empty();
    const bool bypass_cache = bypass->value_or(false);
    const std::string& bucket = common->bucket;

    auto profile = co_await frame::checked_profile(app, common->expected_profile_id);
    if (!profile) co_return refused(profile.error());
    // Built before the profile is moved into `opened`. Field and direction belong to the key, so
    // each order of a folder is stored as its own listing.
    const s3::client::FolderKey key{profile->cache_identity(), bucket, request.prefix, field.value_or(""), direction};

    // A stored listing is answered without a request to the service. The page is copied while the
    // read lock is held, and the block frees the lock before the write in `sorted_listing`.
    if (sorted && !bypass_cache) {
        auto guard = co_await app.s3_state->read();
        auto region = guard->get_bucket_region(*profile, bucket);
        if (!region) region = common->bucket_region;
        if (const auto* cached = guard->get_sorted_folder_content(key))
            co_return run::answer(paginate_folder_content(*cached, request.prefix, region, request.token, request.max_keys));
    }
    // The token points into a listing that is no longer stored or is being bypassed; the service
    // could not interpret it, and a new load would have another id.
    if (sorted && request.token)
        co_return refused(AppError::config("This listing has expired. Refresh the folder to continue."));
    // Runs before the new load, so what that load stores is not dropped again.
    if (bypass_cache) co_await frame::forget_bucket_listings(app, profile->id, bucket);

    auto region = co_await frame::resolve_region(app, *profile, bucket, common->bucket_region);
    auto client = co_await frame::client_for(app, *profile, region);
    if (!client) co_return refused(client.error());
    frame::ObjectFrame opened{std::move(*profile), std::move(region), std::move(*client)};
    if (sorted) co_return co_await sorted_listing(app, opened, bucket, request, key);
    co_return co_await plain_page(app, opened, bucket, request);
}

// No delimiter is set, so the walk covers everything below the prefix and not just one folder
// level.
asio::awaitable<run::Outcome> search_objects(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto prefix = args.optional<std::string>("prefix");
    if (!prefix) co_return std::unexpected(prefix.error());
    auto query = args.required<std::string>("query");
    if (!query) co_return std::unexpected(query.error());
    const std::string& bucket = common->bucket;

    auto opened = co_await frame::open(app, common->expected_profile_id, bucket, common->bucket_region);
    if (!opened) co_return refused(opened.error());

    SearchWalk walk(*query);
    s3::ListObjectsV2Input input{bucket, prefix->value_or("")};
    input.max_keys = 1000;
    while (true) {
        // Both branches below replace this error or return before it is read.
        AppResult<s3::ListObjectsV2Output> page = std::unexpected(AppError::s3(""));
        // Just the first page goes through the region retry. Later ones use the client left in
        // `opened` and fail at once, because a token continues the listing it came from.
        if (walk.pages() == 0) {
            page = co_await frame::send_with_region_retry(
                app, *opened, bucket, objects_target, "Search list_objects failed: ", "Search retry failed: ",
                [&](const s3::Client& client) { return client.list_objects_v2(input); });
            if (!page) co_return refused(page.error());
        } else {
            auto later = co_await app.runtime.blocking([&] { return opened->client.list_objects_v2(input); });
            if (!later) {
                logging::warn(objects_target, "Search list_objects failed: {}", later.error().summary());
                // The count covers pages already taken in: if the fifth request fails, the message
                // says 4.
                co_return refused(AppError::s3(fmt::format("Search failed after reading {} S3 pages: {}",
                                                           walk.pages(), later.error().summary())));
            }
            page = std::move(*later);
        }
        // Leaves before the token is checked, since a last page or a reached limit needs none.
        if (!walk.add_page(*page)) break;
        if (!page->next_continuation_token)
            co_return refused(AppError::s3("S3 returned a truncated search listing without a continuation token"));
        input.continuation_token = page->next_continuation_token;
    }
    const auto& result = walk.result();
    if (walk.stopped())
        logging::warn(objects_target, "Deep search in bucket '{}' stopped at safety limits ({} scanned, {} results)",
                      bucket, result.scanned_objects, result.objects.size());
    co_return json::Ordered(result);
}

asio::awaitable<run::Outcome> get_presigned_url(run::App& app, run::Args args) {
    auto common = frame::object_args(args);
    if (!common) co_return std::unexpected(common.error());
    auto key = frame::object_key(args);
    if (!key) co_return std::unexpected(key.error());
    auto expires_in = args.required<std::uint64_t>("expiresIn");
    if (!expires_in) co_return std::unexpected(expires_in.error());
    const std::string& bucket = common->bucket;

    auto opened = co_await frame::open(app, common->expected_profile_id, bucket, common->bucket_region);
    if (!opened) co_return refused(opened.error());
    const PresignRequest request{bucket, *key, *expires_in};
    auto link = presign(opened->client, request, false);
    // The link is answered as a plain JSON string.
    if (link) co_return json::Ordered(*link);

    logging::warn(objects_target, "Presigning failed, attempting region discovery: {}", link.error().display());
    auto found = co_await frame::discover_region(app, opened->profile, bucket);
    if (!found) co_return refused(found.error());
    // With no region found, the first failure is the one reported.
    if (!*found) co_return refused(link.error());
    const std::optional<std::string> region = **found;  // named: no temporaries in a co_await (g++ 12)
    auto client = co_await frame::client_for(app, opened->profile, region);
    if (!client) co_return refused(client.error());
    // The flag marks the message as a retry, and a second failure is final.
    co_return run::answer(presign(*client, request, true));
}

}  // namespace commands::objects
