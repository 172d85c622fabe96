#pragma once

// Reading and writing helpers shared by the plan records: every record reads
// its keys through one Reader (the first failure wins and names the key) and
// value sets map to their JSON names through one table each.

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.hpp"

namespace syncjobs::wire {

// Specialised per value set: `names` in the set's order, `type` for messages.
template <class E>
struct Names;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { Names<E>::names; };

template <NamedEnum E>
[[nodiscard]] constexpr std::string_view name(E value) {
    return Names<E>::names[static_cast<std::size_t>(value)];
}

// "unknown variant `ftp`, expected one of `sftp`, `smb`"
[[nodiscard]] json::Error unknown_variant(std::string_view given, const std::string_view* names, std::size_t count);

template <NamedEnum E>
[[nodiscard]] json::Result<E> parse_name(std::string_view text) {
    const auto& names = Names<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::unexpected(unknown_variant(text, names.data(), names.size()));
}

// A record with `static json::Result<T> from_json(const json::Value&)`.
template <class T>
concept Readable = requires(const json::Value& value) {
    { T::from_json(value) } -> std::same_as<json::Result<T>>;
};

// A record with `json::Ordered to_json() const`.
template <class T>
concept Writable = requires(const T& value) {
    { value.to_json() } -> std::same_as<json::Ordered>;
};

// Reads one object's keys; after the first failure every further read is skipped.
class Reader {
public:
    explicit Reader(const json::Value& value, std::string_view expected = "a map") : fields_(json::Fields::of(value, expected)) {
        if (!fields_) error_ = fields_.error();
    }

    template <class T>
    Reader& required(std::string_view key, T& out) {
        if (!error_) keep(fields_->required<T>(key), out);
        return *this;
    }
    // A missing key or null leaves out as it was (its declared default).
    template <class T>
    Reader& or_default(std::string_view key, T& out) {
        if (error_) return *this;
        auto found = fields_->optional<T>(key);
        if (!found) error_ = found.error();
        else if (*found) out = std::move(**found);
        return *this;
    }
    template <class T>
    Reader& optional(std::string_view key, std::optional<T>& out) {
        if (!error_) keep(fields_->optional<T>(key), out);
        return *this;
    }

    [[nodiscard]] bool has(std::string_view key) const { return fields_ && fields_->has(key); }
    [[nodiscard]] const json::Value& raw() const { return fields_->raw(); }
    [[nodiscard]] bool ok() const { return !error_.has_value(); }
    void fail(json::Error error) {
        if (!error_) error_ = std::move(error);
    }

    // The record, or the first failure.
    template <class T>
    [[nodiscard]] json::Result<T> finish(T value) {
        if (error_) return std::unexpected(*error_);
        return value;
    }

private:
    template <class R, class T>
    void keep(R&& result, T& out) {
        if (!result) error_ = result.error();
        else out = std::move(*result);
    }

    json::Result<json::Fields> fields_;
    std::optional<json::Error> error_;
};

// The tag of a tagged union ("kind" or "type"); missing or not a name of E fails.
template <NamedEnum E>
[[nodiscard]] json::Result<E> read_tag(const json::Value& value, std::string_view key, std::string_view expected) {
    auto fields = json::Fields::of(value, expected);
    if (!fields) return std::unexpected(fields.error());
    auto text = fields->required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    return parse_name<E>(*text);
}

template <Writable T>
[[nodiscard]] json::Ordered list(const std::vector<T>& items) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
}

template <Writable T>
[[nodiscard]] json::Ordered or_null(const std::optional<T>& value) {
    return value ? value->to_json() : json::Ordered(nullptr);
}

}  // namespace syncjobs::wire

namespace json {

template <syncjobs::wire::NamedEnum E>
struct Decoder<E> {
    static Result<E> decode(const Value& value) {
        if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
        return syncjobs::wire::parse_name<E>(value.get_ref<const std::string&>());
    }
};

template <syncjobs::wire::Readable T>
struct Decoder<T> {
    static Result<T> decode(const Value& value) { return T::from_json(value); }
};

}  // namespace json
