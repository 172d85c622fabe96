#pragma once

// Reading and writing helpers shared by the plan records: a record lists its
// keys once in a field table that both write and read walk, every record reads
// through one Reader (the first failure wins and names the key), and value sets
// map to their JSON names through one table each.

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// One key of a record and the member it fills: read as required, as kept at its
// default when missing or null, or (for an std::optional member) as optional.
enum class Rule { required, or_default, optional };

template <class T, class M, Rule R>
struct Field {
    std::string_view key;
    M T::*member;
};
template <class T, class M>
constexpr Field<T, M, Rule::required> required(std::string_view key, M T::*member) {
    return {key, member};
}
template <class T, class M>
constexpr Field<T, M, Rule::or_default> or_default(std::string_view key, M T::*member) {
    return {key, member};
}
template <class T, class M>
constexpr Field<T, std::optional<M>, Rule::optional> optional(std::string_view key, std::optional<M> T::*member) {
    return {key, member};
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_record_list_v = false;
template <class T>
inline constexpr bool is_record_list_v<std::vector<T>> = NamedEnum<T> || Writable<T>;

// A member as written: value sets by name, records by their own writer, nothing as null.
template <class M>
[[nodiscard]] json::Ordered value_json(const M& value) {
    if constexpr (NamedEnum<M>) {
        return json::Ordered(name(value));
    } else if constexpr (Writable<M>) {
        return value.to_json();
    } else if constexpr (is_optional_v<M>) {
        return value ? value_json(*value) : json::Ordered(nullptr);
    } else if constexpr (is_record_list_v<M>) {
        json::Ordered out = json::Ordered::array();
        for (const auto& item : value) out.push_back(value_json(item));
        return out;
    } else {
        return json::Ordered(value);
    }
}

// Writes a record's fields in the table's order, into an object that may already hold a tag.
template <class T, class... F>
void write_into(json::Ordered& out, const T& record, const std::tuple<F...>& fields) {
    std::apply([&](const auto&... field) { ((out[std::string(field.key)] = value_json(record.*field.member)), ...); },
               fields);
}

template <class T, class... F>
[[nodiscard]] json::Ordered write(const T& record, const std::tuple<F...>& fields) {
    json::Ordered out = json::Ordered::object();
    write_into(out, record, fields);
    return out;
}

// The table's keys in its order.
template <class... F>
[[nodiscard]] constexpr std::array<std::string_view, sizeof...(F)> keys(const std::tuple<F...>& fields) {
    return std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(F)>{field.key...}; },
                      fields);
}

template <class T, class M, Rule R>
void read_field(Reader& reader, const Field<T, M, R>& field, T& out) {
    if constexpr (R == Rule::required) reader.required(field.key, out.*field.member);
    else if constexpr (R == Rule::or_default) reader.or_default(field.key, out.*field.member);
    else reader.optional(field.key, out.*field.member);
}

// Reads a record's fields in the table's order into start (the record's defaults); the first
// failure names its key.
template <class T, class... F>
[[nodiscard]] json::Result<T> read(const json::Value& value, std::string_view expected, const std::tuple<F...>& fields,
                                   T start = T{}) {
    Reader reader(value, expected);
    std::apply([&](const auto&... field) { (read_field(reader, field, start), ...); }, fields);
    return reader.finish(std::move(start));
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
