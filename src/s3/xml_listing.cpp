#include "s3/xml.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "s3/rows.hpp"
#include "s3/xml_nodes.hpp"

namespace s3::xml {

namespace {

// Against a name written here the compiler compares in place, without a call.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && __builtin_memcmp(a.data(), b.data(), b.size()) == 0;
}

enum class ListedField : std::uint8_t { Key, LastModified, ETag, Size, StorageClass, Other };

ListedField listed_field_named(std::string_view name) {
    if (same(name, "Key")) return ListedField::Key;
    if (same(name, "LastModified")) return ListedField::LastModified;
    if (same(name, "ETag")) return ListedField::ETag;
    if (same(name, "Size")) return ListedField::Size;
    if (same(name, "StorageClass")) return ListedField::StorageClass;
    return ListedField::Other;
}

// A field of a listed object. The first of a repeated field counts, as a lookup
// by name would find it.
void listed_field(Object& object, ListedField field, std::string_view value) {
    switch (field) {
        case ListedField::Key:
            if (!object.key) object.key = std::string(value);
            break;
        case ListedField::LastModified:
            if (!object.last_modified) object.last_modified = parse_iso8601(value);
            break;
        case ListedField::ETag:
            if (!object.etag) object.etag = std::string(value);
            break;
        case ListedField::Size:
            if (!object.size) object.size = number_in<std::int64_t>(value);
            break;
        case ListedField::StorageClass:
            if (!object.storage_class) object.storage_class = std::string(value);
            break;
        case ListedField::Other: break;
    }
}

// One pass over the fields of a listed object: a page holds 1,000 of them.
Object listed_object(const pugi::xml_node& entry) {
    Object object;
    for (const pugi::xml_node field : entry.children()) {
        const std::string_view name = field.name();
        if (name == "Owner") {
            if (!object.owner) object.owner = Owner{text(field, "ID"), text(field, "DisplayName")};
        } else {
            listed_field(object, listed_field_named(name), field.text().get());
        }
    }
    return object;
}

// A forward reader of XML as storage services write it: elements, attributes in
// quotes, text with the five named entities. It gives up on anything else (comments,
// CDATA, character references, CR, ...) and on any fault, and the tree reader then
// reads the text instead, so a document reads the same either way. A page of 1,000
// objects then costs no tree of 13,000 nodes.
class PlainReader {
public:
    enum class Kind : std::uint8_t { Text, Open, Close, End, Unsupported };
    struct Token {
        Kind kind = Kind::Unsupported;
        std::string_view text{};  // the raw text, or the element's name
        bool empty = false;        // <Name/>
    };

    explicit PlainReader(std::string_view body) : body_(body) {}

    // The declaration if it starts the text, then the white space before the root.
    bool prolog() {
        if (body_.starts_with("<?xml") && body_.size() > 5 && is_space(body_[5])) {
            const auto end = body_.find("?>");
            if (end == std::string_view::npos) return false;
            at_ = end + 2;
        }
        skip_spaces();
        return true;
    }

    // Only white space is left.
    bool ends() {
        skip_spaces();
        return at_ == body_.size();
    }

    Token next() {
        if (at_ == body_.size()) return {Kind::End};
        if (body_[at_] != '<') {
            const auto end = std::min(body_.find('<', at_), body_.size());
            const Token text{Kind::Text, body_.substr(at_, end - at_)};
            at_ = end;
            return text;
        }
        ++at_;
        if (at_ < body_.size() && body_[at_] == '/') {
            ++at_;
            const std::string_view name = read_name();
            skip_spaces();
            if (name.empty() || !take('>')) return {};
            return {Kind::Close, name};
        }
        const std::string_view name = read_name();
        if (name.empty()) return {};
        for (;;) {
            const bool spaced = skip_spaces();
            if (take('>')) return {Kind::Open, name, false};
            if (take('/')) return take('>') ? Token{Kind::Open, name, true} : Token{};
            // name="value" or name='value', after white space
            if (!spaced || read_name().empty() || !take('=') || at_ == body_.size()) return {};
            const char quote = body_[at_];
            if (quote != '"' && quote != '\'') return {};
            const auto end = body_.find(quote, at_ + 1);
            if (end == std::string_view::npos || body_.substr(at_, end - at_).find('<') != std::string_view::npos)
                return {};
            at_ = end + 1;
        }
    }

    // Up to the end of the element just opened; false on a fault.
    bool skip(std::string_view name) {
        // Most skipped elements hold text alone ("...</name>"): passed over without a token.
        if (at_ < body_.size() && body_[at_] != '<') at_ = std::min(body_.find('<', at_), body_.size());
        if (closes(name)) return true;
        std::vector<std::string_view> open;  // elements inside; most have none
        for (;;) {
            const Token token = next();
            if (token.kind == Kind::Text) continue;
            if (token.kind == Kind::Open) {
                if (!token.empty) open.push_back(token.text);
                continue;
            }
            if (token.kind != Kind::Close || !same(token.text, open.empty() ? name : open.back())) return false;
            if (open.empty()) return true;
            open.pop_back();
        }
    }

    // The text of an element just opened that holds nothing but text; false for
    // anything else. `scratch` holds the text when entities had to be replaced.
    bool text_of(const Token& element, std::string& scratch, std::string_view& value) {
        value = {};
        if (element.empty) return true;
        if (at_ < body_.size() && body_[at_] != '<') {  // the text, and most often "</name>" right after
            const std::size_t end = std::min(body_.find('<', at_), body_.size());
            const std::string_view text = body_.substr(at_, end - at_);
            at_ = end;
            if (!decode(text, scratch, value)) return false;
            if (closes(element.text)) return true;
        }
        const Token token = next();
        return token.kind == Kind::Close && same(token.text, element.text);
    }

    // "</name>" comes next: the common end of an element, read without reading a name.
    bool closes(std::string_view name) {
        const std::size_t end = at_ + 2 + name.size();
        if (end >= body_.size() || body_[at_] != '<' || body_[at_ + 1] != '/' || body_[end] != '>' ||
            !same(body_.substr(at_ + 2, name.size()), name))
            return false;
        at_ = end + 1;
        return true;
    }

    // "<name>" comes next, without attributes: passed over.
    bool opens(std::string_view name) {
        const std::size_t end = at_ + 1 + name.size();
        if (end >= body_.size() || body_[at_] != '<' || body_[end] != '>' || !same(body_.substr(at_ + 1, name.size()), name))
            return false;
        at_ = end + 1;
        return true;
    }

    // The byte after a '<' that comes next, or 0.
    char opening() const { return at_ + 1 < body_.size() && body_[at_] == '<' ? body_[at_ + 1] : '\0'; }

private:
    // One table look-up per byte: names are a tenth of a page.
    enum Class : std::uint8_t { space = 1, name_start = 2, name_char = 4 };
    static constexpr std::array<std::uint8_t, 256> classes = [] {
        std::array<std::uint8_t, 256> table{};
        for (const unsigned char c : std::string_view(" \t\n")) table[c] = space;
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
            if (letter) table[c] = name_start | name_char;
            if ((c >= '0' && c <= '9') || c == '-' || c == '.') table[c] = name_char;
        }
        return table;
    }();
    static bool is(char c, Class kind) { return (classes[static_cast<unsigned char>(c)] & kind) != 0; }
    static bool is_space(char c) { return is(c, space); }

    // The end of a run of bytes of a class, from `at_`.
    std::size_t run_of(Class kind) const {
        std::size_t end = at_;
        while (end < body_.size() && is(body_[end], kind)) ++end;
        return end;
    }

    bool skip_spaces() {
        const std::size_t from = at_;
        at_ = run_of(space);
        return at_ != from;
    }

    bool take(char c) {
        if (at_ == body_.size() || body_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::string_view read_name() {
        const std::size_t from = at_;
        if (at_ == body_.size() || !is(body_[at_], name_start)) return {};
        at_ = run_of(name_char);
        return body_.substr(from, at_ - from);
    }

    static bool decode(std::string_view raw, std::string& scratch, std::string_view& value) {
        std::size_t amp = raw.find('&');
        if (amp == std::string_view::npos) {
            value = raw;
            return true;
        }
        static constexpr std::array<std::pair<std::string_view, char>, 5> entities{
            {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}}};
        scratch.clear();
        for (std::size_t from = 0;; amp = raw.find('&', from)) {
            scratch.append(raw.substr(from, amp - from));
            if (amp == std::string_view::npos) break;
            const std::string_view rest = raw.substr(amp + 1);
            const auto entity = std::ranges::find_if(entities, [&](const auto& e) { return rest.starts_with(e.first); });
            if (entity == entities.end()) return false;
            scratch += entity->second;
            from = amp + 1 + entity->first.size();
        }
        value = scratch;
        return true;
    }

    std::string_view body_;
    std::size_t at_ = 0;
};

const auto no_known_child = [](PlainReader&) { return std::optional<PlainReader::Token>(); };

// The field of a listed object that opens next as "<Name>", passed over. Told by its
// first letter, so that most names of a page are never read byte by byte.
std::optional<PlainReader::Token> listed_field_opened(PlainReader& reader) {
    static constexpr std::array<std::string_view, 6> names{"Key", "LastModified", "ETag", "Size", "StorageClass", "Type"};
    const auto open = [&](std::size_t at) {
        return reader.opens(names[at]) ? std::optional(PlainReader::Token{PlainReader::Kind::Open, names[at]}) : std::nullopt;
    };
    switch (reader.opening()) {
        case 'K': return open(0);
        case 'L': return open(1);
        case 'E': return open(2);
        case 'S': if (auto size = open(3)) return size; return open(4);
        case 'T': return open(5);
        default: return std::nullopt;
    }
}

// Reads the children of an element just opened, handing each element child to
// `child` (which reads to its end); false on a fault. `known` may pass over the
// opening of a child it knows by sight and give its token.
template <class Child, class Known = decltype(no_known_child)>
bool each_child(PlainReader& reader, const PlainReader::Token& element, Child child, Known known = no_known_child) {
    if (element.empty) return true;
    for (;;) {
        if (const std::optional<PlainReader::Token> opened = known(reader)) {
            if (!child(*opened)) return false;
            continue;
        }
        if (reader.closes(element.text)) return true;
        const PlainReader::Token token = reader.next();
        if (token.kind == PlainReader::Kind::Text) continue;
        if (token.kind == PlainReader::Kind::Close) return same(token.text, element.text);
        if (token.kind != PlainReader::Kind::Open || !child(token)) return false;
    }
}

// The fields of one listed object as a browser row holds them: the first of a
// repeated field counts, and a bad time or size gives way to the next one, as
// the full reading does. The ETag and owner are never read.
struct RowReading {
    client::S3Object& row;
    bool key_seen = false, size_seen = false;

    void field(ListedField which, std::string_view value) {
        switch (which) {
            case ListedField::Key:
                if (!key_seen) row.key.assign(value);
                key_seen = true;
                break;
            case ListedField::LastModified:
                if (!row.last_modified) row.last_modified = parse_iso8601(value);
                break;
            case ListedField::Size:
                if (!size_seen)
                    if (const auto size = number_in<std::int64_t>(value)) {
                        row.size = *size;
                        size_seen = true;
                    }
                break;
            case ListedField::StorageClass:
                if (!row.storage_class) row.storage_class = std::string(value);
                break;
            case ListedField::ETag:
            case ListedField::Other: break;
        }
    }
};

// Reads a listing page; `entry` makes the record of each <Contents> and `read_object`
// reads one of its fields. Nothing for a text the plain reader does not take.
template <class Page, class Entry, class ReadObject>
std::optional<ListPage> scan_listing_into(std::string_view body, Page& page, Entry entry, ReadObject read_object) {
    // Two scans: find_first_of would test every byte against both.
    if (body.find('\r') != std::string_view::npos || body.find('\0') != std::string_view::npos) return std::nullopt;
    PlainReader reader(body);
    if (!reader.prolog()) return std::nullopt;
    const PlainReader::Token root = reader.next();
    if (root.kind != PlainReader::Kind::Open || root.text != "ListBucketResult") return std::nullopt;

    ListPage out;
    std::string scratch;
    std::string_view value;
    bool truncated_seen = false, token_seen = false, count_seen = false;
    const auto text_field = [&](const PlainReader::Token& element, bool& seen, auto store) {
        if (!reader.text_of(element, scratch, value)) return false;
        if (!seen) store(value);
        seen = true;
        return true;
    };
    const bool read = each_child(reader, root, [&](const PlainReader::Token& element) {
        const std::string_view name = element.text;
        if (same(name, "Contents")) {
            auto&& object = entry(page);
            return each_child(
                reader, element,
                [&](const PlainReader::Token& field) { return read_object(reader, object, field, scratch, text_field); },
                listed_field_opened);
        }
        if (same(name, "CommonPrefixes")) {
            std::optional<std::string> prefix;
            bool seen = false;
            const bool read_prefix = each_child(reader, element, [&](const PlainReader::Token& part) {
                if (part.text == "Prefix") return text_field(part, seen, [&](auto v) { prefix = std::string(v); });
                return part.empty || reader.skip(part.text);
            });
            out.common_prefixes.push_back(std::move(prefix).value_or(""));
            return read_prefix;
        }
        if (name == "IsTruncated")
            return text_field(element, truncated_seen,
                              [&](auto v) { out.is_truncated = util::to_ascii_lower(util::trim(v)) == "true"; });
        if (name == "NextContinuationToken")
            return text_field(element, token_seen, [&](auto v) { out.next_continuation_token = std::string(v); });
        if (name == "KeyCount") return text_field(element, count_seen, [&](auto v) { out.key_count = number_in<int>(v); });
        return element.empty || reader.skip(name);
    });
    if (!read || !reader.ends()) return std::nullopt;
    return out;
}

std::optional<ListObjectsV2Output> scan_listing(std::string_view body) {
    std::vector<Object> contents;
    const auto read_field = [](PlainReader& reader, Object& object, const PlainReader::Token& field,
                               std::string& scratch, const auto& text_field) {
        if (same(field.text, "Owner")) {
            if (object.owner) return field.empty || reader.skip(field.text);
            Owner owner;
            bool id_seen = false, name_seen = false;
            const bool read = each_child(reader, field, [&](const PlainReader::Token& part) {
                if (part.text == "ID") return text_field(part, id_seen, [&](auto v) { owner.id = std::string(v); });
                if (part.text == "DisplayName")
                    return text_field(part, name_seen, [&](auto v) { owner.display_name = std::string(v); });
                return part.empty || reader.skip(part.text);
            });
            object.owner = std::move(owner);
            return read;
        }
        const ListedField which = listed_field_named(field.text);
        if (which == ListedField::Other) return field.empty || reader.skip(field.text);
        std::string_view value;
        if (!reader.text_of(field, scratch, value)) return false;
        listed_field(object, which, value);
        return true;
    };
    auto page = scan_listing_into(
        body, contents, [](std::vector<Object>& objects) -> Object& { return objects.emplace_back(); }, read_field);
    if (!page) return std::nullopt;
    ListObjectsV2Output out{std::move(contents), std::move(page->common_prefixes), page->is_truncated,
                            std::move(page->next_continuation_token), page->key_count};
    return out;
}

template <class Rows>
std::optional<ListPage> scan_listing_rows(std::string_view body, Rows& rows) {
    const std::size_t first = rows.size();
    const auto read_field = [](PlainReader& reader, RowReading& reading, const PlainReader::Token& field,
                               std::string& scratch, const auto&) {
        const ListedField which = listed_field_named(field.text);
        if (which == ListedField::Other || which == ListedField::ETag) return field.empty || reader.skip(field.text);
        std::string_view value;
        if (!reader.text_of(field, scratch, value)) return false;
        reading.field(which, value);
        return true;
    };
    auto page = scan_listing_into(
        body, rows, [](Rows& out) { return RowReading{out.emplace_back()}; }, read_field);
    if (!page) rows.resize(first);
    return page;
}

}  // namespace

std::optional<ListObjectsV2Output> scan_list_objects_v2(std::string_view body) { return scan_listing(body); }

Result<ListObjectsV2Output> parse_list_objects_v2_tree(std::string_view body) {
    auto document = load(body, "ListBucketResult", "ListObjectsV2");
    if (!document) return std::unexpected(document.error());
    const pugi::xml_node root = document->document_element();
    ListObjectsV2Output out;
    for (const auto& entry : root.children("Contents")) out.contents.push_back(listed_object(entry));
    out.common_prefixes = common_prefixes(root);
    out.is_truncated = boolean(root, "IsTruncated");
    out.next_continuation_token = text(root, "NextContinuationToken");
    out.key_count = number<int>(root, "KeyCount");
    return out;
}

Result<ListObjectsV2Output> parse_list_objects_v2(std::string_view body) {
    if (auto scanned = scan_listing(body)) return std::move(*scanned);
    return parse_list_objects_v2_tree(body);
}

namespace {

template <class Rows>
Result<ListPage> read_list_object_rows(std::string_view body, Rows& rows) {
    if (auto scanned = scan_listing_rows(body, rows)) return std::move(*scanned);
    auto tree = parse_list_objects_v2_tree(body);
    if (!tree) return std::unexpected(tree.error());
    for (auto& object : tree->contents) rows.push_back(client::row_of(std::move(object)));
    return ListPage{std::move(tree->common_prefixes), tree->is_truncated, std::move(tree->next_continuation_token),
                    tree->key_count};
}

}  // namespace

Result<ListPage> parse_list_object_rows(std::string_view body, std::vector<client::S3Object>& rows) {
    return read_list_object_rows(body, rows);
}

Result<ListPage> parse_list_object_rows(std::string_view body, std::deque<client::S3Object>& rows) {
    return read_list_object_rows(body, rows);
}

std::optional<std::string> peek_next_token(std::string_view body) {
    constexpr std::string_view open = "<NextContinuationToken>", close = "</NextContinuationToken>";
    const std::size_t at = body.rfind(open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + open.size();
    const std::size_t end = body.find('<', from);
    if (end == std::string_view::npos || body.substr(end, close.size()) != close) return std::nullopt;
    const std::string_view token = body.substr(from, end - from);
    if (token.empty() || token.find('&') != std::string_view::npos) return std::nullopt;
    return std::string(token);
}

}  // namespace s3::xml
